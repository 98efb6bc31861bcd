// The installer: starts the package's daemon detached and waits for its interface;
// refuses a hardware id that is not the package's; on behalf of another user installs
// only its own packages.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "tests/support/driver_test_support.h"

namespace talv_test {
namespace {

// Runs the built devcon program as a child process and judges it from outside: by its exit status,
// its text and the interfaces that appear or stay absent. DevconTest selects the emulated host and
// gathers the process numbers that install() reads from the output, so that TearDown can end the
// daemons. DevconForAnotherUserTest extends it with a private folder tree, a copied installer and
// shell scripts in place of programs, whose mark files tell what was run. Settings reach the child
// through the environment, which outlasts a test, so what a test or SetUp sets has to be unset
// again.
constexpr char kUdeClass[] = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";
constexpr char kVbusClass[] = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";

class DevconTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test tries to run "/devcon"
        // from an empty folder name.
        ASSERT_FALSE(driver_dir().empty()) << "TALV_DRIVER_DIR not set";
        setenv("TALV_DRIVER_HOST", "emulated", 1);
    }
    void TearDown() override {
        // The daemons are detached and do not end with the installer, so they have to be signalled
        // by number. The signal is sent without waiting for the exit.
        for (pid_t pid : started_) kill(pid, SIGTERM);
        unsetenv("TALV_DRIVER_HOST");
    }

    int install(const std::string& inf, const std::string& hardware_id, std::string& out) {
        int rc = run_program({driver_dir() + "/devcon", "install", inf, hardware_id}, out);
        std::smatch m;
        // Takes the first "process N" in the output, so "process 4321" adds 4321 to started_.
        // Output without it adds nothing, which is how tests prove that no daemon was started.
        // `out` must hold the latest run alone: text left from an earlier install would record the
        // same process twice.
        if (std::regex_search(out, m, std::regex("process ([0-9]+)")))
            started_.push_back(static_cast<pid_t>(std::stoi(m[1])));
        return rc;
    }

    DevioRegistry registry_;
    // One entry for each start that install() saw announced; programs run through run_program
    // directly are not recorded.
    std::vector<pid_t> started_;
};

TEST_F(DevconTest, InstallStartsTheNewerDriverAndSaysSo) {
    std::string out;
    EXPECT_EQ(install(driver_dir() + "/ude/usbip2_ude.inf", "ROOT\\USBIP_WIN2\\UDE", out), 0);
    EXPECT_NE(out.find("Drivers installed successfully."), std::string::npos) << out;
    EXPECT_NE(interface_path(kUdeClass), "");
    // Fatal, because the size is compared again after the second install and means nothing if the
    // first did not start exactly one daemon.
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
    // On Linux a backslash is an ordinary character in a file name, so this path opens only if the
    // installer turns it into slashes first. The part from driver_dir() keeps its own slashes,
    // which makes the path a mixed one.
    EXPECT_EQ(install(driver_dir() + "\\ude\\usbip2_ude.inf", "ROOT\\USBIP_WIN2\\UDE", out), 0)
        << out;
    EXPECT_NE(interface_path(kUdeClass), "");
}

TEST_F(DevconTest, WrongHardwareIdOrMissingPackageFails) {
    std::string out;
    // Each package is offered the id that belongs to the other, so both ids are known ones and
    // only the pairing is wrong.
    EXPECT_NE(install(driver_dir() + "/ude/usbip2_ude.inf", "root\\usbipenum", out), 0);
    EXPECT_NE(install(driver_dir() + "/vhci/USBIPEnum.inf", "ROOT\\USBIP_WIN2\\UDE", out), 0);
    EXPECT_NE(install(driver_dir() + "/ude/missing.inf", "ROOT\\USBIP_WIN2\\UDE", out), 0);
    EXPECT_NE(run_program({driver_dir() + "/devcon", "remove", "x"}, out), 0);
    // An exit status alone would not show a daemon left behind by a failed install; the two empty
    // paths do.
    EXPECT_EQ(interface_path(kUdeClass), "");
    EXPECT_EQ(interface_path(kVbusClass), "");
    EXPECT_TRUE(started_.empty());
}

