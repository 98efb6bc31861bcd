// The older driver daemon through device I/O: port status, plug-in and unplug, handles
// that close, malformed requests, and the URB traffic of a plugged device carried by the
// test between the handle and the box simulator as the tool's forwarding loop does.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "drivers/host/box_import.h"
#include "platform/byte_order.h"
#include "tests/support/box_sim_process.h"
#include "tests/support/driver_test_support.h"

namespace talv_test {
namespace {

using devio::Device;

// The daemon is started under this class and interface_path() looks it up by the same string, so a
// mismatch between the two would leave every test without a path to open.
constexpr char kVbusClass[] = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";
// The malformed-request suite sends 0x2A4008, which lies between kUnplug and kStatus, as its
// unknown code, so no request added here may take that value.
constexpr std::uint32_t kPlugin = 0x2A4000, kUnplug = 0x2A4004, kStatus = 0x2A400C;
constexpr std::uint32_t kQuery = 0x2A6400, kWorkload = 0x2A6404;
constexpr std::uint32_t kDescribe = 0x2A6408, kPortInfo = 0x2A640C;

// Builds the 16-byte plug-in request. Only the device id, speed and port vary; the traffic fixture
// overwrites bytes 4 to 7 with the ids of the device it really imported.
std::vector<std::uint8_t> plugin_record(int port, std::uint32_t devid = 0x00010003,
                                        std::uint8_t speed = 3) {
    std::vector<std::uint8_t> r(16, 0);
    put32(r, 0, devid);
    r[4] = 0x81, r[5] = 0x07;  // vendor 0x0781
    r[6] = 0x67, r[7] = 0x55;  // product 0x5567
    r[10] = speed;
    r[11] = 1;
    r[12] = 8, r[13] = 6, r[14] = 0x50;
    // The port is cut to one byte. The out-of-range values 128 and 200 still reach the daemon as
    // themselves, but 256 would arrive as 0.
    r[15] = static_cast<std::uint8_t>(port);
    return r;
}

std::vector<std::uint8_t> le32(std::uint32_t v) {
    std::vector<std::uint8_t> r(4);
    put32(r, 0, v);
    return r;
}

// `out` works both ways: its size on entry is the reply capacity offered to the daemon, and on
// return it holds just the bytes that came back. Without it the request offers no room for a
// reply.
bool request(Device& d, std::uint32_t code, const std::vector<std::uint8_t>& in,
             std::vector<std::uint8_t>* out = nullptr) {
    std::vector<std::uint8_t> buffer(out ? out->size() : 0);
    std::size_t returned = 0;
    bool ok = d.control(code, in, buffer, returned);
    if (out) {
        // Trimming to the returned count lets callers check the reply length by size(). A vector
        // used for a second request offers only what the first one returned.
        buffer.resize(returned);
        *out = buffer;
    }
    return ok;
}

class VbusDriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(driver_dir().empty()) << "TALV_DRIVER_DIR not set";
        ASSERT_TRUE(daemon_.start(driver_dir() + "/vhci/usbip_vbus_driver", {"--host=emulated"},
                                  kVbusClass));
        // Looked up only after the daemon has started, since the path belongs to the interface the
        // daemon registers.
        path_ = interface_path(kVbusClass);
    }

    Device open() {
        int error = 0;
        Device d = Device::open(path_, error);
        // EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns a Device. After a failure the caller still gets the invalid
        // handle.
        EXPECT_TRUE(d.valid()) << error;
        return d;
    }

    // Asks by path and not through a test's own Device, so it works whichever handles are open.
    // Byte n of the reply stands for port n; callers check the size before indexing where a failed
    // request could leave it short.
    std::vector<std::uint8_t> status() { return control(path_, kStatus, {}, 128).out; }

    // Declared before daemon_, so it is constructed first and is still there when daemon_ is
    // destroyed.
    DevioRegistry registry_;
    DriverProcess daemon_;
    std::string path_;
};

