// The kernel host against a folder that plays vhci_hcd's sysfs files: what it writes to
// attach and detach, which port it takes for which speed, and a full controller. Then the
// newer driver daemon with that host, end to end against the box simulator.
#include "drivers/host/kernel_host.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/drivers/driver_test_support.h"
#include "tests/support/box_sim_process.h"

namespace talv_test {
namespace {

// hs ports 0..3, ss ports 4..7, states as given (4 free, 6 used).
std::string status_text(const std::vector<int>& states) {
    std::ostringstream s;
    s << "hub port sta spd dev      sockfd local_busid\n";
    for (std::size_t i = 0; i < states.size(); ++i) {
        // The halfway index splits the two kinds, so with eight states rows 0 to 3 read "hs" and 4
        // to 7 read "ss". Index 5 with state 6 begins "ss  0005 006".
        char line[96];
        std::snprintf(line, sizeof line, "%s  %04zu %03d 000 00000000 000000 0-0\n",
                      i < states.size() / 2 ? "hs" : "ss", i, states[i]);
        s << line;
    }
    return s.str();
}

// Nothing here reacts to writes: a host's text stays in `attach` or `detach` until replaced, and
// `status` changes only through set_states(). A test therefore moves a port to used itself, as the
// kernel would.
class FakeVhciSysfs {
  public:
    FakeVhciSysfs() {
        // The path comes from the host's own function, so the files lie where a KernelHost given
        // root() looks for them.
        dir_ = drivers::KernelHost::controller_dir(root_.path());
        std::filesystem::create_directories(dir_);
        write("nports", "8\n");
        set_states({4, 4, 4, 4, 4, 4, 4, 4});
        // Both files start empty, so a later "" from read() means that no request was written.
        write("attach", "");
        write("detach", "");
    }
    const std::string& root() const { return root_.path(); }
    void set_states(const std::vector<int>& states) { write("status", status_text(states)); }
    // A file that can't be opened also reads as "", the same as an empty one.
    std::string read(const std::string& name) const {
        std::ifstream in(dir_ + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write(const std::string& name, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the next read.
        std::ofstream(dir_ + "/" + name, std::ios::trunc) << text;
    }

  private:
    TempDir root_;
    std::string dir_;
};

// Bus 1 and device 3 give the 65539 that the tests look for: 1 * 65536 + 3.
drivers::ImportedDevice device(std::uint32_t speed) {
    drivers::ImportedDevice d;
    d.busid = "1-2";
    d.busnum = 1;
    d.devnum = 3;
    d.speed = speed;
    return d;
}

// One end of a socket pair stands in for the box connection.
struct Connection {
    Connection() { socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
    ~Connection() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    // Call this once attach() has succeeded, because the descriptor then belongs to the host.
    // Without it the destructor would close the same number again, by then perhaps another file's.
    // After a refusal the descriptor stays here and the destructor closes it.
    int release() {
        int fd = fds[0];
        fds[0] = -1;
        return fd;
    }
    int fds[2] = {-1, -1};
};

TEST(KernelHostTest, AttachWritesPortSocketDevidAndSpeedAndDetachWritesThePort) {
    FakeVhciSysfs sysfs;
    drivers::KernelHost host(sysfs.root());
    Connection c;
    int fd = c.fds[0];
    int port = host.attach(fd, device(3));
    ASSERT_EQ(port, 0);
    c.release();
    EXPECT_EQ(sysfs.read("attach"), "0 " + std::to_string(fd) + " 65539 3");
    drivers::PortState s;
    // The status file still shows port 0 as used after detach(0) below, so the query that then
    // fails can't be answering from that file alone.
    sysfs.set_states({6, 4, 4, 4, 4, 4, 4, 4});
    ASSERT_TRUE(host.query(0, s));
    EXPECT_EQ(s.host, 1u);
    EXPECT_EQ(s.state, 2u);
    host.detach(0);
    EXPECT_EQ(sysfs.read("detach"), "0");
    EXPECT_FALSE(host.query(0, s));
    // The connection went with the device.
    char byte;
    // A return of 0 is end of stream: the host's end is closed. If it were still open, this
    // blocking call would wait.
    EXPECT_EQ(recv(c.fds[1], &byte, 1, 0), 0);
}

struct SpeedCase {
    std::uint32_t speed;
    std::vector<int> states;
    int port;  // expected, or a negative errno
};

class KernelHostSpeedTest : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(KernelHostSpeedTest, TakesTheFirstFreePortOfTheRightKind) {
    FakeVhciSysfs sysfs;
    sysfs.set_states(GetParam().states);
    drivers::KernelHost host(sysfs.root());
    Connection c;
    int port = host.attach(c.fds[0], device(GetParam().speed));
    EXPECT_EQ(port, GetParam().port);
    // The branch follows the port actually returned, so the descriptor is given up only when the
    // host took it, even if the expectation above failed.
    if (port >= 0) {
        c.release();
        std::regex expected("^" + std::to_string(port) + " [0-9]+ 65539 " +
                            std::to_string(GetParam().speed) + "$");
        EXPECT_TRUE(std::regex_match(sysfs.read("attach"), expected)) << sysfs.read("attach");
    } else {
        // A refusal has to come before anything is written to the kernel.
        EXPECT_EQ(sysfs.read("attach"), "");
    }
}

// With speed 3 and states 6, 6, 6, 4 in the first half, ports 0 to 2 are passed over and 3 is
// taken. The -ENOSPC rows with one half free show that a device never borrows a port of the other
// kind.
INSTANTIATE_TEST_SUITE_P(
    Ports, KernelHostSpeedTest,
    ::testing::Values(SpeedCase{1, {4, 4, 4, 4, 4, 4, 4, 4}, 0},  // low speed: hs
                      SpeedCase{2, {6, 6, 4, 4, 4, 4, 4, 4}, 2},  // full speed
                      SpeedCase{3, {6, 6, 6, 4, 4, 4, 4, 4}, 3},  // high speed
                      SpeedCase{5, {4, 4, 4, 4, 4, 4, 4, 4}, 4},  // super speed: ss
                      SpeedCase{5, {4, 4, 4, 4, 6, 4, 4, 4}, 5},
                      SpeedCase{3, {6, 6, 6, 6, 4, 4, 4, 4}, -ENOSPC},  // hs full, ss free
                      SpeedCase{5, {4, 4, 4, 4, 6, 6, 6, 6}, -ENOSPC},  // ss full, hs free
                      SpeedCase{2, {6, 6, 6, 6, 6, 6, 6, 6}, -ENOSPC}));

TEST(KernelHostTest, APortItHandedOutIsNotHandedOutAgainBeforeTheStatusShowsIt) {
    FakeVhciSysfs sysfs;
    drivers::KernelHost host(sysfs.root());
    Connection a, b;
    ASSERT_EQ(host.attach(a.fds[0], device(2)), 0);
    a.release();
    // The status file still lists port 0 as free, so the answer 1 has to come from the host's own
    // memory of the first attach.
    ASSERT_EQ(host.attach(b.fds[0], device(2)), 1);
    b.release();
}

TEST(KernelHostTest, MissingControllerRefusesThePlugin) {
    TempDir empty;
    drivers::KernelHost host(empty.path());
    Connection c;
    // Only the sign is checked; which errno a missing controller gives is left open.
    EXPECT_LT(host.attach(c.fds[0], device(2)), 0);
}

TEST(KernelHostDaemonTest, NewerDriverAttachesThroughSysfsAndRefusesWhenFull) {
    DevioRegistry registry;
    FakeVhciSysfs sysfs;
    BoxSimProcess box;
    std::string ip = loopback_box_ip(20);
    ASSERT_TRUE(box.start({"--ips", ip, "--no-mgmt", "--usb-devices", "4"}));
    const char* guid = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";
    DriverProcess daemon;
    ASSERT_TRUE(daemon.start(driver_dir() + "/ude/usbip_ude_driver",
                             {"--host=kernel", "--sysfs-root", sysfs.root()}, guid));
    std::string path = interface_path(guid);
    // Builds the 1100-byte request: its size first, bus id at 8, the port digits "3240" at 40 and
    // the address at 72. The zero fill ends each string. Nothing checks lengths, so a bus id over
    // 32 bytes would run into the port.
    auto plugin = [&](const std::string& busid) {
        std::vector<std::uint8_t> r(1100, 0);
        put32(r, 0, 1100);
        std::copy(busid.begin(), busid.end(), r.begin() + 8);
        r[40] = '3', r[41] = '2', r[42] = '4', r[43] = '0';
        std::copy(ip.begin(), ip.end(), r.begin() + 72);
        return control(path, 0x22E000, r, 8);
    };
    ControlResult r = plugin("1-2");  // high speed, devnum 3
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(std::regex_match(sysfs.read("attach"), std::regex("^0 [0-9]+ 65539 3$")))
        << sysfs.read("attach");

    // Only the hs half is filled, so the refusal below also shows that the free ss ports are not
    // used instead.
    sysfs.set_states({6, 6, 6, 6, 4, 4, 4, 4});
    // Clears the first attach's text, which would otherwise hide whether the refused request wrote
    // anything.
    sysfs.write("attach", "");
    EXPECT_FALSE(plugin("1-1").ok);
    EXPECT_EQ(sysfs.read("attach"), "");
    std::vector<std::uint8_t> list_in(4, 0);
    put32(list_in, 0, 1112);
    // The reply is a 4-byte head plus 1108 bytes for each device, so 1112 means one device and the
    // refused one left no entry. The 4436-byte buffer has room for four: 4 + 4 * 1108.
    EXPECT_EQ(control(path, 0x22E008, list_in, 4436).out.size(), 4u + 1108u);

    std::vector<std::uint8_t> unplug(8, 0);
    put32(unplug, 0, 8);
    // The request names the device as 1 while the kernel is told port 0, so the driver's numbering
    // is not the kernel's.
    put32(unplug, 4, 1);
    ASSERT_TRUE(control(path, 0x22E004, unplug, 0).ok);
    EXPECT_EQ(sysfs.read("detach"), "0");
    EXPECT_EQ(control(path, 0x22E008, list_in, 4436).out.size(), 4u);
}

TEST(KernelHostDaemonTest, OlderDriverHandsTheKernelOneEndOfASocketPair) {
    DevioRegistry registry;
    FakeVhciSysfs sysfs;
    const char* guid = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";
    DriverProcess daemon;
    // The two options are spelled the opposite way from the newer driver's test, so that between
    // them both the "=" and the separate-argument forms are used.
    ASSERT_TRUE(daemon.start(driver_dir() + "/vhci/usbip_vbus_driver",
                             {"--host", "kernel", "--sysfs-root=" + sysfs.root()}, guid));
    std::string path = interface_path(guid);
    int error = 0;
    platform::devio::Device d = platform::devio::Device::open(path, error);
    ASSERT_TRUE(d.valid()) << error;
    std::vector<std::uint8_t> record(16, 0);
    put32(record, 0, 0x00020005);  // busnum 2, devnum 5
    record[10] = 5;                // super speed: an "ss" port
    // This is the number the unplug request below repeats in its first byte. It differs from the
    // kernel port, 4, which the driver has to look up for the detach.
    record[15] = 3;
    std::size_t returned = 0;
    ASSERT_TRUE(d.control(0x2A4000, record, {}, returned));
    // 131077 is 2 * 65536 + 5. The descriptor is opened inside the daemon, so the test can only
    // check that it is a number.
    EXPECT_TRUE(std::regex_match(sysfs.read("attach"), std::regex("^4 [0-9]+ 131077 5$")))
        << sysfs.read("attach");
    std::vector<std::uint8_t> unplug(4, 0);
    unplug[0] = 3;
    ASSERT_TRUE(d.control(0x2A4004, unplug, {}, returned));
    EXPECT_EQ(sysfs.read("detach"), "4");
}

}  // namespace
}  // namespace talv_test
