// Device I/O end to end over real local sockets: a Server on its own thread (or a raw
// socket playing a broken daemon) and Device handles on the other side. Every test
// publishes into a registry folder of its own.
#include "devio/client/devio.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "devio/server/devio_server.h"
#include "devio/wire/frame.h"
#include "platform/byte_order.h"

namespace {

namespace fs = std::filesystem;
using namespace devio;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kClassA = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";
constexpr const char* kClassB = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";

constexpr std::uint32_t kEcho = 0x22E000;    // any input up to 64 bytes, echoed
constexpr std::uint32_t kFixed = 0x22E004;   // exactly 8 bytes in, at least 4 out
constexpr std::uint32_t kRefuse = 0x22E008;  // refused by its handler with ENODEV

// Collects what the daemon's callbacks saw, for the test thread to wait on.
struct Seen {
    // Guards every other member, since the callbacks fill them on the server's thread while the
    // test thread reads them. Tests that look at the vectors or the counter after waiting take
    // this lock again.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<HandleId, ReadId>> reads;
    std::vector<Bytes> writes;
    std::vector<ReadId> cancels;
    std::vector<HandleId> closed;
    int handler_calls = 0;

    // The predicate runs with m held, so it may read the members directly but must not lock m
    // itself. The result is false if the condition still does not hold after five seconds, which
    // turns a lost callback into a failed expectation instead of a hang.
    template <class Pred>
    bool wait_for(Pred pred) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(5), pred);
    }
};

// A registry folder of the test's own, and the server that serves the test.
class DevioTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/talv_devio_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        // Only the path is set here; the folder itself is not created. Some tests depend on its
        // absence, and those that bind a socket by hand create it first.
        dir_ = base_ / "registry";
        ::setenv("TALV_DEVIO_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        // The servers go first, while the folder still exists, because destroying a published
        // server removes its own entry and socket file from it. Removing the folder first would
        // pull those files away from under a running server.
        servers_.clear();
        ::unsetenv("TALV_DEVIO_DIR");
        fs::remove_all(base_);
    }

    // Builds a config whose callbacks all report into seen_. They capture the fixture, so a server
    // made from it must not outlive the test object. Tests that need other behaviour replace
    // single callbacks or add rows to the control table before passing the config to serve().
    ServerConfig config(const std::string& name, const std::string& guid = kClassA,
                        const std::string& hwid = "ROOT\\USBIP_WIN2\\UDE") {
        ServerConfig c;
        c.class_guid = guid;
        c.hardware_id = hwid;
        c.name = name;
        // Each row gives the code, the smallest and largest input, then the output sizes, then the
        // handler. The server checks a request against the row before it calls the handler, which
        // is why the handlers below index their spans without checking sizes themselves.
        c.controls = {
            {kEcho, 0, 64, 0, 64,
             [this](HandleId, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                    std::size_t& returned) {
                 count_handler();
                 // The answer is cut to the shorter side: 64 bytes in with room for 8 out gives
                 // returned = 8, and only the first 8 bytes are copied.
                 returned = std::min(in.size(), out.size());
                 std::copy_n(in.begin(), returned, out.begin());
                 return 0;
             }},
            {kFixed, 8, 8, 4, 4,
             [this](HandleId, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                    std::size_t& returned) {
                 count_handler();
                 // Adds one to the little-endian number in the first four input bytes, so 41 comes
                 // back as 42. The other four input bytes are ignored; they are there to give the
                 // row an exact input size.
                 platform::store_le32(out.data(), platform::load_le32(in.data()) + 1);
                 returned = 4;
                 return 0;
             }},
            {kRefuse, 0, 0, 0, 0,
             [this](HandleId, std::span<const std::uint8_t>, std::span<std::uint8_t>,
                    std::size_t&) {
                 count_handler();
                 return ENODEV;
             }},
        };
        // Only notes the request and does not answer it. A read therefore stays pending until the
        // test calls complete_read with the ids it gets from read_request().
        c.callbacks.on_read = [this](HandleId h, ReadId r, std::size_t) {
            record([&] { seen_.reads.emplace_back(h, r); });
        };
        c.callbacks.on_write = [this](HandleId, const WrittenMessage& message) {
            // The message is copied because the test looks at it after the callback has returned.
            // Returning 0 accepts the write; any other value would be a refusal, as the test with
            // EPROTO shows.
            record([&] { seen_.writes.push_back(message.copy()); });
            return 0;
        };
        c.callbacks.on_cancel = [this](HandleId, ReadId r) {
            record([&] { seen_.cancels.push_back(r); });
        };
        c.callbacks.on_closed = [this](HandleId h) { record([&] { seen_.closed.push_back(h); }); };
        return c;
    }

    // Publishes and starts a server that lives until TearDown. The returned reference stays good
    // when later calls grow the vector, because the vector holds pointers and the Server objects
    // themselves do not move.
    Server& serve(ServerConfig c) {
        servers_.push_back(std::make_unique<Server>());
        Server& s = *servers_.back();
        EXPECT_EQ(s.publish(std::move(c)), 0) << std::strerror(errno);
        EXPECT_EQ(s.start(), 0);
        return s;
    }

    Device open_device(Server& s) {
        // Starts at -1 so that the check below proves open() wrote 0 on success and did not just
        // leave the variable alone.
        int error = -1;
        Device d = Device::open(s.path(), error);
        EXPECT_EQ(error, 0);
        EXPECT_TRUE(d.valid());
        return d;
    }

    // Waits for the n-th read request the daemon saw.
    std::pair<HandleId, ReadId> read_request(std::size_t n) {
        // n counts from zero over all reads of the test, whichever handle they came from, and
        // entries are never removed: after one read has been seen, the next one is
        // read_request(1). If the wait times out, at() throws instead of reading past the end.
        EXPECT_TRUE(seen_.wait_for([&] { return seen_.reads.size() > n; }));
        std::lock_guard lock(seen_.m);
        return seen_.reads.at(n);
    }

    // Runs f under the lock and wakes the waiters after releasing it, so a woken thread can take
    // the mutex at once. f must not call record() or count_handler() itself, because the mutex is
    // not recursive.
    template <class F>
    void record(F f) {
        {
            std::lock_guard lock(seen_.m);
            f();
        }
        seen_.cv.notify_all();
    }
    void count_handler() {
        record([&] { ++seen_.handler_calls; });
    }

    fs::path base_, dir_;
    Seen seen_;
    // Declared after seen_, so it is destroyed before it: a server's callbacks write into seen_,
    // which has to outlive them.
    std::vector<std::unique_ptr<Server>> servers_;
};

