// The kernel host against a folder that plays vhci_hcd's sysfs files: what it writes to
// attach and detach, which port of which controller it takes for which speed, ports the
// kernel lets go or hands to somebody else or refuses, the records that bring a restarted
// daemon's devices back, and a missing module.
#include "drivers/host/kernel_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <thread>

#include "drivers/host/daemon_log.h"
#include "drivers/host/port_records.h"
#include "drivers/host/vhci_status.h"
#include "tests/drivers/host/fake_vhci_sysfs.h"

namespace talv_test {
namespace {

constexpr int kFree = kVhciFree, kUsed = kVhciUsed;

// busnum 1 and the default devnum 3 make devid 65539 (1 * 65536 + 3, or 0x10003), the number the
// attach lines and records below expect.
usbip::ImportedDevice device(std::uint32_t speed, std::uint32_t devnum = 3) {
    usbip::ImportedDevice d;
    d.busid = "1-2";
    d.busnum = 1;
    d.devnum = devnum;
    d.speed = speed;
    d.vendor = 0x1234;
    d.product = 0x5678;
    return d;
}

// One end of a socket pair stands in for the box connection.
struct Connection {
    // fds[0] goes to the host under test and fds[1] stays here to watch whether the host closes
    // its end.
    Connection() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
    ~Connection() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    // Call this once attach() has succeeded. The host then owns the descriptor, and without the -1
    // the destructor would close the same number a second time, which might by then belong to
    // another file.
    int release() {
        int fd = fds[0];
        fds[0] = -1;
        return fd;
    }
    // True when the host has closed its end.
    bool closed_by_host() const {
        char byte;
        // recv() gives 0 at the end of the stream and -1 while the other end is open with nothing
        // to read; MSG_DONTWAIT keeps it from blocking in that case.
        return recv(fds[1], &byte, 1, MSG_DONTWAIT) == 0;
    }
    int fds[2] = {-1, -1};
};

TEST(VhciStatusTest, ReadsEveryFieldAndSkipsLinesThatDoNotParse) {
    // The second and third lines are good. The others are the heading, an unknown hub name, a port
    // with a letter in it and a line that stops early; they are left out without failing the whole
    // text.
    auto ports = drivers::parse_vhci_status(
        "hub port sta spd dev      sockfd local_busid\n"
        "hs  0000 004 000 00000000 000000 0-0\n"
        "ss  0009 006 005 0002000a 000017 3-1\n"
        "xx  0001 004 000 00000000 000000 0-0\n"
        "hs  00z1 004 000 00000000 000000 0-0\n"
        "hs  0002 004\n");
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_FALSE(ports[0].super_speed);
    EXPECT_EQ(ports[0].state, 4);
    EXPECT_TRUE(ports[1].super_speed);
    EXPECT_EQ(ports[1].port, 9);
    EXPECT_EQ(ports[1].state, 6);
    EXPECT_EQ(ports[1].speed, 5u);
    // Read as hex, 0002000a is bus 2, device 10, while the port and descriptor fields are decimal:
    // 000017 is 17, not octal 15.
    EXPECT_EQ(ports[1].devid, 0x2000Au);
    EXPECT_EQ(ports[1].sockfd, 17);
}

TEST(KernelHostTest, AttachWritesPortSocketDevidAndSpeedAndDetachWritesThePort) {
    FakeVhciSysfs sysfs;
    drivers::KernelHost host(sysfs.root());
    Connection c;
    int fd = c.fds[0];
    int port = host.attach(fd, device(3));
    ASSERT_EQ(port, 0);
    c.release();
    EXPECT_EQ(sysfs.read("attach"), "0 " + std::to_string(fd) + " 65539 3");
    ASSERT_EQ(sysfs.take_attach(), 0);
    drivers::PortState s;
    ASSERT_TRUE(host.query(0, s));
    EXPECT_EQ(s.host, 1u);
    EXPECT_EQ(s.state, 2u);
    EXPECT_FALSE(host.gone(0));
    // Detach does three things here: it writes the port, forgets it so that query() fails, and
    // closes the socket, which the other end sees as the end of the stream.
    host.detach(0);
    EXPECT_EQ(sysfs.read("detach"), "0");
    EXPECT_FALSE(host.query(0, s));
    EXPECT_TRUE(c.closed_by_host());
}

struct PortChoice {
    const char* what;
    int controllers;
    std::uint32_t speed;
    std::vector<int> states;  // all ports in order; 8 per controller, 4 hs then 4 ss
    int port;                 // expected, or a negative errno
};

class KernelHostPortChoiceTest : public ::testing::TestWithParam<PortChoice> {};

TEST_P(KernelHostPortChoiceTest, TakesTheFirstFreePortOfTheRightKindOnAnyController) {
    const PortChoice& p = GetParam();
    FakeVhciSysfs sysfs(p.controllers);
    sysfs.set_states(p.states);
    drivers::KernelHost host(sysfs.root());
    Connection c;
    int port = host.attach(c.fds[0], device(p.speed));
    EXPECT_EQ(port, p.port) << p.what;
    // Ownership follows the result: with a port the host owns the descriptor and the test must let
    // go of it; with an error nothing was written and the descriptor is still the test's.
    if (port >= 0) {
        c.release();
        std::regex expected("^" + std::to_string(port) + " [0-9]+ 65539 " +
                            std::to_string(p.speed) + "$");
        EXPECT_TRUE(std::regex_match(sysfs.read("attach"), expected)) << sysfs.read("attach");
    } else {
        EXPECT_EQ(sysfs.read("attach"), "") << p.what;
        EXPECT_FALSE(c.closed_by_host()) << "a refused connection stays the caller's";
    }
}

const std::vector<int> kAllFree(8, kFree);
// The second list continues the numbering, so its first hs port is 8 and its first ss port is 12.
std::vector<int> two(std::vector<int> first, std::vector<int> second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Ports are tried in number order within the kind the speed needs: 5 takes ss, 1 to 3 take hs.
// States {6, 6, 4, ...} at speed 2 give port 2. Neither kind stands in for the other, so four used
// hs ports mean -ENOSPC even with four free ss ports, but a second controller is searched before
// giving up.
INSTANTIATE_TEST_SUITE_P(
    Ports, KernelHostPortChoiceTest,
    ::testing::Values(PortChoice{"low speed: hs", 1, 1, kAllFree, 0},
                      PortChoice{"full speed after two used", 1, 2, {6, 6, 4, 4, 4, 4, 4, 4}, 2},
                      PortChoice{"high speed", 1, 3, {6, 6, 6, 4, 4, 4, 4, 4}, 3},
                      PortChoice{"super speed: ss", 1, 5, kAllFree, 4},
                      PortChoice{"super speed after one used", 1, 5, {4, 4, 4, 4, 6, 4, 4, 4}, 5},
                      PortChoice{"hs full, ss free", 1, 3, {6, 6, 6, 6, 4, 4, 4, 4}, -ENOSPC},
                      PortChoice{"ss full, hs free", 1, 5, {4, 4, 4, 4, 6, 6, 6, 6}, -ENOSPC},
                      PortChoice{"all full", 1, 2, {6, 6, 6, 6, 6, 6, 6, 6}, -ENOSPC},
                      PortChoice{"first controller full: hs on the second", 2, 3,
                                 two({6, 6, 6, 6, 6, 6, 6, 6}, kAllFree), 8},
                      PortChoice{"first controller's ss full: ss on the second", 2, 5,
                                 two({4, 4, 4, 4, 6, 6, 6, 6}, kAllFree), 12},
                      PortChoice{"first controller's ss full, hs wanted: hs on the first", 2, 2,
                                 two({4, 6, 4, 4, 6, 6, 6, 6}, kAllFree), 0},
                      PortChoice{"second controller's last port", 2, 3,
                                 two({6, 6, 6, 6, 6, 6, 6, 6}, {6, 6, 6, 4, 4, 4, 4, 4}), 11},
                      PortChoice{"both controllers full", 2, 3,
                                 two({6, 6, 6, 6, 4, 4, 4, 4}, {6, 6, 6, 6, 4, 4, 4, 4}),
                                 -ENOSPC}));

// A kernel that refuses the attach of some ports with `error`.
class RefusingKernelHost : public drivers::KernelHost {
  public:
    RefusingKernelHost(const std::string& root, std::set<int> refused, int error,
                       const std::string& records = "")
        : KernelHost(root, records.empty() ? "" : "ude", records),
          refused_(std::move(refused)),
          error_(error) {}

  protected:
    // The attach text starts with the port, so atoi("0 7 65539 3") gives 0 and the set decides.
    // The error is returned as a positive errno, which attach() hands on negated; anything else
    // goes to the real write_file().
    int write_file(const char* name, const std::string& text) const override {
        if (std::string(name) == "attach" && refused_.count(std::atoi(text.c_str()))) return error_;
        return KernelHost::write_file(name, text);
    }

  private:
    std::set<int> refused_;
    int error_;
};

struct Refusal {
    const char* what;
    std::set<int> refused;
    int error;
    int port;  // expected, or a negative errno
};

class KernelHostRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(KernelHostRefusalTest, ARefusedAttachLeavesNothingHeldOrNoted) {
    const Refusal& k = GetParam();
    FakeVhciSysfs sysfs;
    TempDir dir;
    RefusingKernelHost host(sysfs.root(), k.refused, k.error, dir.path() + "/ports");
    Connection c;
    int port = host.attach(c.fds[0], device(3));
    EXPECT_EQ(port, k.port) << k.what;
    drivers::PortRecords records;
    ASSERT_EQ(records.open(dir.path() + "/ports"), 0);
    drivers::PortState s;
    if (port >= 0) {
        c.release();
        EXPECT_EQ(records.ports(), std::vector<int>{port}) << k.what;
        EXPECT_TRUE(host.query(port, s));
        return;
    }
    EXPECT_TRUE(records.ports().empty()) << k.what;
    for (int p = 0; p < 8; ++p) EXPECT_FALSE(host.query(p, s)) << k.what;
    EXPECT_FALSE(c.closed_by_host()) << "the connection stays the caller's to close";
}

// EBUSY means a port was lost to somebody else, so the next hs port is tried, here 1 after 0; with
// all four refused the result is -EBUSY, not -ENOSPC. EINVAL and EACCES end the attempt at once,
// though ports 1 to 3 are free.
INSTANTIATE_TEST_SUITE_P(
    Kernel, KernelHostRefusalTest,
    ::testing::Values(Refusal{"port taken meanwhile: the next one", {0}, EBUSY, 1},
                      Refusal{"all hs ports taken meanwhile", {0, 1, 2, 3}, EBUSY, -EBUSY},
                      Refusal{"invalid: no second try", {0}, EINVAL, -EINVAL},
                      Refusal{"permission", {0}, EACCES, -EACCES}));

TEST(KernelHostTest, APortItHandedOutIsNotHandedOutAgainBeforeTheStatusShowsIt) {
    FakeVhciSysfs sysfs;
    drivers::KernelHost host(sysfs.root());
    Connection a, b;
    ASSERT_EQ(host.attach(a.fds[0], device(2)), 0);
    a.release();
    // Nothing has taken the first attach line, so the status file still shows port 0 free; the
    // host has to pass over it from its own memory and give 1.
    ASSERT_EQ(host.attach(b.fds[0], device(2)), 1);
    b.release();
}

TEST(KernelHostTest, MissingControllerRefusesThePlugin) {
    TempDir empty;
    drivers::KernelHost host(empty.path());
    Connection c;
    // No status to read gives -ENXIO, which keeps a missing controller apart from a full one,
    // -ENOSPC.
    EXPECT_EQ(host.attach(c.fds[0], device(2)), -ENXIO);
    EXPECT_FALSE(c.closed_by_host());
}

// What the kernel does to an attached port, and what the host makes of it.
struct KernelChange {
    const char* what;
    int state;       // the port's state afterwards
    long sockfd;     // -1: the one the host wrote
    bool gone;       // what gone() says
    bool detach;     // whether detach() then writes the port
    bool no_status;  // the status file disappears (the module was unloaded)
};

class KernelHostGoneTest : public ::testing::TestWithParam<KernelChange> {};

TEST_P(KernelHostGoneTest, APortNoLongerOursIsGoneAndNotDetached) {
    const KernelChange& k = GetParam();
    FakeVhciSysfs sysfs;
    drivers::KernelHost host(sysfs.root());
    Connection c;
    const int fd = c.fds[0];
    ASSERT_EQ(host.attach(fd, device(3)), 0);
    c.release();
    ASSERT_EQ(sysfs.take_attach(), 0);
    // This call lets the host see the port as held. From then on a free port counts as gone at
    // once, without the grace a fresh attach gets.
    ASSERT_FALSE(host.gone(0));
    sysfs.set_port(0, k.state, k.sockfd < 0 ? fd : k.sockfd, 65539);
    if (k.no_status) std::filesystem::remove(sysfs.dir() + "/status");
    EXPECT_EQ(host.gone(0), k.gone) << k.what;
    // Called for gone ports too: the host's socket is closed in every case, but the port is
    // written only while it is still the host's, or the new holder would lose its device.
    host.detach(0);
    EXPECT_EQ(sysfs.read("detach"), k.detach ? "0" : "") << k.what;
    EXPECT_TRUE(c.closed_by_host()) << k.what;
}

// The state alone does not decide: 5 and 7 with the host's own descriptor are still its port,
// while 6 with descriptor 1234 is somebody else's.
INSTANTIATE_TEST_SUITE_P(
    Kernel, KernelHostGoneTest,
    ::testing::Values(KernelChange{"still ours", kUsed, -1, false, true, false},
                      KernelChange{"freed by the kernel", kFree, 0, true, false, false},
                      KernelChange{"freed and taken by another descriptor", kUsed, 1234, true,
                                   false, false},
                      KernelChange{"not yet enumerated", 5, -1, false, true, false},
                      KernelChange{"in error, still ours until freed", 7, -1, false, true, false},
                      KernelChange{"module unloaded", kUsed, -1, true, false, true}));

TEST(KernelHostTest, AFreshAttachTheStatusDoesNotShowYetIsGivenTimeBeforeItCountsAsGone) {
    FakeVhciSysfs sysfs;
    drivers::KernelHost host(sysfs.root());
    Connection c;
    ASSERT_EQ(host.attach(c.fds[0], device(3)), 0);
    c.release();
    EXPECT_FALSE(host.gone(0));
    std::this_thread::sleep_for(drivers::KernelHost::kAttachGrace + std::chrono::milliseconds(50));
    EXPECT_TRUE(host.gone(0));
}

// The sockfd is what a restarted host compares with the status file, so tests choose it equal to
// or different from the port's. An owner_port of -1 is the default for records whose test does not
// need the driver's own number.
drivers::PortRecord record(const std::string& owner, int port, long sockfd, int owner_port = -1) {
    drivers::PortRecord r;
    r.owner = owner;
    r.port = port;
    r.sockfd = sockfd;
    r.devid = 0x10003;
    r.speed = 3;
    r.vendor = 0x1234;
    r.product = 0x5678;
    r.busid = "1-2";
    r.owner_port = owner_port;
    r.host = "10.0.0.2\nowner=x";  // texts cannot break the record's lines
    r.service = "3240";
    return r;
}

TEST(PortRecordsTest, ARecordReadsBackAsWrittenAndOddFilesAreIgnored) {
    TempDir dir;
    drivers::PortRecords records;
    ASSERT_EQ(records.open(dir.path() + "/ports"), 0);
    drivers::PortRecord r = record("ude", 12, 7, 3);
    ASSERT_EQ(records.write(r), 0);
    drivers::PortRecord back;
    ASSERT_TRUE(records.read(12, back));
    EXPECT_EQ(drivers::format_port_record(back), drivers::format_port_record(r));
    EXPECT_EQ(back.host, r.host);
    // A record of port 12 is written as port-12, so port-012 is ignored and 12 is listed once. The
    // link port-13 is listed by its name, but read() refuses it.
    std::ofstream(dir.path() + "/ports/port-012") << "x";
    std::ofstream(dir.path() + "/ports/notes") << "x";
    std::filesystem::create_symlink("/etc/passwd", dir.path() + "/ports/port-13");
    std::vector<int> listed = records.ports();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, std::vector<int>({12, 13}));
    EXPECT_FALSE(records.read(13, back)) << "a link is not followed";
    std::ofstream(dir.path() + "/ports/port-14") << std::string(9000, 'a');
    EXPECT_FALSE(records.read(14, back)) << "an oversized record is refused";
    // open() made this folder itself, with full rights for the owner and none for anybody else.
    EXPECT_EQ(
        std::filesystem::status(dir.path() + "/ports").permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_all);
}

// Who attached a device is kept; a record from before it was kept names root, so that
// only root may detach that device.
TEST(PortRecordsTest, TheRequesterIsKeptAndAnOlderRecordNamesRoot) {
    drivers::PortRecord r = record("ude", 3, 7);
    r.attached_by = 1000;
    drivers::PortRecord back;
    ASSERT_TRUE(drivers::parse_port_record(drivers::format_port_record(r), back));
    EXPECT_EQ(back.attached_by, 1000u);
    std::string older = drivers::format_port_record(r);
    // erase() without a length cuts to the end of the text, so the requester's line and whatever
    // follows it are gone, as in an older record.
    older.erase(older.find("attached_by="));
    ASSERT_TRUE(drivers::parse_port_record(older, back));
    EXPECT_EQ(back.attached_by, 0u);
    // A negative id refuses the whole record instead of being wrapped into a large user number.
    EXPECT_FALSE(drivers::parse_port_record(older + "attached_by=-1\n", back));
}

TEST(PortRecordsTest, AFolderThatIsALinkIsRefused) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() + "/real");
    std::filesystem::create_directory_symlink(dir.path() + "/real", dir.path() + "/ports");
    drivers::PortRecords records;
    // The target is a proper folder, so the refusal comes from the link itself. open() returns a
    // positive errno, and 0 for success.
    EXPECT_EQ(records.open(dir.path() + "/ports"), EPERM);
}

