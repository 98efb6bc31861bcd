// The driver daemons on the kernel host of a folder that plays vhci_hcd's sysfs files,
// end to end against the box simulator and the command line: attach and unplug, a full
// controller, a port the kernel frees, a restart after a crash, a missing module.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/drivers/host/fake_vhci_sysfs.h"
#include "tests/support/box_sim_process.h"
#include "tests/support/driver_test_support.h"

namespace talv_test {
namespace {

constexpr int kFree = kVhciFree, kUsed = kVhciUsed;

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(KernelHostDaemonTest, WithoutTheModuleBothDaemonsRefuseToStartAndSayWhy) {
    DevioRegistry registry;
    TempDir empty;
    TempDir logs;
    struct Case {
        std::string program;
        std::vector<std::string> args;
        const char* guid;
    };
    // The second case names no host and is still refused for the missing module: with no --host
    // the daemon wants the kernel host too and does not fall back to the emulated one.
    const std::vector<Case> cases{
        {"/ude/usbip_ude_driver", {"--host=kernel"}, "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}"},
        {"/ude/usbip_ude_driver", {}, "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}"},
        {"/vhci/usbip_vbus_driver", {"--host", "kernel"}, "{D35F7840-6A0C-11D2-B841-00C04FAD5171}"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--sysfs-root=" + empty.path());
        DriverProcess daemon;
        const std::string log = logs.path() + "/stderr";
        EXPECT_FALSE(daemon.start(driver_dir() + c.program, args, c.guid, log));
        std::string said = file_text(log);
        EXPECT_NE(said.find("the kernel module vhci-hcd is not loaded: modprobe vhci-hcd"),
                  std::string::npos)
            << said;
        // Both sides are bools: the hint at --host=emulated has to appear when no host was named
        // and has to be absent when the kernel host was asked for by name.
        EXPECT_EQ(said.find("--host=emulated") != std::string::npos, c.args.empty()) << said;
        std::string help;
        std::vector<std::string> argv{driver_dir() + c.program};
        argv.insert(argv.end(), args.begin(), args.end());
        // Added after the same arguments, so the help is printed for the same empty sysfs folder:
        // it exits 0 where the start failed, yet still reports the missing module.
        argv.push_back("--help");
        EXPECT_EQ(run_program(argv, help), 0);
        EXPECT_NE(help.find("vhci-hcd is not loaded"), std::string::npos) << help;
    }
}

constexpr const char* kUdeGuid = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";

// The newer driver daemon on the kernel host of a fake sysfs, importing from the box
// simulator.
class KernelUdeDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ip_ = loopback_box_ip(20);
        ASSERT_TRUE(box_.start({"--ips", ip_, "--no-mgmt", "--usb-devices", "4"}));
        sysfs_.run_kernel();
        start_daemon();
    }
    // Also used for a restart. The sysfs folder and the registry belong to the fixture, so port
    // states and records survive a killed daemon, and path_ is looked up again for the new
    // process.
    void start_daemon() {
        ASSERT_TRUE(daemon_.start(driver_dir() + "/ude/usbip_ude_driver",
                                  {"--host=kernel", "--sysfs-root", sysfs_.root()}, kUdeGuid));
        path_ = interface_path(kUdeGuid);
    }
    // The bus id, the service and the address sit at bytes 8, 40 and 72 of a zero-filled request,
    // so each text ends in a zero. In a successful reply byte 4 holds the driver's port number, 1
    // for the first device.
    ControlResult plugin(const std::string& busid) {
        std::vector<std::uint8_t> r(1100, 0);
        put32(r, 0, 1100);
        std::copy(busid.begin(), busid.end(), r.begin() + 8);
        r[40] = '3', r[41] = '2', r[42] = '4', r[43] = '0';
        std::copy(ip_.begin(), ip_.end(), r.begin() + 72);
        return control(path_, 0x22E000, r, 8);
    }
    // The listing's records: port and bus id.
    std::vector<std::pair<int, std::string>> listing() {
        std::vector<std::uint8_t> in(4, 0);
        // 1112 is 4 bytes of header and one record of 1108; the reply buffer of 4436 is 4 + 4 *
        // 1108, room for four records.
        put32(in, 0, 1112);
        ControlResult r = control(path_, 0x22E008, in, 4436);
        std::vector<std::pair<int, std::string>> out;
        // A record cut short at the end is skipped, and a refused request gives an empty list just
        // as a driver without devices does.
        for (std::size_t at = 4; r.ok && at + 1108 <= r.out.size(); at += 1108) {
            int port = static_cast<int>(r.out[at] | r.out[at + 1] << 8);
            out.emplace_back(port, reinterpret_cast<const char*>(&r.out[at + 4]));
        }
        return out;
    }
    ControlResult unplug(int port) {
        std::vector<std::uint8_t> in(8, 0);
        put32(in, 0, 8);
        // The driver's port number, counted from 1; record_path() and the sysfs files count the
        // kernel's ports from 0.
        put32(in, 4, static_cast<std::uint32_t>(port));
        return control(path_, 0x22E004, in, 0);
    }
    std::string record_path(int port) const {
        return registry_.path() + "/registry/kernel-ports/port-" + std::to_string(port);
    }