TEST_F(VbusDriverTest, PortStatusShowsPluggedPortsAndUnplugFreesThem) {
    Device d = open();
    std::vector<std::uint8_t> s = status();
    ASSERT_EQ(s.size(), 128u);
    EXPECT_EQ(std::count(s.begin(), s.end(), 0), 128);
    for (int port : {1, 2, 3}) ASSERT_TRUE(request(d, kPlugin, plugin_record(port)));
    s = status();
    // Ports count from 1, so entry 0 stays zero even with ports in use. Searches for a free port
    // therefore start at the second byte.
    EXPECT_EQ(s[0], 0);
    EXPECT_NE(s[1], 0);
    EXPECT_NE(s[2], 0);
    EXPECT_NE(s[3], 0);
    // The tool takes the lowest free port: 4.
    EXPECT_EQ(std::find(s.begin() + 1, s.end(), 0) - s.begin(), 4);
    ASSERT_TRUE(request(d, kUnplug, le32(2)));
    s = status();
    EXPECT_EQ(s[2], 0);
    EXPECT_NE(s[3], 0);
    EXPECT_FALSE(request(d, kUnplug, le32(2)));  // already free
}

TEST_F(VbusDriverTest, AllPortsUsedAndPortsOutsideTheRangeRefused) {
    Device d = open();
    // Fills the whole range, 1 to 127. The refusals below then cover a taken port and the values
    // just outside each end, 0 and 128.
    for (int port = 1; port <= 127; ++port) ASSERT_TRUE(request(d, kPlugin, plugin_record(port)));
    std::vector<std::uint8_t> s = status();
    ASSERT_EQ(s.size(), 128u);
    EXPECT_EQ(std::count(s.begin() + 1, s.end(), 0), 0);
    EXPECT_FALSE(request(d, kPlugin, plugin_record(5)));  // taken
    EXPECT_FALSE(request(d, kPlugin, plugin_record(0)));
    EXPECT_FALSE(request(d, kPlugin, plugin_record(128)));
}

TEST_F(VbusDriverTest, ClosingAHandleEndsOnlyItsAttachments) {
    Device keeper = open();
    ASSERT_TRUE(request(keeper, kPlugin, plugin_record(7)));
    {
        // The inner scope closes this handle while `keeper` stays open, so ports 5 and 6 should go
        // and port 7 should remain.
        Device other = open();
        ASSERT_TRUE(request(other, kPlugin, plugin_record(5)));
        ASSERT_TRUE(request(other, kPlugin, plugin_record(6)));
        EXPECT_NE(status()[5], 0);
    }
    std::vector<std::uint8_t> s = status();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The daemon may notice the close a little later than the test does, so the ports are polled.
    // The two-second limit turns a port that never frees into a failed check, not a hang.
    while ((s[5] != 0 || s[6] != 0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s = status();
    }
    EXPECT_EQ(s[5], 0);
    EXPECT_EQ(s[6], 0);
    EXPECT_NE(s[7], 0);
}

TEST_F(VbusDriverTest, UnplugFromAnotherHandleIsAccepted) {
    Device owner = open();
    ASSERT_TRUE(request(owner, kPlugin, plugin_record(9)));
    EXPECT_TRUE(control(path_, kUnplug, le32(9), 0).ok);
    EXPECT_EQ(status()[9], 0);
}

// A member of the group cannot unplug a port another uid plugged in (without polkit,
// detaching another's device is root's alone); root can.
TEST(VbusOwnership, AnotherUidsUnplugIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const group* g = ::getgrgid(65534);
    if (g == nullptr) GTEST_SKIP() << "no group of gid 65534";
    ::setenv("TALV_DEVIO_GROUP", g->gr_name, 1);
    // Constructed after the group variable is set and before the daemon starts, so both come up
    // with that setting in the environment.
    DevioRegistry registry;
    ::chmod(registry.path().c_str(), 0755);
    DriverProcess daemon;
    ASSERT_TRUE(
        daemon.start(driver_dir() + "/vhci/usbip_vbus_driver", {"--host=emulated"}, kVbusClass));
    const std::string path = interface_path(kVbusClass);
    int error = 0;
    Device owner = Device::open(path, error);
    ASSERT_TRUE(owner.valid()) << error;
    ASSERT_TRUE(request(owner, kPlugin, plugin_record(9)));
    // The unplug under another uid runs in a child, because dropping root cannot be undone in the
    // test process. The parent keeps the owner's handle open, so the port does not end with the
    // child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order matters: once setuid() has given up root, the process could no longer change
        // its groups or gid. The child is left with gid 65534 as its only group.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65533) != 0)
            _exit(100);
        const ControlResult r = control(path, kUnplug, le32(9), 0);
        // The exit status carries the result to the parent: 101 if the unplug was accepted,
        // otherwise its error number, expected to be EACCES. _exit() skips the destructors of the
        // registry and daemon objects copied by fork().
        _exit(r.ok ? 101 : r.error);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::unsetenv("TALV_DEVIO_GROUP");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EACCES);
    // at() throws if the status request failed and returned nothing, where plain indexing would
    // read past the end.
    EXPECT_NE(control(path, kStatus, {}, 128).out.at(9), 0) << "the port stays";
    EXPECT_TRUE(control(path, kUnplug, le32(9), 0).ok) << "root unplugs it";
}