TEST_F(DevconTest, ADaemonThatCannotStartFailsTheInstall) {
    TempDir dir;
    // A complete package whose program is the script below, so the install gets as far as starting
    // it and fails only there.
    std::ofstream(dir.path() + "/bad.inf")
        << "[Version]\nClassGuid = " << kUdeClass
        << "\n[Driver]\nHardwareId = ROOT\\USBIP_WIN2\\UDE\nProgram = fails\n";
    std::ofstream(dir.path() + "/fails")
        << "#!/bin/sh\necho 'the kernel module vhci-hcd is not loaded:' >&2\n"
           "echo 'modprobe vhci-hcd' >&2\nexit 3\n";
    // The stream above was a temporary, closed at the end of its statement. That matters, as Linux
    // refuses to execute a file still open for writing. The execute bit has to be added because a
    // stream creates files without it.
    std::filesystem::permissions(dir.path() + "/fails", std::filesystem::perms::owner_all);
    std::string out;
    // The shell receives devcon as $0 and the remaining words as $@, and joins error output to
    // standard output so that both arrive in `out`. Through exec the status returned is devcon's
    // own.
    EXPECT_NE(run_program({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", driver_dir() + "/devcon",
                           "install", dir.path() + "/bad.inf", "ROOT\\USBIP_WIN2\\UDE"},
                          out),
              0);
    // The daemon's own words, on the installer's line.
    EXPECT_NE(out.find("ended before publishing its interface (status 3): the kernel module "
                       "vhci-hcd is not loaded: modprobe vhci-hcd\n"),
              std::string::npos)
        << out;
}

TEST_F(DevconTest, ARealDaemonWithoutTheKernelModuleIsReportedInItsOwnWords) {
    TempDir empty;
    // Replaces the "emulated" that SetUp chose. TearDown unsets this variable but not the next
    // two, so they are unset in the test itself, before its remaining checks.
    setenv("TALV_DRIVER_HOST", "kernel", 1);
    setenv("TALV_VHCI_SYSFS", empty.path().c_str(), 1);
    setenv("TALV_SERVICE_MANAGER", "none", 1);
    std::string out;
    EXPECT_EQ(
        run_program({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", driver_dir() + "/devcon",
                     "install", driver_dir() + "/ude/usbip2_ude.inf", "ROOT\\USBIP_WIN2\\UDE"},
                    out),
        1);
    unsetenv("TALV_VHCI_SYSFS");
    unsetenv("TALV_SERVICE_MANAGER");
    EXPECT_NE(out.find("the kernel module vhci-hcd is not loaded"), std::string::npos) << out;
    EXPECT_EQ(interface_path(kUdeClass), "");
}

// A copy of the installer in a folder of its own, with its two packages beside it whose
// programs only leave a mark (their own path) and fail, a package of somebody else's,
// and a stand-in systemctl that knows every service and records what it is asked.
class DevconForAnotherUserTest : public DevconTest {
  protected:
    void SetUp() override {
        DevconTest::SetUp();
        namespace fs = std::filesystem;
        const std::string base = dir_.path();
        for (const char* sub : {"/driver/ude", "/driver/vhci", "/evil", "/bin"})
            fs::create_directories(base + sub);
        // The copy keeps the file's mode and so stays executable. Its own folder is now base +
        // "/driver", which makes the packages under driver_dir() foreign to it.
        fs::copy_file(driver_dir() + "/devcon", base + "/driver/devcon");
        // A second way to the ude package: base + "/link/usbip2_ude.inf" and base +
        // "/driver/ude/usbip2_ude.inf" are one file.
        fs::create_directory_symlink(base + "/driver/ude", base + "/link");
        package("/driver/ude/usbip2_ude.inf", kUdeClass, "ROOT\\USBIP_WIN2\\UDE",
                "usbip_ude_driver", "talverinoksum-ude.service");
        // Its own path, but a service that is not the driver's.
        package("/driver/vhci/USBIPEnum.inf", kVbusClass, "root\\usbipenum", "usbip_vbus_driver",
                "evil.service");
        package("/evil/evil.inf", kUdeClass, "ROOT\\USBIP_WIN2\\UDE", "usbip_ude_driver",
                "talverinoksum-ude.service");
        // Appends its arguments to the log and succeeds whatever it is asked, so a refusal of a
        // service cannot come from systemctl.
        std::ofstream(base + "/bin/systemctl")
            << "#!/bin/sh\necho \"$*\" >>" << base << "/systemctl.log\nexit 0\n";
        fs::permissions(base + "/bin/systemctl", fs::perms::owner_all);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        // The folder of scripts goes in front so that its systemctl is found before a real one;
        // the old entries stay for everything else. If PATH was unset, the fallback is used here
        // and also put back by TearDown.
        setenv("PATH", (base + "/bin:" + old_path_).c_str(), 1);
        setenv("TALV_SERVICE_MANAGER", "systemd", 1);
        // pkexec sets this variable to the uid of the user who called it; here it makes the copy
        // act on behalf of another user.
        setenv("PKEXEC_UID", "1000", 1);
    }
    void TearDown() override {
        unsetenv("PKEXEC_UID");
        unsetenv("TALV_SERVICE_MANAGER");
        setenv("PATH", old_path_.c_str(), 1);
        DevconTest::TearDown();
    }