// A kernel host that keeps its port records in a folder of its own.
class KernelHostRecordsTest : public ::testing::Test {
  protected:
    // Records written as another daemon (or one that died) would have left them.
    void write_records(const std::vector<drivers::PortRecord>& written) {
        // This local object hides the fixture's `records`, which stays unopened until a test opens
        // it.
        drivers::PortRecords records;
        ASSERT_EQ(records.open(records_dir), 0);
        for (const drivers::PortRecord& r : written) ASSERT_EQ(records.write(r), 0);
    }
    // Attaches a device of `speed` to `host` on `c`'s end, which the host then owns, and
    // lets the kernel show the attach: the port.
    int attach_shown(drivers::KernelHost& host, Connection& c, std::uint32_t speed) {
        const int port = host.attach(c.fds[0], device(speed));
        if (port >= 0) {
            c.release();
            // Without this the status file would show the port free and gone() would be judging a
            // fresh attach.
            sysfs.take_attach();
        }
        return port;
    }

    FakeVhciSysfs sysfs;
    TempDir dir;
    // Built from dir, so it has to stay declared after it: members are initialised in order of
    // declaration.
    const std::string records_dir = dir.path() + "/ports";
    drivers::PortRecords records;  // the folder as the test reads it, once opened
};

TEST_F(KernelHostRecordsTest,
       AfterARestartItsOwnPortsTheKernelStillHoldsAreTakenBackAndOthersDropped) {
    // The numbers are port, descriptor and, for the first, the driver's own port, which differs
    // from the kernel's (2 against 0) so that a mix-up would show.
    write_records({
        record("ude", 0, 7, 2),  // still held with its descriptor
        record("ude", 1, 8),     // freed by the kernel
        record("ude", 2, 9),     // freed, then taken by somebody else
        record("vbus", 3, 10),   // the other daemon's, still held
        record("vbus", 5, 11),   // the other daemon's, freed
    });
    // Port 0 matches its record's 7 and port 3 its 10, port 2 shows 4242 where the record says 9,
    // and ports 1 and 5 are left free.
    sysfs.set_port(0, kUsed, 7, 0x10003);
    sysfs.set_port(2, kUsed, 4242, 0x10003);
    sysfs.set_port(3, kUsed, 10, 0x10003);
    drivers::KernelHost host(sysfs.root(), "ude", records_dir);
    std::vector<drivers::RecoveredDevice> back = host.recovered();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].id, 0);
    EXPECT_EQ(back[0].owner_port, 2);
    EXPECT_EQ(back[0].host, "10.0.0.2\nowner=x");
    EXPECT_EQ(back[0].service, "3240");
    EXPECT_EQ(back[0].device.busid, "1-2");
    EXPECT_EQ(back[0].device.devid(), 0x10003u);
    EXPECT_EQ(back[0].device.speed, 3u);
    EXPECT_EQ(back[0].device.vendor, 0x1234);
    EXPECT_EQ(back[0].device.product, 0x5678);
    EXPECT_TRUE(host.recovered().empty()) << "handed over once";

    ASSERT_EQ(records.open(records_dir), 0);
    std::vector<int> left = records.ports();
    std::sort(left.begin(), left.end());
    // Port 5's record is dropped although it is the other daemon's, since the kernel holds nothing
    // there; port 3's is kept.
    EXPECT_EQ(left, std::vector<int>({0, 3}));

    // The port it took back is its own: not gone, and detach writes it.
    EXPECT_FALSE(host.gone(0));
    drivers::PortState s;
    ASSERT_TRUE(host.query(0, s));
    EXPECT_EQ(s.state, 2u);
    host.detach(0);
    EXPECT_EQ(sysfs.read("detach"), "0");
    drivers::PortRecord gone;
    EXPECT_FALSE(records.read(0, gone));
    EXPECT_TRUE(records.read(3, gone)) << "the other daemon's record is its own affair";
}