// However its port goes, the owner's outstanding read ends, so its forwarding loop never
// waits on a device that is gone.
TEST_F(VbusDriverTest, AnUnplugEndsTheOwnersOutstandingRead) {
    Device owner = open();
    ASSERT_TRUE(request(owner, kPlugin, plugin_record(9)));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(control(path_, kUnplug, le32(9), 0).ok);
    // The host's requests from before the unplug may still come; then the read ends.
    std::vector<std::uint8_t> buffer(1000000);
    int error = 0;
    // Each request the host had already queued completes one read and leaves `error` at 0, so the
    // loop goes on until a read fails. The bound of 64 stops a daemon that keeps delivering
    // requests from holding the test.
    for (int reads = 0; reads < 64 && error == 0; ++reads) {
        // A manual-reset event stays signalled once set, so each read gets a fresh one and cannot
        // be taken as done because of the read before it.
        devio::Event done(devio::Event::Reset::Manual);
        devio::Overlapped read;
        read.event = &done;
        ASSERT_TRUE(owner.read_async(buffer, read));
        ASSERT_TRUE(done.wait(2000)) << "the owner's read ends";
        std::size_t bytes = 0;
        if (!owner.get_result(read, bytes, false)) error = devio::last_error();
    }
    EXPECT_EQ(error, ENODEV);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
}

TEST_F(VbusDriverTest, InterruptWithdrawsTheInterfaceAndEndsCleanly) {
    Device d = open();
    ASSERT_TRUE(request(d, kPlugin, plugin_record(1)));
    // The handle is still open and port 1 still plugged in when the signal arrives, so this covers
    // an exit with work in hand. The returned value is a wait status, hence the WIFEXITED and
    // WEXITSTATUS checks.
    int status = daemon_.terminate(SIGINT);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(interface_path(kVbusClass), "");
}

// One refused request. `name` becomes the test's suffix, so it must be unique and use only
// letters, digits and underscores; `out_size` is the reply room offered.
struct Malformed {
    const char* name;
    std::uint32_t code;
    std::vector<std::uint8_t> in;
    std::size_t out_size;
};

class VbusMalformedTest : public VbusDriverTest, public ::testing::WithParamInterface<Malformed> {};

TEST_P(VbusMalformedTest, IsRefusedAndTheDaemonGoesOn) {
    Device d = open();
    // Port 3 is the witness: it must still be in use after the bad request, which shows that the
    // daemon is alive and changed nothing.
    ASSERT_TRUE(request(d, kPlugin, plugin_record(3)));
    ControlResult r = control(path_, GetParam().code, GetParam().in, GetParam().out_size);
    EXPECT_FALSE(r.ok);
    std::vector<std::uint8_t> s = status();
    ASSERT_EQ(s.size(), 128u);
    // Two cases aim at this port. unplug_short sends the bytes 3, 0, 0, which would name port 3 if
    // padded to four, and 0x103 would become 3 if cut to its low byte.
    EXPECT_NE(s[3], 0);
}