    void package(const std::string& inf, const char* class_guid, const char* hardware_id,
                 const char* program, const char* service) {
        // Cuts the file name off, so "/driver/ude/usbip2_ude.inf" gives the folder "/driver/ude".
        // The folder must exist already, since a stream creates files but no directories.
        const std::string folder = dir_.path() + inf.substr(0, inf.rfind('/'));
        std::ofstream(dir_.path() + inf)
            << "[Version]\nClassGuid = " << class_guid << "\n[Driver]\nHardwareId = " << hardware_id
            << "\nProgram = " << program << "\nService = " << service << "\n";
        // The script appends $0, the path it was started by, so the mark tells which of several
        // equal programs ran. Exit status 3 then makes the install fail without a daemon to clean
        // up.
        std::ofstream(folder + "/" + program)
            << "#!/bin/sh\necho \"$0\" >>" << dir_.path() << "/started\nexit 3\n";
        std::filesystem::permissions(folder + "/" + program, std::filesystem::perms::owner_all);
    }

    // The copy's exit status, with its error output in `out`.
    int run_copy(const std::string& inf, const std::string& hardware_id, std::string& out) {
        return run_program({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                            dir_.path() + "/driver/devcon", "install", inf, hardware_id},
                           out);
    }
    std::string file(const std::string& name) {
        // A file that was never created reads as an empty string, so comparing with "" checks that
        // a script did not run.
        std::ifstream in(dir_.path() + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TempDir dir_;
    std::string old_path_;
};

TEST_F(DevconForAnotherUserTest, ForeignPackagesIdsAndServicesAreRefusedStartingNothing) {
    const std::string base = dir_.path();
    struct Case {
        std::string inf, hardware_id, message;
    };
    // The first four vary the path: a foreign folder, a way out through "..", a file that does not
    // exist, and the package of the original installer. The next two keep an own package and vary
    // the id. In the last, path and id both fit, so only the service name can cause the refusal.
    const Case cases[] = {
        {base + "/evil/evil.inf", "ROOT\\USBIP_WIN2\\UDE", "not one of the installer's own"},
        {base + "/driver/ude/../../evil/evil.inf", "ROOT\\USBIP_WIN2\\UDE",
         "not one of the installer's own"},
        {base + "/driver/ude/missing.inf", "ROOT\\USBIP_WIN2\\UDE",
         "not one of the installer's own"},
        {driver_dir() + "/ude/usbip2_ude.inf", "ROOT\\USBIP_WIN2\\UDE",
         "not one of the installer's own"},
        {base + "/driver/ude/usbip2_ude.inf", "ROOT\\EVIL", "hardware id ROOT\\EVIL is not"},
        {base + "/driver/ude/usbip2_ude.inf", "root\\usbipenum",
         "hardware id root\\usbipenum is not"},
        {base + "/driver/vhci/USBIPEnum.inf", "root\\usbipenum", "unknown service evil.service"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inf + " " + c.hardware_id);
        std::string out;
        EXPECT_EQ(run_copy(c.inf, c.hardware_id, out), 1);
        EXPECT_NE(out.find("devcon failed: "), std::string::npos) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    // Read after all cases, so a single call to systemctl or a single started program in any of
    // them would show here.
    EXPECT_EQ(file("systemctl.log"), "");
    EXPECT_EQ(file("started"), "");
    EXPECT_EQ(interface_path(kUdeClass), "");
    EXPECT_EQ(interface_path(kVbusClass), "");

    // Root acting for itself installs whatever it is pointed at.
    unsetenv("PKEXEC_UID");
    setenv("TALV_SERVICE_MANAGER", "none", 1);
    std::string out;
    // Status 1 is expected even though the package is accepted, because its program exits with 3.
    // The mark is what tells this from a refusal, and as the file was empty before, the exact
    // match also proves a single start.
    EXPECT_EQ(run_copy(base + "/evil/evil.inf", "ROOT\\USBIP_WIN2\\UDE", out), 1);
    EXPECT_EQ(file("started"), base + "/evil/usbip_ude_driver\n");
}

TEST_F(DevconForAnotherUserTest, AServiceThatFailsIsReportedWithWhatItsDaemonLogged) {
    const std::string base = dir_.path();
    // Overwrites the script from SetUp, whose execute permission remains. Only "enable" fails, so
    // the installer's other questions still succeed and the failure falls on the start.
    std::ofstream(base + "/bin/systemctl")
        << "#!/bin/sh\ncase \"$1\" in enable) echo 'Job for talverinoksum-ude.service failed.' "
           ">&2; exit 1;; esac\nexit 0\n";
    std::ofstream(base + "/bin/journalctl")
        << "#!/bin/sh\necho \"$*\" >" << base
        << "/journalctl.log\necho 'the kernel module vhci-hcd is not loaded: modprobe "
           "vhci-hcd'\n";
    std::filesystem::permissions(base + "/bin/journalctl", std::filesystem::perms::owner_all);
    std::string out;
    EXPECT_EQ(run_copy(base + "/driver/ude/usbip2_ude.inf", "ROOT\\USBIP_WIN2\\UDE", out), 1);
    EXPECT_NE(out.find("Job for talverinoksum-ude.service failed."), std::string::npos) << out;
    EXPECT_NE(out.find("could not start talverinoksum-ude.service: the kernel module vhci-hcd is "
                       "not loaded: modprobe vhci-hcd\n"),
              std::string::npos)
        << out;
    // The text above is the same for any unit, so the recorded arguments are needed to show that
    // the right service's log was asked for.
    EXPECT_NE(file("journalctl.log").find("--unit=talverinoksum-ude.service"), std::string::npos);
}

TEST_F(DevconForAnotherUserTest, ItsOwnPackageIsTakenFromItsResolvedPath) {
    // Through a link the package is accepted, and the program started is the one in the
    // installer's own folder, not one found through the link later.
    setenv("TALV_SERVICE_MANAGER", "none", 1);
    std::string out;
    // The id is in lower case here while the package has it in capitals, so acceptance covers the
    // case rule as well.
    EXPECT_EQ(run_copy(dir_.path() + "/link/usbip2_ude.inf", "root\\usbip_win2\\ude", out), 1);
    EXPECT_NE(out.find("ended before publishing"), std::string::npos) << out;
    EXPECT_EQ(file("started"), dir_.path() + "/driver/ude/usbip_ude_driver\n");
}

TEST_F(DevconTest, ForAnotherUserItsOwnPackagesAreInstalled) {
    // The counterpart of the refusals: driver_dir() holds this installer, so both packages are its
    // own and really start. They go through install(), which records them for TearDown.
    setenv("PKEXEC_UID", "1000", 1);
    setenv("TALV_SERVICE_MANAGER", "none", 1);
    std::string out;
    EXPECT_EQ(install(driver_dir() + "/ude/usbip2_ude.inf", "ROOT\\USBIP_WIN2\\UDE", out), 0);
    EXPECT_EQ(install(driver_dir() + "\\vhci\\USBIPEnum.inf", "ROOT\\USBIPENUM", out), 0);
    unsetenv("PKEXEC_UID");
    unsetenv("TALV_SERVICE_MANAGER");
    EXPECT_NE(interface_path(kUdeClass), "");
    EXPECT_NE(interface_path(kVbusClass), "");
    EXPECT_EQ(started_.size(), 2u);
}

// Needs no fixture, since these command lines end in help or an error before any daemon serves.
// Status 2 marks a wrong command line, apart from the 1 that the tests above expect of a failed
// install.
TEST(DriverCommandLineTest, HelpAndBadOptions) {
    std::string out;
    for (const char* daemon : {"/ude/usbip_ude_driver", "/vhci/usbip_vbus_driver"}) {
        std::string program = driver_dir() + daemon;
        EXPECT_EQ(run_program({program, "--help"}, out), 0);
        EXPECT_NE(out.find("--host=kernel|emulated"), std::string::npos) << out;
        EXPECT_EQ(run_program({program, "--host=floppy"}, out), 2);
        EXPECT_EQ(run_program({program, "--bogus"}, out), 2);
    }
    EXPECT_EQ(run_program({driver_dir() + "/devcon", "--help"}, out), 0);
    EXPECT_NE(out.find("install"), std::string::npos);
    EXPECT_EQ(run_program({driver_dir() + "/devcon"}, out), 2);
}

}  // namespace
}  // namespace talv_test