TEST_F(KernelHostRecordsTest, ARecoveredPortNoDriverTookIsForgottenOnceTheKernelFreesIt) {
    // A descriptor number far above those a test process normally gets, so the comparison at the
    // end can tell the new record from this one.
    write_records({record("vbus", 0, 100000)});
    sysfs.set_port(0, kUsed, 100000, 0x10003);
    // The older driver cannot take a port back: its tool's handle went with the crash.
    drivers::KernelHost host(sysfs.root(), "vbus", records_dir);
    sysfs.set_port(0, kFree, 0);
    Connection c;
    const int fd = c.fds[0];
    ASSERT_EQ(host.attach(fd, device(3)), 0);
    c.release();
    // The old recovery is dropped with the attach; kept, it would describe the new attachment as a
    // device from before.
    EXPECT_TRUE(host.recovered().empty());
    ASSERT_EQ(records.open(records_dir), 0);
    drivers::PortRecord r;
    ASSERT_TRUE(records.read(0, r));
    EXPECT_EQ(r.sockfd, fd) << "the new attachment's record";
}

TEST_F(KernelHostRecordsTest, AttachAndDescribeKeepARecordThatDetachRemoves) {
    drivers::KernelHost host(sysfs.root(), "ude", records_dir);
    Connection c;
    const int fd = c.fds[0];
    ASSERT_EQ(attach_shown(host, c, 5), 4);
    // attach() knows the device and the descriptor; describe() adds what the driver has to tell
    // it: its own port 1 for the kernel's port 4, the box's address and service, and the
    // requester.
    host.describe(4, 1, "192.0.2.7", "3240", 1000);
    ASSERT_EQ(records.open(records_dir), 0);
    drivers::PortRecord r;
    ASSERT_TRUE(records.read(4, r));
    EXPECT_EQ(r.owner, "ude");
    EXPECT_EQ(r.sockfd, fd);
    EXPECT_EQ(r.owner_port, 1);
    EXPECT_EQ(r.host, "192.0.2.7");
    EXPECT_EQ(r.busid, "1-2");
    EXPECT_EQ(r.speed, 5u);
    EXPECT_EQ(r.attached_by, 1000u);
    host.detach(4);
    EXPECT_FALSE(records.read(4, r));
}

