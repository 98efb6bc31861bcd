// The installer: starts the package's daemon detached and waits for its interface;
// refuses a hardware id that is not the package's.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/drivers/driver_test_support.h"

namespace talv_test {
namespace {

// Drives the built devcon program through its command line and checks the exit status, the printed
// text and the published interfaces. The fixture puts the emulated host into the environment that
// child processes inherit, and install() collects process numbers from the output so that TearDown
// can stop the daemons, which outlive the installer. The last test uses no fixture and covers only
// command line handling.
constexpr char kUdeClass[] = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";
constexpr char kVbusClass[] = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";

class DevconTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(driver_dir().empty()) << "TALV_DRIVER_DIR not set";
        setenv("TALV_DRIVER_HOST", "emulated", 1);
    }
    void TearDown() override {
        // Without this the detached daemons would keep running after the test; started_ is the
        // only record of them.
        for (pid_t pid : started_) kill(pid, SIGTERM);
        unsetenv("TALV_DRIVER_HOST");
    }

    int install(const std::string& inf, const std::string& hardware_id, std::string& out) {
        int rc = run_program({driver_dir() + "/devcon", "install", inf, hardware_id}, out);
        std::smatch m;
        // A run that prints "process 812" adds 812, and one that prints no process number leaves
        // started_ as it was. The tests compare its size to tell a new start from an install that
        // found the driver present.
        if (std::regex_search(out, m, std::regex("process ([0-9]+)")))
            started_.push_back(static_cast<pid_t>(std::stoi(m[1])));
        return rc;
    }

    DevioRegistry registry_;
    std::vector<pid_t> started_;
};

TEST_F(DevconTest, InstallStartsTheNewerDriverAndSaysSo) {
    std::string out;
    EXPECT_EQ(install(driver_dir() + "/ude/usbip2_ude.inf", "ROOT\\USBIP_WIN2\\UDE", out), 0);
    EXPECT_NE(out.find("Drivers installed successfully."), std::string::npos) << out;
    EXPECT_NE(interface_path(kUdeClass), "");
    ASSERT_EQ(started_.size(), 1u);
    // A second install finds it present and starts nothing.
    EXPECT_EQ(install(driver_dir() + "/ude/usbip2_ude.inf", "ROOT\\USBIP_WIN2\\UDE", out), 0);
    EXPECT_NE(out.find("already installed"), std::string::npos) << out;
    EXPECT_EQ(started_.size(), 1u);
}

TEST_F(DevconTest, InstallStartsTheOlderDriverWithTheHardwareIdInAnyCase) {
    std::string out;
    EXPECT_EQ(install(driver_dir() + "/vhci/USBIPEnum.inf", "ROOT\\USBIPENUM", out), 0) << out;
    EXPECT_NE(interface_path(kVbusClass), "");
    // The daemon outlives the installer and answers.
    EXPECT_EQ(control(interface_path(kVbusClass), 0x2A400C, {}, 128).out.size(), 128u);
}

TEST_F(DevconTest, PackagePathWithBackslashesIsFound) {
    std::string out;
    // Linux does not treat a backslash as a separator, so the installer has to convert the path
    // before it can open the file.
    EXPECT_EQ(install(driver_dir() + "\\ude\\usbip2_ude.inf", "ROOT\\USBIP_WIN2\\UDE", out), 0)
        << out;
    EXPECT_NE(interface_path(kUdeClass), "");
}

TEST_F(DevconTest, WrongHardwareIdOrMissingPackageFails) {
    std::string out;
    // Both ids exist, but each is given with the other driver's package, so the check must be
    // against the named package and not a list of known ids.
    EXPECT_NE(install(driver_dir() + "/ude/usbip2_ude.inf", "root\\usbipenum", out), 0);
    EXPECT_NE(install(driver_dir() + "/vhci/USBIPEnum.inf", "ROOT\\USBIP_WIN2\\UDE", out), 0);
    EXPECT_NE(install(driver_dir() + "/ude/missing.inf", "ROOT\\USBIP_WIN2\\UDE", out), 0);
    EXPECT_NE(run_program({driver_dir() + "/devcon", "remove", "x"}, out), 0);
    EXPECT_EQ(interface_path(kUdeClass), "");
    EXPECT_EQ(interface_path(kVbusClass), "");
    EXPECT_TRUE(started_.empty());
}

TEST_F(DevconTest, ADaemonThatCannotStartFailsTheInstall) {
    TempDir dir;
    std::ofstream(dir.path() + "/bad.inf")
        << "[Version]\nClassGuid = " << kUdeClass
        << "\n[Driver]\nHardwareId = ROOT\\USBIP_WIN2\\UDE\nProgram = fails\n";
    std::ofstream(dir.path() + "/fails") << "#!/bin/sh\nexit 3\n";
    // Files written through a stream are not executable. Without this step the install would fail
    // because the program could not be run, not because it exited with 3.
    std::filesystem::permissions(dir.path() + "/fails", std::filesystem::perms::owner_all);
    std::string out;
    EXPECT_NE(install(dir.path() + "/bad.inf", "ROOT\\USBIP_WIN2\\UDE", out), 0);
}

TEST(DriverCommandLineTest, HelpAndBadOptions) {
    std::string out;
    for (const char* daemon : {"/ude/usbip_ude_driver", "/vhci/usbip_vbus_driver"}) {
        std::string program = driver_dir() + daemon;
        EXPECT_EQ(run_program({program, "--help"}, out), 0);
        EXPECT_NE(out.find("--host=kernel|emulated"), std::string::npos) << out;
        // An unknown value for a known option and an unknown option both count as usage errors
        // with status 2, as does devcon without a command.
        EXPECT_EQ(run_program({program, "--host=floppy"}, out), 2);
        EXPECT_EQ(run_program({program, "--bogus"}, out), 2);
    }
    EXPECT_EQ(run_program({driver_dir() + "/devcon", "--help"}, out), 0);
    EXPECT_NE(out.find("install"), std::string::npos);
    EXPECT_EQ(run_program({driver_dir() + "/devcon"}, out), 2);
}

}  // namespace
}  // namespace talv_test