// A daemon that speaks the framing by hand: accepts one handle, welcomes it, then does
// what the test tells it to (hang, die, talk nonsense).
class RawDaemon {
  public:
    // Binds and listens right away, before serve() is called, so a client can connect as soon as
    // the constructor returns; the connection waits in the backlog until the thread accepts it.
    explicit RawDaemon(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copying at most one byte less than the array, into a zeroed struct, keeps the path
        // terminated even if it is too long.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
    }
    // Waits for the behaviour to finish, so a behaviour must return by itself or be released by
    // the test before this runs. The socket file is not unlinked: the tests use that to leave a
    // dead socket behind, and have to remove it before binding the same path again.
    ~RawDaemon() {
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    // Welcomes one client as a daemon of protocol `version`; a client of the same version
    // says hello first, which is taken before `behaviour` runs.
    void serve(std::function<void(int)> behaviour,
               std::uint32_t version = devio::frame::kProtocolVersion) {
        thread_ = std::thread([this, behaviour, version] {
            const int c = ::accept(fd_, nullptr, nullptr);
            const auto welcome =
                devio::frame::encode({0, devio::frame::FrameType::Welcome, 0, version, 0});
            EXPECT_EQ(::send(c, welcome.data(), welcome.size(), MSG_NOSIGNAL), 24);
            // A client that sees a foreign version in the welcome hangs up without a hello, so
            // waiting for one here is right only when the versions match.
            if (version == devio::frame::kProtocolVersion) {
                devio::frame::Header hello;
                EXPECT_TRUE(read_frame(c, hello));
                EXPECT_EQ(hello.type, devio::frame::FrameType::Hello);
                EXPECT_EQ(hello.arg0, version);
            }
            behaviour(c);
            ::close(c);
        });
    }
    // Reads one whole frame and drops its payload, so that the next call starts at a frame
    // boundary. MSG_WAITALL makes a header or body that arrives in pieces count as one. The result
    // is false for a closed connection, a short read or a header that decode() rejects.
    static bool read_frame(int c, devio::frame::Header& h) {
        std::uint8_t head[24];
        if (::recv(c, head, sizeof head, MSG_WAITALL) != 24) return false;
        if (!devio::frame::decode(head, h)) return false;
        Bytes body(h.length);
        return h.length == 0 || ::recv(c, body.data(), body.size(), MSG_WAITALL) == h.length;
    }

  private:
    std::string path_;
    int fd_ = -1;
    std::thread thread_;
};

// ---- registry ---------------------------------------------------------------------------

TEST_F(DevioTest, MissingRegistryFolderListsNothing) {
    // The list starts with a stale entry, so an empty result proves that list_interfaces clears
    // what it was given and does not just append nothing.
    std::vector<InterfaceInfo> list{{"x", "y", "z"}};
    EXPECT_EQ(list_interfaces(kClassA, list), 0);
    EXPECT_TRUE(list.empty());
}

TEST_F(DevioTest, ListingKeepsPublishingOrderMatchesClassWithoutCaseAndSkipsTheDead) {
    // The names are published as zeta, alpha, mid, which is not alphabetical. A listing sorted by
    // file name would put mid before zeta and fail the checks below.
    serve(config("zeta", kClassA, "ROOT\\USBIP_WIN2\\UDE"));
    serve(config("alpha", "{d35f7840-6a0c-11d2-b841-00c04fad5171}", "root\\usbipenum"));
    serve(config("mid", kClassA, "Second\\One"));
    // A daemon that died without withdrawing: its entry and socket file stay behind.
    {
        Server dead;
        ASSERT_EQ(dead.publish(config("dead", kClassA)), 0);
        // Withdrawing deletes the entry, so a copy is put aside first and renamed back afterwards.
        // That gives the state of a daemon that was killed: an entry that looks current with
        // nobody behind it.
        const std::string entry = (dir_ / "dead.iface").string();
        const std::string kept = entry + ".keep";
        fs::copy_file(entry, kept);
        dead.withdraw();
        fs::rename(kept, entry);
        RawDaemon leftover((dir_ / "dead.sock").string());  // bound, then closed unserved
    }
    ASSERT_TRUE(fs::exists(dir_ / "dead.sock"));

    std::vector<InterfaceInfo> a;
    // Asked for in lower case although it was published in upper case. Of the three entries of
    // this class, zeta, mid and dead, only the first two may appear.
    ASSERT_EQ(list_interfaces("{b4030c06-dc5f-4fcc-87eb-e5515a0935c0}", a), 0);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].hardware_id, "ROOT\\USBIP_WIN2\\UDE");
    EXPECT_EQ(a[0].path, (dir_ / "zeta.sock").string());
    EXPECT_EQ(a[1].hardware_id, "Second\\One");
    EXPECT_EQ(a[0].class_guid, kClassA);

    std::vector<InterfaceInfo> b;
    ASSERT_EQ(list_interfaces(kClassB, b), 0);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].class_guid, kClassB);  // published in lower case, listed in upper
    EXPECT_EQ(b[0].hardware_id, "root\\usbipenum");
}

TEST_F(DevioTest, WithdrawnInterfaceLeavesNothingBehind) {
    {
        // This server is published but never started, and is listed all the same. Leaving the
        // scope runs only its destructor, so the checks after it show that no explicit withdraw()
        // is needed for the files to go.
        Server s;
        ASSERT_EQ(s.publish(config("gone")), 0);
        std::vector<InterfaceInfo> list;
        ASSERT_EQ(list_interfaces(kClassA, list), 0);
        EXPECT_EQ(list.size(), 1u);
    }
    EXPECT_FALSE(fs::exists(dir_ / "gone.iface"));
    EXPECT_FALSE(fs::exists(dir_ / "gone.sock"));
    int error = 0;
    EXPECT_FALSE(Device::open((dir_ / "gone.sock").string(), error).valid());
    EXPECT_EQ(error, kErrNotFound);
}