    // Members are destroyed in reverse order, so daemon_ goes before the box, the sysfs folder and
    // the registry it works with.
    DevioRegistry registry_;
    FakeVhciSysfs sysfs_;
    BoxSimProcess box_;
    DriverProcess daemon_;
    std::string ip_;
    std::string path_;
};

TEST_F(KernelUdeDaemonTest, AttachesThroughSysfsAndRefusesWhenTheControllerIsFull) {
    ControlResult r = plugin("1-2");  // high speed, devnum 3
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out.at(4), 1) << "the driver's port comes back in the reply";
    // The fake kernel empties attach once it takes a line, so the line has to be looked up in
    // taken() and not in the file.
    ASSERT_TRUE(sysfs_.wait_taken(0));
    // 65539 is busnum 1 and devnum 3 as 1 * 65536 + 3, and the last number is the speed. The
    // descriptor is numbered in the daemon's process, so any digits will do.
    EXPECT_TRUE(std::regex_match(sysfs_.taken().at(0), std::regex("^0 [0-9]+ 65539 3$")))
        << sysfs_.taken().at(0);

    // Port 0 is held by 1-2, so this fills the four hs ports. The ss ports 4 to 7 stay free, but
    // 1-1 is a full speed device and may not use them.
    for (int port = 1; port < 4; ++port) sysfs_.set_port(port, kUsed, 99);
    r = plugin("1-1");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, ENOSPC);
    EXPECT_EQ(sysfs_.taken().size(), 1u) << "nothing attached";
    EXPECT_EQ(listing().size(), 1u);
}

// The host's own query and workload requests serve tests against the emulated host; a
// daemon on the kernel's host does not offer them to anybody.
TEST_F(KernelUdeDaemonTest, ThePrivateHostRequestsAreNotServed) {
    // A device is attached on port 1 first, so the refusals below cannot come from asking about an
    // empty port.
    ASSERT_TRUE(plugin("1-2").ok);
    std::vector<std::uint8_t> port(4, 0);
    put32(port, 0, 1);
    ControlResult query = control(path_, 0x22E400, port, 64);
    EXPECT_FALSE(query.ok);
    EXPECT_EQ(query.error, EINVAL);
    std::vector<std::uint8_t> work(24, 0);
    put32(work, 0, 1);
    put32(work, 4, 1);
    ControlResult workload = control(path_, 0x22E404, work, 0);
    EXPECT_FALSE(workload.ok);
    EXPECT_EQ(workload.error, EINVAL);
}

TEST_F(KernelUdeDaemonTest, UnplugWritesDetachAndDropsTheRecord) {
    ASSERT_TRUE(plugin("1-2").ok);
    ASSERT_TRUE(sysfs_.wait_taken(0));
    EXPECT_TRUE(std::filesystem::exists(record_path(0)));
    auto listed = listing();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], std::make_pair(1, std::string("1-2")));
    ASSERT_TRUE(unplug(1).ok);
    EXPECT_EQ(sysfs_.read("detach"), "0");
    EXPECT_FALSE(std::filesystem::exists(record_path(0)));
    EXPECT_TRUE(listing().empty());
}

