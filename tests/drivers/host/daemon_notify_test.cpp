// What the driver daemons tell the service manager: ready only once their interface is
// published, a status line that follows the devices they hold, stopping as they end, and
// nothing but a failure status when they cannot start.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/drivers/host/fake_vhci_sysfs.h"
#include "tests/support/box_sim_process.h"
#include "tests/support/driver_test_support.h"
#include "tests/support/notify_listener.h"

namespace talv_test {
namespace {

// start() is given the GUID of the driver it runs, and interface_path() turns the same GUID into
// the path that control() sends requests to.
constexpr const char* kUdeGuid = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";
constexpr const char* kVbusGuid = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";

// Sets $NOTIFY_SOCKET for the daemons this test starts, and unsets it again.
class ScopedNotifySocket {
  public:
    explicit ScopedNotifySocket(const std::string& address) {
        // The 1 replaces a value inherited from the test run's own environment. A child gets the
        // environment as it is when it starts, so this object has to exist before daemon.start().
        setenv("NOTIFY_SOCKET", address.c_str(), 1);
    }
    ~ScopedNotifySocket() { unsetenv("NOTIFY_SOCKET"); }
};

std::vector<std::uint8_t> ude_plugin(const std::string& ip, const std::string& busid) {
    // The zero fill ends each text: the bus id starts at byte 8, the service "3240" at 40 and the
    // address at 72. A bus id of up to 31 characters keeps its closing zero.
    std::vector<std::uint8_t> r(1100, 0);
    put32(r, 0, 1100);
    std::copy(busid.begin(), busid.end(), r.begin() + 8);
    r[40] = '3', r[41] = '2', r[42] = '4', r[43] = '0';
    std::copy(ip.begin(), ip.end(), r.begin() + 72);
    return r;
}

std::vector<std::uint8_t> ude_unplug(int port) {
    std::vector<std::uint8_t> in(8, 0);
    put32(in, 0, 8);
    // This is the driver's own port number, counted from 1: the first device attached is port 1
    // here and port 0 in sysfs.
    put32(in, 4, static_cast<std::uint32_t>(port));
    return in;
}

TEST(DaemonNotifyTest, TheNewerDriverIsReadyOncePublishedAndCountsWhatItHolds) {
    const std::string ip = loopback_box_ip(31);
    BoxSimProcess box;
    ASSERT_TRUE(box.start({"--ips", ip, "--no-mgmt", "--usb-devices", "4"}));
    DevioRegistry registry;
    FakeVhciSysfs sysfs;
    // Without this thread nobody would take the lines the daemon writes to attach, and the status
    // file would go on showing the ports free.
    sysfs.run_kernel();
    NotifyListener manager(own_abstract_name("ude"));
    ASSERT_TRUE(manager.bound());
    ScopedNotifySocket notify_socket(manager.address());
    DriverProcess daemon;
    ASSERT_TRUE(daemon.start(driver_dir() + "/ude/usbip_ude_driver",
                             {"--host=kernel", "--sysfs-root", sysfs.root()}, kUdeGuid));
    // Readiness and the first status come as one message, so the next call already reads what the
    // first attach causes.
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=no devices attached");
    const std::string path = interface_path(kUdeGuid);
    EXPECT_FALSE(path.empty()) << "ready means clients find the interface";

    ASSERT_TRUE(control(path, 0x22E000, ude_plugin(ip, "1-1"), 8).ok);
    EXPECT_EQ(manager.next(), "STATUS=1 device attached");
    ASSERT_TRUE(control(path, 0x22E000, ude_plugin(ip, "1-2"), 8).ok);
    EXPECT_EQ(manager.next(), "STATUS=2 devices attached");
    // The fake kernel does not act on detach, so its port stays used in the status file; the count
    // drops because of the request itself.
    ASSERT_TRUE(control(path, 0x22E004, ude_unplug(1), 0).ok);
    EXPECT_EQ(manager.next(), "STATUS=1 device attached");
    EXPECT_EQ(manager.next(700), "<none>") << "an unchanged count is not sent again";

    EXPECT_EQ(daemon.terminate(), 0);
    // The process has ended by now, so the message was sent before it exited and waited in the
    // listener.
    EXPECT_EQ(manager.next(), "STOPPING=1");
}

TEST(DaemonNotifyTest, TheOlderDriverIsReadyOncePublished) {
    DevioRegistry registry;
    NotifyListener manager(own_abstract_name("vbus"));
    ASSERT_TRUE(manager.bound());
    ScopedNotifySocket notify_socket(manager.address());
    DriverProcess daemon;
    ASSERT_TRUE(
        daemon.start(driver_dir() + "/vhci/usbip_vbus_driver", {"--host=emulated"}, kVbusGuid));
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=no devices attached");
    EXPECT_EQ(daemon.terminate(), 0);
    EXPECT_EQ(manager.next(), "STOPPING=1");
}

TEST(DaemonNotifyTest, ADaemonThatCannotStartNeverSaysReady) {
    DevioRegistry registry;
    TempDir no_module;
    NotifyListener manager(own_abstract_name("refused"));
    ASSERT_TRUE(manager.bound());
    ScopedNotifySocket notify_socket(manager.address());
    for (const char* program : {"/ude/usbip_ude_driver", "/vhci/usbip_vbus_driver"}) {
        std::string out;
        // run_program() returns the exit status, so the daemon has ended before its message is
        // read; 2 is the status for a failed start.
        EXPECT_EQ(
            run_program(
                {driver_dir() + program, "--host=kernel", "--sysfs-root=" + no_module.path()}, out),
            2)
            << program;
        const std::string said = manager.next();
        EXPECT_EQ(said.rfind("STATUS=", 0), 0u) << said;
        EXPECT_NE(said.find("vhci-hcd is not loaded"), std::string::npos) << said;
        EXPECT_EQ(said.find("READY=1"), std::string::npos) << said;
        // Both programs report to the same listener; an empty queue here keeps a message of the
        // first from being read as the second's.
        EXPECT_EQ(manager.next(300), "<none>") << program;
    }
}

}  // namespace
}  // namespace talv_test