TEST_F(DevioTest, WithdrawWhileServingEndsEveryHandle) {
    Server& s = serve(config("d"));
    Device d = open_device(s);
    Overlapped ov;
    Bytes buffer(8);
    ASSERT_TRUE(d.read_async(buffer, ov));
    // Makes sure the server already holds the read when it is withdrawn. Without this wait the
    // read could still be on its way, and the test would not show that a pending read is ended.
    read_request(0);
    s.withdraw();  // from this thread while the loop runs on the server's
    std::size_t bytes = 0;
    EXPECT_FALSE(d.get_result(ov, bytes, true));
    EXPECT_EQ(last_error(), kErrGone);
    std::vector<InterfaceInfo> list;
    ASSERT_EQ(list_interfaces(kClassA, list), 0);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(s.handle_count(), 0u);
}

TEST_F(DevioTest, RegistryFolderIsCreatedTightAndALooseOneIsRefused) {
    std::string why;
    ASSERT_EQ(prepare_registry_dir(why), 0) << why;
    struct stat st {};
    ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);  // no devio group on this machine
    EXPECT_EQ(st.st_uid, ::geteuid());

    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        {"world-writable", [&] { fs::permissions(dir_, fs::perms(0777)); }},
        {"group-writable, foreign group",
         [&] {
             fs::permissions(dir_, fs::perms(0770));
             // An owner of -1 leaves the owner as it is, so only the group changes and the refusal
             // cannot come from the ownership check.
             ASSERT_EQ(::chown(dir_.c_str(), static_cast<uid_t>(-1), 65534), 0);
         }},
        {"other owner", [&] { ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0); }},
        {"symlink",
         [&] {
             fs::create_directory(base_ / "real");
             fs::remove_all(dir_);
             fs::create_directory_symlink(base_ / "real", dir_);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every round begins with a fresh folder that is accepted, so the refusal can only come
        // from what spoil() does. remove_all on a symlink deletes the link and not its target,
        // which is why "real" is removed separately.
        fs::remove_all(dir_);
        fs::remove_all(base_ / "real");
        ASSERT_EQ(prepare_registry_dir(why), 0);
        // Giving a folder to another owner or a foreign group needs root, so without root these
        // two cases are passed over. The world-writable and symlink cases run for any user.
        if (::geteuid() != 0 && std::string(c.what).find("owner") != std::string::npos) continue;
        if (::geteuid() != 0 && std::string(c.what).find("foreign") != std::string::npos) continue;
        c.spoil();
        // Cleared so that the EPERM checked below must have been set by this call.
        errno = 0;
        EXPECT_EQ(prepare_registry_dir(why), -1);
        EXPECT_EQ(errno, EPERM);
        Server s;
        EXPECT_EQ(s.publish(config("x")), -1);
        // A refused folder must stop publish() before it binds, so no socket may have appeared in
        // it.
        EXPECT_FALSE(fs::exists(dir_ / "x.sock"));
    }
}

// ---- control requests -------------------------------------------------------------------

TEST_F(DevioTest, ControlRoundTripIsByteExact) {
    Server& s = serve(config("d"));
    Device d = open_device(s);
    Bytes in(64);
    std::iota(in.begin(), in.end(), std::uint8_t{0xC0});  // wraps through 0xFF to 0x00
    Bytes out(64, 0xEE);
    std::size_t returned = 0;
    ASSERT_TRUE(d.control(kEcho, in, out, returned));
    EXPECT_EQ(returned, 64u);
    EXPECT_EQ(out, in);

    // A smaller output buffer gets the front of the answer and nothing past it.
    Bytes small(10, 0xEE);
    // The span offers only 8 of the 10 bytes, so small[8] lies just past the offered buffer and
    // must keep its fill value.
    ASSERT_TRUE(d.control(kEcho, in, std::span(small).first(8), returned));
    EXPECT_EQ(returned, 8u);
    EXPECT_TRUE(std::equal(small.begin(), small.begin() + 8, in.begin()));
    EXPECT_EQ(small[8], 0xEE);

    Bytes fixed_in(8, 0);
    // Writes 41 into the first four bytes and leaves the other four at zero; the handler adds one,
    // giving the 42 checked below.
    platform::store_le32(fixed_in.data(), 41);
    Bytes fixed_out(4);
    ASSERT_TRUE(d.control(kFixed, fixed_in, fixed_out, returned));
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(platform::load_le32(fixed_out.data()), 42u);
}

TEST_F(DevioTest, TableRefusesWrongSizesAndUnknownCodesBeforeAnyHandler) {
    Server& s = serve(config("d"));
    Device d = open_device(s);
    struct Case {
        const char* what;
        std::uint32_t code;
        std::size_t in, out;
        int error;
    };
    // The sizes sit one step outside the table: 65 is one over the echo limit of 64, 7 and 9 lie
    // on either side of the exact 8, and 3 is one under the 4 bytes of output. The last case
    // passes the table and fails in its handler, whose ENODEV must reach the client unchanged.
    const Case cases[] = {
        {"unknown code", 0x22E00C, 0, 0, EINVAL},
        {"input too long for a range", kEcho, 65, 64, EINVAL},
        {"exact input one short", kFixed, 7, 4, EINVAL},
        {"exact input one over", kFixed, 9, 4, EINVAL},
        {"output too small", kFixed, 8, 3, EINVAL},
        {"handler refuses", kRefuse, 0, 0, ENODEV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes in(c.in, 1), out(c.out, 0xEE);
        // Starts at a value no case produces, so the zero expected below shows that a failed
        // control resets the count.
        std::size_t returned = 99;
        EXPECT_FALSE(d.control(c.code, in, out, returned));
        EXPECT_EQ(last_error(), c.error);
        EXPECT_EQ(returned, 0u);
        EXPECT_EQ(out, Bytes(c.out, 0xEE));
    }
    std::lock_guard lock(seen_.m);
    EXPECT_EQ(seen_.handler_calls, 1);  // only the refusing handler ran
}

TEST_F(DevioTest, ControlOnOneThreadNeverTakesAnotherThreadsRead) {
    Server& s = serve(config("d"));
    Device d = open_device(s);
    Event done(Event::Reset::Manual);
    Overlapped ov;
    ov.event = &done;
    Bytes buffer(32, 0);
    // The read is started on a thread that has ended before the answer arrives, so the pending
    // read must not depend on the thread that issued it.
    std::thread reader([&] { ASSERT_TRUE(d.read_async(buffer, ov)); });
    reader.join();
    const auto [handle, read] = read_request(0);

    std::atomic<int> wrong{0};
    std::vector<std::thread> controllers;
    for (int t = 0; t < 4; ++t) {
        controllers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Each request has its own fill byte: t * 50 + i runs from 0 to 199, which fits a
                // byte without repeats. An answer handed to the wrong thread therefore shows up as
                // out != in.
                Bytes in(16, static_cast<std::uint8_t>(t * 50 + i)), out(16);
                std::size_t returned = 0;
                if (!d.control(kEcho, in, out, returned) || returned != 16 || out != in) ++wrong;
            }
        });
    }
    // The daemon answers the read while the controls run.
    const Bytes message{0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01};
    // Sent from the test thread while the four controllers share the same handle, so the read's
    // answer travels among control replies and has to be told apart from them.
    ASSERT_TRUE(s.complete_read(handle, read, message));
    for (auto& t : controllers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_TRUE(done.wait(5000));
    std::size_t bytes = 0;
    ASSERT_TRUE(d.get_result(ov, bytes, false));
    ASSERT_EQ(bytes, message.size());
    EXPECT_TRUE(std::equal(message.begin(), message.end(), buffer.begin()));
    // The byte after the six-byte message must still be zero: a shorter answer leaves the rest of
    // the buffer alone.
    EXPECT_EQ(buffer[message.size()], 0);
}