// The lengths sit right at the limits: 15 and 17 bytes around the 16-byte plug-in record, and room
// for 127 bytes where status returns 128.
INSTANTIATE_TEST_SUITE_P(
    Requests, VbusMalformedTest,
    ::testing::Values(Malformed{"plugin_short", kPlugin, std::vector<std::uint8_t>(15, 1), 0},
                      Malformed{"plugin_long", kPlugin, std::vector<std::uint8_t>(17, 1), 0},
                      Malformed{"plugin_port_zero", kPlugin, plugin_record(0), 0},
                      Malformed{"plugin_port_200", kPlugin, plugin_record(200), 0},
                      Malformed{"unplug_short", kUnplug, {3, 0, 0}, 0},
                      Malformed{"unplug_port_zero", kUnplug, le32(0), 0},
                      Malformed{"unplug_port_past_127", kUnplug, le32(0x103), 0},
                      Malformed{"status_with_input", kStatus, le32(0), 128},
                      Malformed{"status_small_buffer", kStatus, {}, 127},
                      Malformed{"unknown_code", 0x2A4008, {}, 128},
                      Malformed{"query_long", kQuery, std::vector<std::uint8_t>(8, 0), 64},
                      Malformed{"workload_short", kWorkload, le32(24), 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VbusDriverTest, WritesThatAnswerNoRequestAreRefusedAndEndTheHandlesPorts) {
    std::vector<std::uint8_t> unknown(48, 0);
    unknown[0] = 3;  // RET_SUBMIT, host order
    // The sequence number. The handle has not read a single request before this write, so there is
    // none it could answer.
    unknown[4] = 0x77;
    const struct {
        const char* what;
        int port;
        std::vector<std::uint8_t> write;
    } cases[] = {{"shorter than a header", 3, std::vector<std::uint8_t>(10, 0)},
                 {"answers no request", 4, unknown}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Stays open until the end of the iteration, so the port found free below was freed by the
        // refused write and not by the handle closing.
        Device d = open();
        ASSERT_TRUE(request(d, kPlugin, plugin_record(c.port)));
        devio::Event done(devio::Event::Reset::Manual);
        devio::Overlapped write, read;
        read.event = &done;
        std::size_t bytes = 0;
        // The write is accepted here even though its content is bad; the verdict is collected from
        // the read that follows, which is why only that read has an event.
        ASSERT_TRUE(d.write_async(c.write, write));
        // The refusal reaches the handle's next read.
        std::vector<std::uint8_t> buffer(64);
        ASSERT_TRUE(d.read_async(buffer, read));
        ASSERT_TRUE(done.wait(5000));
        EXPECT_FALSE(d.get_result(read, bytes, false));
        EXPECT_EQ(devio::last_error(), EINVAL);
        // The handle carries nothing more, so its host must not wait for it.
        EXPECT_EQ(status()[c.port], 0) << "the port is unplugged";
    }
}

// Layout: size word, port, 32 bytes of bus id from offset 8, 256 bytes of host from offset 40, 296
// in all. The copies are not bounded, so callers must keep both texts within their fields. A bus
// id of exactly 32 characters leaves no terminating zero.
std::vector<std::uint8_t> describe_record(int port, const std::string& busid,
                                          const std::string& host) {
    std::vector<std::uint8_t> r(296, 0);
    put32(r, 0, 296);
    put32(r, 4, static_cast<std::uint32_t>(port));
    std::copy(busid.begin(), busid.end(), r.begin() + 8);
    std::copy(host.begin(), host.end(), r.begin() + 40);
    return r;
}

// Reads a fixed-size, zero-padded field and cuts it at the first zero byte. With no zero in it,
// find() gives npos and the whole field is returned. The field must lie inside `r`.
std::string text_at(const std::vector<std::uint8_t>& r, std::size_t at, std::size_t size) {
    std::string text(r.begin() + static_cast<long>(at), r.begin() + static_cast<long>(at + size));
    return text.substr(0, text.find('\0'));
}

TEST_F(VbusDriverTest, AnyHandleReadsWhatAPortHolds) {
    Device owner = open();
    // Device id and speed differ from the helper's defaults, so the values read back below can
    // only come from this record.
    ASSERT_TRUE(request(owner, kPlugin, plugin_record(12, 0x00020005, 5)));
    ASSERT_TRUE(request(owner, kDescribe, describe_record(12, "3-1.4", "box.example")));
    Device other = open();
    EXPECT_FALSE(request(other, kDescribe, describe_record(12, "9-9", "elsewhere")))
        << "only the handle that plugged it in describes it";
    EXPECT_EQ(devio::last_error(), EPERM);

    // 308 bytes is the fixed fields up to offset 20, then 32 of bus id and 256 of host.
    std::vector<std::uint8_t> info(308);
    ASSERT_TRUE(request(other, kPortInfo, le32(12), &info));
    ASSERT_EQ(info.size(), 308u);
    EXPECT_EQ(get32(info, 0), 308u);
    EXPECT_EQ(get32(info, 4), 12u);
    EXPECT_EQ(get32(info, 8), 0x00020005u);
    // Low byte first: 0x81 | 0x07 << 8 gives 0x0781, as the shift binds tighter than the or.
    EXPECT_EQ(info[12] | info[13] << 8, 0x0781);
    EXPECT_EQ(info[14] | info[15] << 8, 0x5567);
    EXPECT_EQ(info[18], 5);
    // Also shows that the refused description from the other handle did not replace the owner's
    // text.
    EXPECT_EQ(text_at(info, 20, 32), "3-1.4");
    EXPECT_EQ(text_at(info, 52, 256), "box.example");

    ASSERT_TRUE(request(owner, kUnplug, le32(12)));
    // Asking about a free port succeeds; the zero port word in the reply is what tells it from a
    // used one.
    ASSERT_TRUE(request(other, kPortInfo, le32(12), &info));
    EXPECT_EQ(get32(info, 4), 0u) << "a free port holds nothing";
    EXPECT_EQ(text_at(info, 20, 32), "");
    // Bad records: wrong size word, a text without its end, a free port.
    std::vector<std::uint8_t> bad = describe_record(12, "1-1", "h");
    put32(bad, 0, 300);
    const std::vector<std::uint8_t> unterminated = describe_record(13, std::string(32, 'x'), "h");
    // Port 13 is plugged in first, so the unterminated text is not refused merely for naming a
    // free port. Port 14, used last, never is.
    ASSERT_TRUE(request(owner, kPlugin, plugin_record(13)));
    EXPECT_FALSE(request(owner, kDescribe, bad));
    EXPECT_FALSE(request(owner, kDescribe, unterminated));
    EXPECT_FALSE(request(owner, kDescribe, describe_record(14, "1-1", "h")));
}

// Carries one plugged port's URBs between its handle and the box, one at a time, the
// way the tool's forwarding loop does: requests leave unchanged, replies go back to the
// handle in host byte order. Every request's sequence number goes into `seen`.
class Forwarder {
  public:
    Forwarder(Device& device, int sock, std::multiset<std::uint32_t>& seen, std::mutex& lock)
        : device_(device), sock_(sock), seen_(seen), lock_(lock) {
        // Started in the constructor body, when all members are initialised. The device, the set
        // and the mutex are held by reference and must outlive this object.
        thread_ = std::thread([this] { run(); });
    }
    // run() looks at stop_ at least every 50 ms while it waits for a request. If a URB is under
    // way, the join also waits for its exchange with the box to finish.
    ~Forwarder() {
        stop_ = true;
        thread_.join();
    }
    bool failed() const { return failed_; }

  private:
    void run() {
        std::vector<std::uint8_t> buffer(1000000);
        devio::Event done(devio::Event::Reset::Manual);
        while (!stop_) {
            devio::Overlapped ov;
            ov.event = &done;
            if (!device_.read_async(buffer, ov)) return fail();
            while (!stop_ && !done.wait(50)) {
            }
            std::size_t bytes = 0;
            if (stop_) {
                // Cancelling alone is not enough: the waiting get_result() makes sure the read is
                // over before `buffer` and `ov`, which it refers to, go out of scope.
                device_.cancel();
                device_.get_result(ov, bytes, true);
                return;
            }
            // A request shorter than the 48-byte header could not be parsed by forward(), which
            // reads its fields without checking the size.
            if (!device_.get_result(ov, bytes, false) || bytes < 48) return fail();
            if (!forward(buffer.data(), bytes)) return fail();
        }
    }

    // Sends one request to the box and blocks until its reply has been written to the handle, so
    // at most one URB per port is in flight. Returning false ends the loop for good.
    bool forward(const std::uint8_t* request, std::size_t size) {
        using namespace platform;
        std::uint32_t seqnum = load_be32(request + 4);
        bool in = load_be32(request + 12) == 1;
        {
            std::lock_guard<std::mutex> guard(lock_);
            seen_.insert(seqnum);
        }
        // MSG_NOSIGNAL turns a connection closed by the box into a failed send; otherwise SIGPIPE
        // would kill the whole test process.
        if (send(sock_, request, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return false;
        std::uint8_t header[48];
        if (!receive(header, 48)) return false;
        std::uint32_t actual = load_be32(header + 24);
        std::uint32_t packets = load_be32(header + 32);
        // Both 0 and 0xFFFFFFFF in the packet count mean a transfer that is not isochronous, so no
        // packet descriptors follow.
        bool iso = packets != 0 && packets != 0xFFFFFFFF;
        // Only IN replies carry data, though an OUT reply also reports a length; counting that
        // would block on bytes that never come. An IN reply of 512 bytes takes 48 + 512 = 560; an
        // isochronous one with 8 packets adds 16 * 8 = 128.
        std::vector<std::uint8_t> reply(48 + (in ? actual : 0) + (iso ? 16 * packets : 0));
        if (!receive(reply.data() + 48, reply.size() - 48)) return false;
        // Swaps the ten 32-bit words at offsets 0 to 36. The packet count at 32 goes back as 0 for
        // ordinary transfers, whichever of the two markers the box used. The last 8 header bytes
        // are copied as they are.
        for (std::size_t at = 0; at < 40; at += 4) {
            std::uint32_t v = load_be32(header + at);
            if (at == 32 && !iso) v = 0;
            std::memcpy(reply.data() + at, &v, 4);
        }
        std::memcpy(reply.data() + 40, header + 40, 8);
        devio::Event written(devio::Event::Reset::Manual);
        devio::Overlapped ov;
        ov.event = &written;
        std::size_t bytes = 0;
        // Waits for the write to complete because `reply`, `written` and `ov` are locals it still
        // uses.
        return device_.write_async(reply, ov) && device_.get_result(ov, bytes, true);
    }

    // Loops because a stream socket may deliver fewer bytes than asked for. A closed connection
    // and an error both return false, and a length of 0 succeeds at once, as for an OUT reply
    // without a body.
    bool receive(std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            ssize_t got = recv(sock_, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    void fail() { failed_ = true; }

    Device& device_;
    int sock_;
    std::multiset<std::uint32_t>& seen_;
    std::mutex& lock_;
    // Atomic because the test thread and the forwarding thread share the flags: one side sets
    // stop_ and the other sets failed_.
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

class VbusTrafficTest : public VbusDriverTest {
  protected:
    void SetUp() override {
        VbusDriverTest::SetUp();
        ASSERT_TRUE(box_.start({"--ips", box_ip_, "--no-mgmt", "--usb-devices", "4"}));
    }
    void TearDown() override {
        // The order matters: destroying the forwarders joins their threads, which use both the
        // handles and the sockets. Only then may those be closed.
        forwarders_.clear();
        devices_.clear();
        for (int fd : sockets_) close(fd);
    }

    // Imports `busid` from the box, plugs it into `port` through a handle of its own and
    // starts carrying its traffic.
    void attach(const std::string& busid, int port) {
        devices_.push_back(std::make_unique<Device>(open()));
        // The reference stays valid when devices_ grows, since the vector moves the pointers and
        // not the Device objects. The Forwarder keeps it.
        Device& d = *devices_.back();
        drivers::ImportResult imported;
        ASSERT_EQ(drivers::import_device(box_ip_, "3240", busid, 1500, imported), 0);
        // Recorded before the plug-in, so TearDown closes the socket even if a later check in this
        // function fails.
        sockets_.push_back(imported.fd);
        const usbip::ImportedDevice& dev = imported.device;
        std::vector<std::uint8_t> r =
            plugin_record(port, dev.devid(), static_cast<std::uint8_t>(dev.speed));
        r[4] = static_cast<std::uint8_t>(dev.vendor),
        r[5] = static_cast<std::uint8_t>(dev.vendor >> 8);
        r[6] = static_cast<std::uint8_t>(dev.product),
        r[7] = static_cast<std::uint8_t>(dev.product >> 8);
        ASSERT_TRUE(request(d, kPlugin, r));
        // Comes after the plug-in, so the thread's first read is made on a handle that already has
        // a port.
        forwarders_.push_back(std::make_unique<Forwarder>(d, imported.fd, seen_, lock_));
    }

    // Polls one 32-bit field of the port's 64-byte query reply until it is at least `below`. The
    // last reply is returned on a timeout too, and at once if it is not 64 bytes long, so callers
    // must check what they get.
    std::vector<std::uint8_t> query_until(int port, std::size_t field, std::uint32_t below) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::vector<std::uint8_t> s = control(path_, kQuery, le32(port), 64).out;
        while (s.size() == 64 && get32(s, field) < below &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            s = control(path_, kQuery, le32(port), 64).out;
        }
        return s;
    }

    std::string box_ip_ = loopback_box_ip(10);
    BoxSimProcess box_;
    std::vector<int> sockets_;
    std::multiset<std::uint32_t> seen_;
    std::mutex lock_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<std::unique_ptr<Forwarder>> forwarders_;  // end before the handles
};

TEST_F(VbusTrafficTest, HostEnumeratesThroughTheHandleAndMovesData) {
    attach("1-2", 4);
    std::vector<std::uint8_t> s = query_until(4, 8, 2);
    ASSERT_EQ(s.size(), 64u);
    EXPECT_EQ(get32(s, 8), 2u) << "state";
    EXPECT_EQ(get32(s, 12), 0xFu);
    EXPECT_EQ(get16(s, 16), 0x0781);

    std::vector<std::uint8_t> work(24, 0);
    put32(work, 0, 24), put32(work, 4, 4), put32(work, 8, 2), put32(work, 12, 8192);
    put32(work, 16, 100000);
    ASSERT_TRUE(control(path_, kWorkload, work, 0).ok);
    std::vector<std::uint8_t> wrote = query_until(4, 24, 2);
    ASSERT_EQ(get32(wrote, 24), 2u) << static_cast<int>(get32(wrote, 28));
    // Only this word changes from the first workload to the second; port, sizes and the rest stay
    // the same, so the two results can be compared.
    put32(work, 8, 1);
    ASSERT_TRUE(control(path_, kWorkload, work, 0).ok);
    std::vector<std::uint8_t> read = query_until(4, 24, 2);
    ASSERT_EQ(get32(read, 24), 2u) << static_cast<int>(get32(read, 28));
    EXPECT_EQ(get64(read, 32), 100000u);
    // Ties the two workloads together: the value reported after the first must match the one
    // reported after the second.
    EXPECT_EQ(get32(read, 40), get32(wrote, 40));
    for (auto& f : forwarders_) EXPECT_FALSE(f->failed());
}

TEST_F(VbusTrafficTest, SequenceNumbersAreUniqueAcrossPorts) {
    attach("1-2", 1);
    attach("1-4", 2);
    EXPECT_EQ(get32(query_until(1, 8, 2), 8), 2u);
    EXPECT_EQ(get32(query_until(2, 8, 2), 8), 2u);
    // The forwarders are still running and may insert at any moment. The guard is released when
    // the test body ends, before TearDown joins their threads.
    std::lock_guard<std::mutex> guard(lock_);
    // Without a minimum, the uniqueness loop would also pass on an empty set.
    EXPECT_GE(seen_.size(), 8u);
    // A multiset keeps repeats, so a number used twice, on one port or across both, gives a count
    // of 2 here.
    for (std::uint32_t seqnum : seen_) EXPECT_EQ(seen_.count(seqnum), 1u) << seqnum;
}

}  // namespace
}  // namespace talv_test