TEST_F(KernelUdeDaemonTest, APortTheKernelFreedIsDroppedWithin2sWithoutARequest) {
    ASSERT_TRUE(plugin("1-2").ok);
    ASSERT_TRUE(sysfs_.wait_taken(0));
    ASSERT_EQ(listing().size(), 1u);
    sysfs_.set_port(0, kFree, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Watching the record file sends the daemon nothing, so the port can be dropped by its own
    // timer alone; a listing() here would be a request and spoil that.
    while (std::filesystem::exists(record_path(0)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(std::filesystem::exists(record_path(0))) << "released on the daemon's timer";
    EXPECT_TRUE(listing().empty());
    EXPECT_EQ(sysfs_.read("detach"), "") << "a port no longer ours is not detached";
}

TEST_F(KernelUdeDaemonTest, AfterACrashTheRestartedDaemonListsWhatTheKernelStillHolds) {
    ASSERT_TRUE(plugin("1-1").ok);  // full speed, port 1
    ASSERT_TRUE(sysfs_.wait_taken(0));
    ASSERT_TRUE(plugin("1-2").ok);  // port 2
    ASSERT_TRUE(sysfs_.wait_taken(1));
    // Unplugging the first device leaves one on port 2, which shows that the restart keeps port
    // numbers and does not count again from 1.
    ASSERT_TRUE(unplug(1).ok);
    sysfs_.set_port(0, kFree, 0);  // what the kernel does on detach
    // SIGKILL cannot be caught, so the daemon gets no chance to detach or to remove its records.
    daemon_.terminate(SIGKILL);
    start_daemon();
    auto listed = listing();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], std::make_pair(2, std::string("1-2"))) << "on the port it had";
    // The file still holds the "0" of the first unplug; emptied, it shows that the second one
    // wrote "1".
    sysfs_.write("detach", "");
    ASSERT_TRUE(unplug(2).ok);
    EXPECT_EQ(sysfs_.read("detach"), "1");
    EXPECT_TRUE(listing().empty());
}

// The command line's attach: its stdout and stderr together, and its exit status.
int cli(const std::vector<std::string>& args, std::string& said) {
    // The shell gets the program as $0 and its arguments as $@, quoted so that none is split
    // again. exec puts the program in the shell's place, so the exit status is its own.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                  driver_dir() + "/../talverinoksum-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, said);
}

TEST_F(KernelUdeDaemonTest, CliAttachReportsThePortTheDriverGaveAndRefusalsClearly) {
    // A device of the same bus id and host listed from before: what a daemon started again
    // takes back while its box has let the old connection go.
    ASSERT_TRUE(plugin("1-2").ok);
    ASSERT_TRUE(sysfs_.wait_taken(0));
    daemon_.terminate(SIGKILL);
    start_daemon();
    ASSERT_EQ(listing().size(), 1u);
    std::string said;
    int status = 1;
    // Up to 20 tries, 100 ms apart, because the box may still count 1-2 as held by the killed
    // daemon's connection and refuse it.
    for (int tries = 0; tries < 20 && status != 0; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the box lets go
        status = cli({"attach", "--driver", "ude", ip_, "1-2"}, said);
    }
    ASSERT_EQ(status, 0) << said;
    // The recovered device still has port 1, so the new import of the same bus id gets port 2,
    // which is the kernel's port 1.
    EXPECT_NE(said.find("attached 1-2 from " + ip_ + " on port 2"), std::string::npos) << said;
    ASSERT_TRUE(sysfs_.wait_taken(1));

    struct Refusal {
        std::string busid;
        std::string text;
    };
    // The kernel's ports 0 and 1 are held already, so no hs port is left. That 9-9 is still
    // reported as the box's refusal shows that the import comes before the choice of a port.
    for (int port = 2; port < 4; ++port) sysfs_.set_port(port, kUsed, 99);
    const std::vector<Refusal> refusals{
        {"1-1", "no free port for 1-1 from " + ip_},                 // hs ports all taken
        {"9-9", "the box at " + ip_ + " refused to hand over 9-9"},  // not exported
    };
    // Held here already: said so, and a script attaching again succeeds.
    EXPECT_EQ(cli({"attach", "--driver", "ude", ip_, "1-2"}, said), 0) << said;
    EXPECT_NE(said.find("already attached on port 2"), std::string::npos) << said;
    for (const Refusal& r : refusals) {
        EXPECT_NE(cli({"attach", "--driver", "ude", ip_, r.busid}, said), 0) << r.busid;
        EXPECT_NE(said.find(r.text), std::string::npos) << said;
        EXPECT_EQ(sysfs_.taken().size(), 2u) << "nothing attached";
        EXPECT_EQ(listing().size(), 2u);
    }
    // A port the driver does not hold is named as such; the held ones stay.
    EXPECT_EQ(cli({"detach", "--driver", "ude", "7"}, said), 1) << said;
    EXPECT_NE(said.find("the newer driver holds no device on port 7"), std::string::npos) << said;
    EXPECT_EQ(listing().size(), 2u);
    EXPECT_EQ(cli({"detach", "--driver", "ude", "2"}, said), 0) << said;
    EXPECT_NE(said.find("detached port 2"), std::string::npos) << said;
    EXPECT_EQ(listing().size(), 1u);
}

TEST(KernelHostDaemonTest, OlderDriverHandsTheKernelOneEndOfASocketPair) {
    DevioRegistry registry;
    // run_kernel() is not called, so the attach line stays in the file for the test to read and is
    // taken by hand below.
    FakeVhciSysfs sysfs;
    const char* guid = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";
    DriverProcess daemon;
    ASSERT_TRUE(daemon.start(driver_dir() + "/vhci/usbip_vbus_driver",
                             {"--host", "kernel", "--sysfs-root=" + sysfs.root()}, guid));
    std::string path = interface_path(guid);
    int error = 0;
    devio::Device d = devio::Device::open(path, error);
    ASSERT_TRUE(d.valid()) << error;
    std::vector<std::uint8_t> record(16, 0);
    put32(record, 0, 0x00020005);  // busnum 2, devnum 5
    record[10] = 5;                // super speed: an "ss" port
    // The number the unplug request names later in its first byte; the driver maps it to the
    // kernel's port 4, the first ss port.
    record[15] = 3;
    std::size_t returned = 0;
    ASSERT_TRUE(d.control(0x2A4000, record, {}, returned));
    EXPECT_TRUE(std::regex_match(sysfs.read("attach"), std::regex("^4 [0-9]+ 131077 5$")))
        << sysfs.read("attach");
    ASSERT_EQ(sysfs.take_attach(), 4);
    std::vector<std::uint8_t> unplug(4, 0);
    unplug[0] = 3;
    ASSERT_TRUE(d.control(0x2A4004, unplug, {}, returned));
    EXPECT_EQ(sysfs.read("detach"), "4");
}

}  // namespace
}  // namespace talv_test