// ---- overlapped reads and writes --------------------------------------------------------

TEST_F(DevioTest, OverlappedReadPendsUntilTheDaemonAnswers) {
    Server& s = serve(config("d"));
    Device d = open_device(s);
    // The event begins set. If starting the read did not reset it, the wait(0) below would succeed
    // although nothing has arrived.
    Event ev(Event::Reset::Automatic, true);  // reset by the start of the read
    Overlapped ov;
    ov.event = &ev;
    Bytes buffer(1000000);
    ASSERT_TRUE(d.read_async(buffer, ov));
    const auto [handle, read] = read_request(0);
    std::size_t bytes = 0;
    EXPECT_FALSE(d.get_result(ov, bytes, false));
    EXPECT_EQ(last_error(), kErrPending);
    EXPECT_FALSE(ev.wait(0));

    Bytes urb(1000000);
    for (std::size_t i = 0; i < urb.size(); ++i) urb[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(s.complete_read(handle, read, urb));
    ASSERT_TRUE(d.get_result(ov, bytes, true));
    EXPECT_EQ(bytes, urb.size());
    EXPECT_EQ(buffer, urb);
    // Waiting through get_result does not use up the event's single release, so the automatic
    // event is still set here.
    EXPECT_TRUE(ev.wait(0));
    EXPECT_FALSE(s.complete_read(handle, read, urb));  // answered already
}

TEST_F(DevioTest, TooLongAMessageFailsTheReadNotTheHandle) {
    Server& s = serve(config("d"));
    Device d = open_device(s);
    Overlapped ov;
    Bytes buffer(4);
    ASSERT_TRUE(d.read_async(buffer, ov));
    const auto [handle, read] = read_request(0);
    // Five bytes for a buffer of four. The daemon's call still succeeds, because the read has been
    // answered; it is the client that sees EMSGSIZE, and the control below shows that the handle
    // is still usable afterwards.
    ASSERT_TRUE(s.complete_read(handle, read, Bytes(5, 1)));
    std::size_t bytes = 0;
    EXPECT_FALSE(d.get_result(ov, bytes, true));
    EXPECT_EQ(last_error(), EMSGSIZE);
    Bytes out(1);
    std::size_t returned = 0;
    EXPECT_TRUE(d.control(kEcho, Bytes{7}, out, returned));
}

TEST_F(DevioTest, WriteHasEndedWhenItReturns) {
    Server& s = serve(config("d"));
    Device d = open_device(s);
    Event ev(Event::Reset::Manual);
    Overlapped ov;
    ov.event = &ev;
    Bytes message(48 + 512);
    std::iota(message.begin(), message.end(), std::uint8_t{0});
    ASSERT_TRUE(d.write_async(message, ov));
    // Overwriting the buffer before looking at the result shows that nothing refers to it any
    // more. The daemon must still see the old content, so byte 47 is expected to be 47 and not 0.
    message.assign(message.size(), 0);  // the caller's buffer is free at once
    std::size_t bytes = 0;
    ASSERT_TRUE(d.get_result(ov, bytes, false));
    EXPECT_EQ(bytes, 560u);
    EXPECT_TRUE(ev.wait(0));
    ASSERT_TRUE(seen_.wait_for([&] { return seen_.writes.size() == 1; }));
    std::lock_guard lock(seen_.m);
    EXPECT_EQ(seen_.writes[0].size(), 560u);
    EXPECT_EQ(seen_.writes[0][47], 47);
}

TEST_F(DevioTest, RefusedWriteEndsTheReadsAndLaterTransfersButNotControls) {
    ServerConfig c = config("d");
    c.callbacks.on_write = [this](HandleId, const WrittenMessage& message) {
        // Three bytes is the size this test uses for a refused message; other sizes are recorded
        // and accepted. A refused one is not recorded, which is why a single entry is expected at
        // the end.
        if (message.size() == 3) return EPROTO;
        record([&] { seen_.writes.push_back(message.copy()); });
        return 0;
    };
    Server& s = serve(std::move(c));
    Device d = open_device(s);
    Event ev(Event::Reset::Manual);
    Overlapped read;
    read.event = &ev;
    Bytes buffer(16);
    ASSERT_TRUE(d.read_async(buffer, read));
    read_request(0);

    Overlapped write;
    ASSERT_TRUE(d.write_async(Bytes(5, 1), write)) << "taken";
    // A write ends once it is sent, so this call succeeds even though the daemon will refuse the
    // message. The error arrives later and first becomes visible through the pending read, which
    // ends with EPROTO.
    ASSERT_TRUE(d.write_async(Bytes(3, 1), write)) << "ended when sent; refused after";
    ASSERT_TRUE(ev.wait(5000)) << "the refusal ends the outstanding read";
    std::size_t bytes = 0;
    EXPECT_FALSE(d.get_result(read, bytes, false));
    EXPECT_EQ(last_error(), EPROTO);
    ASSERT_TRUE(seen_.wait_for([&] { return seen_.cancels.size() == 1; }))
        << "the daemon forgot the read too";

    EXPECT_FALSE(d.read_async(buffer, read));
    EXPECT_EQ(last_error(), EPROTO);
    EXPECT_FALSE(d.write_async(Bytes(5, 1), write));
    EXPECT_EQ(last_error(), EPROTO);
    Bytes out(1);
    std::size_t returned = 0;
    EXPECT_TRUE(d.control(kEcho, Bytes{7}, out, returned)) << "controls go on";
    std::lock_guard lock(seen_.m);
    EXPECT_EQ(seen_.writes.size(), 1u) << "only the taken write counts";
}

TEST_F(DevioTest, CancelEndsPendingReadsAndTheDaemonForgetsThem) {
    Server& s = serve(config("d"));
    Device d = open_device(s);
    Event ev(Event::Reset::Manual);
    Overlapped ov;
    ov.event = &ev;
    Bytes buffer(64, 0xAA);
    ASSERT_TRUE(d.read_async(buffer, ov));
    const auto [handle, read] = read_request(0);
    d.cancel();
    // No waiting is needed: cancel() has ended the read on the client's side by the time it
    // returns. The daemon learns of it later, hence the wait for its callback below.
    EXPECT_TRUE(ev.wait(0));
    std::size_t bytes = 0;
    EXPECT_FALSE(d.get_result(ov, bytes, true));
    EXPECT_EQ(last_error(), kErrCancelled);
    // Until the daemon has run on_cancel it may still hold the read, and complete_read could
    // succeed. Waiting here makes the false result below certain.
    ASSERT_TRUE(seen_.wait_for([&] { return !seen_.cancels.empty(); }));
    EXPECT_EQ(seen_.cancels[0], read);
    EXPECT_FALSE(s.complete_read(handle, read, Bytes(8, 1)));
    EXPECT_EQ(buffer, Bytes(64, 0xAA));
    // The handle still works.
    ASSERT_TRUE(d.read_async(buffer, ov));
    // Index 1, because the cancelled read still holds place 0 in the record.
    const auto [h2, r2] = read_request(1);
    ASSERT_TRUE(s.complete_read(h2, r2, Bytes{1, 2}));
    ASSERT_TRUE(d.get_result(ov, bytes, true));
    EXPECT_EQ(bytes, 2u);
}

// A daemon that answers a read at once, from its own callback, for a client that has
// already gone: the failed answer must not close the handle under the callback.
TEST_F(DevioTest, AnAnswerThatFailsInsideACallbackClosesTheHandleAfterIt) {
    // in_read is true exactly while on_read is running. If on_closed ran nested inside it,
    // closed_inside would be set, which is the failure this test looks for.
    std::atomic<bool> in_read{false}, closed_inside{false}, closed{false};
    ServerConfig c = config("d");
    Server* server = nullptr;
    c.callbacks.on_read = [&](HandleId h, ReadId r, std::size_t) {
        in_read = true;
        server->complete_read(h, r, Bytes(4096, 1));
        in_read = false;
    };
    c.callbacks.on_closed = [&](HandleId) {
        if (in_read) closed_inside = true;
        closed = true;
    };
    Server& s = serve(std::move(c));
    // The callback needs the server, which does not exist yet when the config is built. The
    // pointer is set before a client connects, so on_read cannot run while it is still null.
    server = &s;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, s.path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::uint8_t welcome[24];
    ASSERT_EQ(::recv(fd, welcome, sizeof welcome, MSG_WAITALL), 24);
    // Hold the loop while the client asks for a read and leaves.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Parks the server's loop on the future. The read request and the hang-up then both wait in
    // the socket, and the loop finds the read first while its client is already gone. A
    // shared_future is used because, unlike a promise or a plain future, it can be copied into the
    // task.
    ASSERT_TRUE(s.post([released] { released.wait(); }));
    const auto read = devio::frame::encode({0, devio::frame::FrameType::Read, 1, 0, 4096});
    ASSERT_EQ(::send(fd, read.data(), read.size(), MSG_NOSIGNAL), 24);
    ::close(fd);
    release.set_value();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // This test replaces on_closed with its own flag and does not go through seen_, so there is no
    // condition variable to wait on and it polls for up to five seconds.
    while (!closed && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(closed.load());
    EXPECT_FALSE(closed_inside.load());
}

TEST_F(DevioTest, CloseWithAPendingReadCancelsItAndReleasesTheHandle) {
    Server& s = serve(config("d"));
    Device d = open_device(s);
    Event ev(Event::Reset::Manual);
    Overlapped ov;
    ov.event = &ev;
    {
        // The buffer is on the heap so that it can really be freed right after close(), while the
        // daemon still has the read's ids and tries to answer.
        auto buffer = std::make_unique<Bytes>(64, 0xAA);
        ASSERT_TRUE(d.read_async(*buffer, ov));
        const auto [handle, read] = read_request(0);
        d.close();
        EXPECT_FALSE(d.valid());
        buffer.reset();  // the handle must never touch it again
        // Whether the daemon still takes the answer or not, nothing may land in the
        // freed buffer (AddressSanitizer watches).
        s.complete_read(handle, read, Bytes(64, 1));
    }
    EXPECT_TRUE(ev.wait(0));
    std::size_t bytes = 0;
    // The outcome is still available from the Overlapped after its handle has been closed.
    EXPECT_FALSE(d.get_result(ov, bytes, false));
    EXPECT_EQ(last_error(), kErrCancelled);
    ASSERT_TRUE(seen_.wait_for([&] { return !seen_.closed.empty(); }));
    EXPECT_EQ(s.handle_count(), 0u);
    Bytes out(1);
    std::size_t returned = 0;
    EXPECT_FALSE(d.control(kEcho, {}, out, returned));
}

// A control request whose handler leaves the answer for later: the loop serves others
// meanwhile, the answer comes from any thread, and a client that has gone gets none.
TEST_F(DevioTest, AControlAnsweredLaterLeavesTheLoopFreeAndReachesOnlyAWaitingClient) {
    constexpr std::uint32_t kLater = 0x22E00C;
    // Written by the test thread after the server has started and read by the handler on the
    // server's thread, hence atomic. It is set before a device is opened, so the handler does not
    // see null.
    std::atomic<Server*> server{nullptr};
    std::vector<std::pair<HandleId, ControlId>> later;  // under seen_.m
    ServerConfig c = config("d");
    c.controls.push_back({kLater, 0, 8, 4, 4,
                          [&](HandleId h, std::span<const std::uint8_t>, std::span<std::uint8_t>,
                              std::size_t& returned) {
                              ControlId id = 0;
                              // Called inside the handler, this gives the id under which the
                              // answer is sent later. The handler's own return value and returned
                              // count then do not answer the client; complete_control does.
                              if (!server.load()->answer_later(id)) return EINVAL;
                              record([&] { later.emplace_back(h, id); });
                              returned = 4;  // not sent: the answer comes later
                              return 0;
                          }});
    Server& s = serve(std::move(c));
    server = &s;
    // n counts from one here, unlike in read_request(): asked(1) is the first postponed request.
    // The list shares seen_.m because record() fills it.
    const auto asked = [&](std::size_t n) {
        EXPECT_TRUE(seen_.wait_for([&] { return later.size() >= n; }));
        std::lock_guard lock(seen_.m);
        return later.at(n - 1);
    };
    const auto ask_later = [&](Device& d) {
        // control() blocks until the answer comes, so it runs on a thread of its own. The error is
        // read on that same thread straight after the call, and a failure empties the buffer so
        // that it can be compared with Bytes{}.
        return std::async(std::launch::async, [&d] {
            Bytes out(4, 0xEE);
            std::size_t returned = 0;
            const bool ok = d.control(kLater, Bytes{1}, out, returned);
            out.resize(ok ? returned : 0);
            return std::make_pair(ok ? 0 : last_error(), out);
        });
    };

    Device waiting = open_device(s);
    auto answer = ask_later(waiting);
    const auto [handle, request] = asked(1);
    Device other = open_device(s);
    Bytes out(8);
    std::size_t returned = 0;
    ASSERT_TRUE(other.control(kEcho, Bytes{9, 9}, out, returned));
    EXPECT_EQ(returned, 2u);
    // The postponed request is still waiting although a later request on another handle has been
    // served, so the handler did not hold up the loop.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // From another thread, cut to the 4 bytes the client offered; once only.
    EXPECT_TRUE(s.complete_control(handle, request, Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(answer.get(), std::make_pair(0, Bytes{1, 2, 3, 4}));
    EXPECT_FALSE(s.complete_control(handle, request, Bytes{1}));

    auto refused = ask_later(waiting);
    const auto [handle2, request2] = asked(2);
    // The byte given along with the error does not reach the client, which sees ENODEV and no
    // data.
    EXPECT_TRUE(s.complete_control(handle2, request2, Bytes{1}, ENODEV));
    EXPECT_EQ(refused.get(), std::make_pair(ENODEV, Bytes{}));

    // A client that asks and hangs up: while the loop is busy it cannot have seen the
    // hang-up yet, and still the answer is not taken as delivered.
    const int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", s.path().c_str());
    ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::uint8_t welcome[frame::kHeaderSize];
    ASSERT_EQ(::recv(raw, welcome, sizeof welcome, MSG_WAITALL),
              static_cast<ssize_t>(sizeof welcome));
    // A hand-made control request with id 5 and no payload, which the row allows since its
    // smallest input is 0. The last field offers 4 bytes of output.
    const auto head = frame::encode({0, frame::FrameType::Control, 5, kLater, 4});
    ASSERT_EQ(::send(raw, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    const auto [handle3, request3] = asked(3);
    std::promise<void> hung_up;
    std::promise<bool> delivered;
    // The task holds the loop until the client has closed its socket and then answers from within
    // the loop, before the loop can process the hang-up. complete_control must therefore find out
    // for itself that nobody is waiting and return false.
    ASSERT_TRUE(s.post([&, h = handle3, r = request3, gone = hung_up.get_future().share()] {
        gone.wait();
        delivered.set_value(s.complete_control(h, r, Bytes{1}));
    }));
    ::close(raw);
    hung_up.set_value();
    EXPECT_FALSE(delivered.get_future().get());
}

// ---- broken daemons ---------------------------------------------------------------------

TEST_F(DevioTest, ToolAndDaemonOfAnotherProtocolVersionRefuseEachOther) {
    namespace frame = devio::frame;
    const std::uint32_t other = frame::kProtocolVersion + 1;
    // The tool refuses a daemon of another version and says both.
    fs::create_directories(dir_);
    const std::string path = (dir_ / "newer.sock").string();
    {
        RawDaemon daemon(path);
        daemon.serve(
            [](int c) {
                frame::Header h;
                EXPECT_FALSE(RawDaemon::read_frame(c, h));  // the tool hangs up unheard
            },
            other);
        int error = 0;
        Device d = Device::open(path, error);
        EXPECT_FALSE(d.valid());
        EXPECT_EQ(error, devio::kErrVersion);
        EXPECT_EQ(devio::refused_peer_version(), other);
        const std::string text = devio::version_mismatch_text(other);
        // Both version numbers must appear in the text, so that the user can tell which side is
        // the older one.
        EXPECT_NE(text.find("version " + std::to_string(other)), std::string::npos) << text;
        EXPECT_NE(text.find("version " + std::to_string(frame::kProtocolVersion)),
                  std::string::npos)
            << text;
    }
    // The daemon refuses a tool of another version with its own version, and hangs up.
    Server& s = serve(config("v", kClassA));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", s.path().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    frame::Header h;
    // The daemon speaks first: the welcome arrives before the client has sent anything, which lets
    // each side see the other's version before any request.
    ASSERT_TRUE(RawDaemon::read_frame(fd, h));
    EXPECT_EQ(h.type, frame::FrameType::Welcome);
    EXPECT_EQ(h.arg0, frame::kProtocolVersion);
    const auto hello = frame::encode({0, frame::FrameType::Hello, 0, other, 0});
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), 24);
    // The refusal carries the error in arg0 and the daemon's own version in arg1. The failed read
    // after it shows that the connection is then closed.
    ASSERT_TRUE(RawDaemon::read_frame(fd, h));
    EXPECT_EQ(h.type, frame::FrameType::Refused);
    EXPECT_EQ(static_cast<int>(h.arg0), devio::kErrVersion);
    EXPECT_EQ(h.arg1, frame::kProtocolVersion);
    EXPECT_FALSE(RawDaemon::read_frame(fd, h));
    ::close(fd);
}

TEST_F(DevioTest, HungDaemonTimesOut) {
    fs::create_directories(dir_);
    const std::string path = (dir_ / "hung.sock").string();
    RawDaemon daemon(path);
    std::atomic<bool> release{false};
    daemon.serve([&](int c) {
        devio::frame::Header h;
        RawDaemon::read_frame(c, h);  // takes the request and never answers
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    int error = 0;
    Device d = Device::open(path, error);
    ASSERT_EQ(error, 0);
    Bytes out(4);
    std::size_t returned = 0;
    // Opening succeeded because the welcome and hello were exchanged normally. It is the request
    // that stays unanswered, and the client must give up by itself with kErrTimedOut.
    EXPECT_FALSE(d.control(kEcho, Bytes{1}, out, returned));
    EXPECT_EQ(last_error(), kErrTimedOut);
    release = true;
}

TEST_F(DevioTest, BrokenDaemonsFailTheRequestAndEveryPendingRead) {
    struct Case {
        const char* what;
        std::function<void(int)> answer;  // after the control request has been read
    };
    const Case cases[] = {
        {"dies mid-request", [](int) {}},
        {"answers garbage",
         [](int c) {
             // Read as a header, the first four bytes announce a payload of one byte, and the two
             // 0x77 bytes fall in the type field. The client must reject this instead of waiting
             // for more.
             const std::uint8_t junk[24] = {1, 0, 0, 0, 0x77, 0x77};
             ::send(c, junk, sizeof junk, MSG_NOSIGNAL);
         }},
        {"answers a frame above the payload limit",
         [](int c) {
             auto head = devio::frame::encode({0, devio::frame::FrameType::ControlReply, 2, 0, 0});
             // Overwrites the length, the first four bytes of an otherwise proper header, with one
             // more than the limit. No payload follows, so the client has to refuse on the header
             // alone.
             platform::store_le32(head.data(), devio::frame::kMaxPayload + 1);
             ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(dir_);
        // The previous round leaves its socket file behind, and bind() fails on a path that
        // already exists, so the file is unlinked before the next daemon is made.
        const std::string path = (dir_ / "broken.sock").string();
        ::unlink(path.c_str());
        RawDaemon daemon(path);
        daemon.serve([&](int fd) {
            devio::frame::Header h;
            RawDaemon::read_frame(fd, h);  // the read
            // Both frames are taken before the daemon misbehaves, in the order the client sends
            // them below, so a read is certainly pending when the connection breaks.
            RawDaemon::read_frame(fd, h);  // the control
            c.answer(fd);
            // Keep the connection until the client drops it (garbage) or close it (dies).
            std::uint8_t b;
            // Blocks until the client hangs up. In the garbage cases the daemon thus keeps its end
            // open, and kErrGone must come from the client rejecting the answer and not from a
            // closed socket.
            if (std::string(c.what) != "dies mid-request") ::recv(fd, &b, 1, 0);
        });
        int error = 0;
        Device d = Device::open(path, error);
        ASSERT_EQ(error, 0);
        Event ev(Event::Reset::Manual);
        Overlapped ov;
        ov.event = &ev;
        Bytes buffer(16);
        ASSERT_TRUE(d.read_async(buffer, ov));
        Bytes out(4);
        std::size_t returned = 0;
        EXPECT_FALSE(d.control(kEcho, Bytes{1}, out, returned));
        EXPECT_EQ(last_error(), kErrGone);
        std::size_t bytes = 0;
        EXPECT_FALSE(d.get_result(ov, bytes, true));
        EXPECT_EQ(last_error(), kErrGone);
        // A broken handle stays broken: a new request fails with the same error instead of waiting
        // for a reply.
        EXPECT_FALSE(d.control(kEcho, Bytes{1}, out, returned));
        EXPECT_EQ(last_error(), kErrGone);
        // Closing the client's end ends a recv() the daemon may still be blocked in, so that the
        // daemon's destructor can join its thread at the end of the round.
        d.close();
    }
}

TEST_F(DevioTest, ServerDropsAHandleThatSendsGarbageAndServesTheOthers) {
    Server& s = serve(config("d"));
    Device good = open_device(s);
    struct Case {
        const char* what;
        devio::frame::HeaderBytes head;
        int refused;  // the error of the Refused frame before the close; 0 for none
    };
    auto oversized = devio::frame::encode({0, devio::frame::FrameType::Write, 1, 0, 0});
    platform::store_le32(oversized.data(), devio::frame::kMaxPayload + 1);
    // ReadReply is a frame that the daemon sends, so a well-formed one coming from a client breaks
    // the protocol.
    auto answer_type = devio::frame::encode({0, devio::frame::FrameType::ReadReply, 1, 0, 0});
    auto reserved = devio::frame::encode({0, devio::frame::FrameType::Read, 1, 0, 0});
    reserved[6] = 1;
    const Case cases[] = {{"oversized", oversized, EMSGSIZE},
                          {"answer type", answer_type, 0},
                          {"reserved", reserved, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, s.path().c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        std::uint8_t welcome[24];
        ASSERT_EQ(::recv(fd, welcome, sizeof welcome, MSG_WAITALL), 24);
        ASSERT_EQ(::send(fd, c.head.data(), c.head.size(), MSG_NOSIGNAL), 24);
        // Only the oversized frame is answered, with EMSGSIZE in arg0, before the connection ends.
        // For the other two the server closes without a word, and the next thing the client reads
        // is the end of the stream.
        if (c.refused != 0) {
            std::uint8_t head[24];
            devio::frame::Header h;
            ASSERT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), 24);
            ASSERT_TRUE(devio::frame::decode(head, h));
            EXPECT_EQ(h.type, devio::frame::FrameType::Refused);
            EXPECT_EQ(h.arg0, static_cast<std::uint32_t>(c.refused));
        }
        std::uint8_t b;
        // A result of 0 means an orderly close. A stray extra byte would give 1 and a reset
        // connection -1, so both would fail here.
        EXPECT_EQ(::recv(fd, &b, 1, 0), 0);  // closed by the server
        ::close(fd);
    }
    Bytes out(1);
    std::size_t returned = 0;
    EXPECT_TRUE(good.control(kEcho, Bytes{9}, out, returned));
    EXPECT_EQ(out[0], 9);
}

TEST_F(DevioTest, OpenOfAMissingPathIsNotFound) {
    int error = 0;
    // The registry folder itself does not exist in this test, and the error is the same as for a
    // missing socket inside an existing folder.
    EXPECT_FALSE(Device::open((dir_ / "nothing.sock").string(), error).valid());
    EXPECT_EQ(error, kErrNotFound);
}

TEST_F(DevioTest, NonMemberIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    ::setenv("TALV_DEVIO_GROUP", "talv-devio-test-no-such-group", 1);
    Server& s = serve(config("d"));
    // Let the other user reach the socket so that the daemon's own check decides.
    fs::permissions(base_, fs::perms(0755));
    // mkdtemp makes the base folder with mode 0700 and the registry is closed to others as well,
    // so both are opened here. Otherwise the file system would turn the child away before the
    // daemon could.
    fs::permissions(dir_, fs::perms(0755));
    fs::permissions(s.path(), fs::perms(0666));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order matters: groups and gid have to be dropped while the process is still root,
        // because after setuid it may no longer change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            _exit(100);
        int error = 0;
        Device d = Device::open(s.path(), error);
        // _exit ends the child without running destructors or the test's TearDown, which would
        // otherwise remove the parent's socket and folder. The exit status carries the result: 100
        // for a failed change of user, 101 for an open that wrongly succeeded, else the error from
        // open().
        _exit(d.valid() ? 101 : error);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kErrDenied);
    ::unsetenv("TALV_DEVIO_GROUP");
    Device root = open_device(s);  // root still gets in
    EXPECT_TRUE(root.valid());
}

// ---- events -----------------------------------------------------------------------------

TEST(DevioEvent, ManualStaysSetAutomaticReleasesOneWait) {
    Event manual(Event::Reset::Manual, true);
    EXPECT_TRUE(manual.wait(0));
    EXPECT_TRUE(manual.wait(0));
    manual.reset();
    EXPECT_FALSE(manual.wait(0));

    Event automatic(Event::Reset::Automatic);
    automatic.set();
    automatic.set();  // still one release
    EXPECT_TRUE(automatic.wait(0));
    EXPECT_FALSE(automatic.wait(0));

    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        automatic.set();
    });
    // A timeout of -1 waits without limit. The setter sleeps briefly first, so that this thread is
    // normally already asleep when the event is set.
    EXPECT_TRUE(automatic.wait(-1));
    setter.join();
}

TEST(DevioEvent, WaitAnyGivesTheLowestSetIndex) {
    struct Case {
        const char* what;
        bool set0, set1, set2;
        int expected;
    };
    const Case cases[] = {
        {"none", false, false, false, kWaitTimeout},
        {"last", false, false, true, 2},
        {"two", false, true, true, 1},
        {"all", true, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Event a(Event::Reset::Automatic, c.set0), b(Event::Reset::Manual, c.set1),
            d(Event::Reset::Automatic, c.set2);
        // The position in this array is the number wait_any returns. With b and d both set, the
        // expected result is 1, the lower of the two.
        Event* events[] = {&a, &b, &d};
        EXPECT_EQ(wait_any(events, 10), c.expected);
        if (c.expected == 0) {
            EXPECT_FALSE(a.wait(0));  // automatic: taken by wait_any
        }
        if (c.expected == 1) {
            EXPECT_TRUE(b.wait(0));  // manual: stays set
        }
    }
    // With no events there is nothing to wake the caller, so the call reports a timeout instead of
    // failing.
    EXPECT_EQ(wait_any({}, 5), kWaitTimeout);
}

TEST(DevioEvent, WaitAnyWakesWhenAnotherThreadSets) {
    Event a(Event::Reset::Automatic), b(Event::Reset::Automatic);
    Event* events[] = {&a, &b};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        b.set();
    });
    EXPECT_EQ(wait_any(events, -1), 1);
    setter.join();
    // An event can be moved and goes on working under its new name. The old array still points at
    // the moved-from object, so a new one is built for the last wait.
    Event moved = std::move(a);
    moved.set();
    Event* after[] = {&moved};
    EXPECT_EQ(wait_any(after, 0), 0);
}

// Several threads asleep on one event: a manual one wakes them all, an automatic one
// exactly one of them per set, and none is left asleep while the event is set.
TEST(DevioEvent, SleepersOfOneEventAreAllWokenOrExactlyOne) {
    constexpr int kSleepers = 4;
    for (const auto reset : {Event::Reset::Manual, Event::Reset::Automatic}) {
        const bool manual = reset == Event::Reset::Manual;
        SCOPED_TRACE(manual ? "manual" : "automatic");
        Event e(reset);
        // Never set. It takes index 0 so that a sleeper woken by e gets 1, which also checks that
        // a wait on several events reports the right one.
        Event other(Event::Reset::Automatic);
        std::atomic<int> woken{0};
        std::vector<std::thread> sleepers;
        for (int i = 0; i < kSleepers; ++i) {
            sleepers.emplace_back([&] {
                Event* both[] = {&other, &e};
                if (wait_any(both, 5000) == 1) ++woken;
            });
        }
        // Gives the sleepers time to fall asleep, since the test is about waking threads and not
        // about finding the event already set.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        e.set();
        if (manual) {
            for (auto& t : sleepers) t.join();
            EXPECT_EQ(woken.load(), kSleepers);
            continue;
        }
        // Leaves time for a second sleeper to wake by mistake before the count is checked. The
        // sleepers' own limit of five seconds is far longer than this pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(woken.load(), 1);
        // A set before the last one was taken adds nothing, so one at a time.
        for (int i = 1; i < kSleepers; ++i) {
            e.set();
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // Waits until the count moves on from i: after the first set it is 1, and the three
            // further sets take it to 2, 3 and 4. If a wake-up is lost, the loop ends after five
            // seconds and the final count shows it.
            while (woken.load() == i && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        for (auto& t : sleepers) t.join();
        EXPECT_EQ(woken.load(), kSleepers);
        EXPECT_FALSE(e.wait(0)) << "every set was taken once";
    }
}

}  // namespace