TEST_F(KernelHostRecordsTest, AGonePortsRecordIsLeftToWhoeverTookThePort) {
    drivers::KernelHost host(sysfs.root(), "ude", records_dir);
    Connection c;
    ASSERT_EQ(attach_shown(host, c, 3), 0);
    ASSERT_FALSE(host.gone(0));
    // The kernel let it go and the other daemon attached there.
    sysfs.set_port(0, kUsed, 555, 0x20002);
    // Replaces the record this host wrote for port 0, as both daemons share one folder with one
    // file per port.
    write_records({record("vbus", 0, 555)});
    ASSERT_TRUE(host.gone(0));
    ASSERT_EQ(records.open(records_dir), 0);
    // The host gives up the port but neither detaches it nor deletes the record, which now names
    // the other owner.
    host.detach(0);
    EXPECT_EQ(sysfs.read("detach"), "");
    drivers::PortRecord r;
    ASSERT_TRUE(records.read(0, r));
    EXPECT_EQ(r.owner, "vbus");
}

// Descriptor numbers are small and both daemons hand out the same ones: the record, not
// the number, says whose a port is.
TEST_F(KernelHostRecordsTest, APortTheOtherDaemonTookWithTheSameNumberIsNeitherKeptNorDetached) {
    drivers::KernelHost host(sysfs.root(), "ude", records_dir);
    Connection c;
    const int fd = c.fds[0];
    ASSERT_EQ(attach_shown(host, c, 3), 0);
    ASSERT_FALSE(host.gone(0));
    // The kernel let ours go; the other daemon took the port with the very same number.
    sysfs.set_port(0, kUsed, fd, 0x10003);
    // Status and descriptor are now exactly what this host expects, so the owner in the record is
    // the one thing that tells the two apart.
    write_records({record("vbus", 0, fd)});
    drivers::PortState s;
    // query() still answers because the host has not been told to detach, but the state is 4 and
    // not the 2 of a port of its own.
    ASSERT_TRUE(host.query(0, s));
    EXPECT_EQ(s.state, 4u) << "not shown as ours";
    EXPECT_TRUE(host.gone(0));
    host.detach(0);
    EXPECT_EQ(sysfs.read("detach"), "") << "the other daemon's device stays";
    ASSERT_EQ(records.open(records_dir), 0);
    drivers::PortRecord r;
    ASSERT_TRUE(records.read(0, r));
    EXPECT_EQ(r.owner, "vbus");

    // Nor does a restart take it back.
    drivers::KernelHost again(sysfs.root(), "ude", records_dir);
    EXPECT_TRUE(again.recovered().empty());
}

// Hosts, services and bus ids come from clients and boxes: none of them can end the
// daemon's log line early or forge one of its own.
TEST(DaemonLog, ControlBytesOfOutsideTextAreEscaped) {
    struct Case {
        std::string text;
        std::string logged;
    };
    // Each control byte becomes \x and two hex digits, so a line break turns into \x0a and 0x7f
    // into \x7f, while the UTF-8 bytes above that pass unchanged. The length 8 counts a, \r, \x1b,
    // [, 2, J, b and \x7f.
    const std::vector<Case> cases{
        {"192.0.2.7", "192.0.2.7"},
        {"box\ntalverinoksum-ude: info: forged", "box\\x0atalverinoksum-ude: info: forged"},
        {std::string("a\r\x1b[2Jb\x7f", 8), "a\\x0d\\x1b[2Jb\\x7f"},
        {"\xe7\xbd\x91\xe5\x85\xb3", "\xe7\xbd\x91\xe5\x85\xb3"},  // UTF-8 stays
    };
    for (const Case& c : cases) EXPECT_EQ(drivers::escape_log_text(c.text), c.logged) << c.text;

    TempDir dir;
    const std::string path = dir.path() + "/stderr";
    const int saved = dup(STDERR_FILENO);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    // Flushed before each switch so that text buffered for one target does not land in the other.
    fflush(stderr);
    dup2(file, STDERR_FILENO);
    drivers::log_line(drivers::LogLevel::Error, "import of %s failed", "1-1\nfake: error: x");
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
    EXPECT_NE(all.find("import of 1-1\\x0afake: error: x failed\n"), std::string::npos) << all;
}

TEST(KernelHostTest, WithoutTheModuleTheKernelHostIsNotMadeAndSaysWhy) {
    TempDir empty;
    // An empty kind asks for the kernel host too, so both give the same refusal and neither
    // quietly turns into the emulated host.
    for (const char* kind : {"kernel", ""}) {
        drivers::HostOptions options;
        options.kind = kind;
        options.sysfs_root = empty.path();
        std::string error;
        EXPECT_EQ(drivers::make_host(options, error), nullptr);
        EXPECT_EQ(error, "the kernel module vhci-hcd is not loaded: modprobe vhci-hcd");
    }
    drivers::HostOptions emulated;
    emulated.kind = "emulated";
    emulated.sysfs_root = empty.path();
    std::string error;
    auto host = drivers::make_host(emulated, error);
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host->name(), "emulated");
}

}  // namespace
}  // namespace talv_test
