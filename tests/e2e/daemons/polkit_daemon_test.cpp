// The newer driver's daemon with the real polkit authority of the sandbox
// (tests/support/polkit-sandbox): who may attach, detach and be served, asked of polkit
// per handle, by processes of the sandbox's users speaking the handle's frames.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "attach/ude_client.h"
#include "devio/wire/frame.h"
#include "drivers/ude/ude_records.h"
#include "drivers/vbus/vbus_records.h"
#include "platform/error.h"
#include "tests/support/driver_test_support.h"
#include "tests/support/polkit_peers.h"

namespace talv_test {
namespace {

namespace fs = std::filesystem;
namespace frame = devio::frame;
namespace ude = drivers::ude;
namespace vbus = drivers::vbus;
using frame::FrameType;

constexpr char kUdeClass[] = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";
constexpr char kVbusClass[] = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";

std::vector<std::uint8_t> plugin_record(const std::string& service, const std::string& busid) {
    std::vector<std::uint8_t> r(ude::kPluginSize, 0);
    put32(r, 0, ude::kPluginSize);
    std::copy(busid.begin(), busid.end(), r.begin() + ude::kPluginBusid);
    std::copy(service.begin(), service.end(), r.begin() + ude::kPluginService);
    const std::string host = "127.0.0.1";
    std::copy(host.begin(), host.end(), r.begin() + ude::kPluginHost);
    return r;
}

std::vector<std::uint8_t> unplug_record(std::int32_t port) {
    std::vector<std::uint8_t> r(ude::kUnplugSize, 0);
    put32(r, 0, ude::kUnplugSize);
    put32(r, 4, static_cast<std::uint32_t>(port));
    return r;
}

// What a client saw: the daemon's first frame (Welcome or Refused), and the answer to
// its one request.
struct Seen {
    std::uint32_t first = 0;  // FrameType
    std::uint32_t first_error = 0;
    std::uint32_t reply = 0;  // FrameType; 0 when none came
    std::uint32_t error = 0;
    std::uint32_t action = 0;  // the action a refusal names
    std::int32_t port = 0;     // a plug-in's port
    int connect_error = 0;     // the connection itself was refused
};

bool recv_header(int fd, frame::Header& h, int timeout_ms) {
    std::uint8_t head[frame::kHeaderSize];
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1 &&
           ::recv(fd, head, sizeof head, MSG_WAITALL) == sizeof head && frame::decode(head, h);
}

// One request on a handle of its own, from a process of `user` (empty: this process's
// own user). `interactive`: the client lets an agent ask for a password.
// `wait_ms`: how long it waits for the answer before it hangs up.
Seen request_as(const std::string& user, const std::string& path, std::uint32_t code,
                const std::vector<std::uint8_t>& in, std::uint32_t out_size,
                bool interactive = false, int wait_ms = 10000) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        if (!user.empty()) {
            passwd* pw = ::getpwnam(user.c_str());
            if (pw == nullptr || ::initgroups(user.c_str(), pw->pw_gid) != 0 ||
                ::setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 ||
                ::setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0)
                ::_exit(3);
        }
        Seen seen;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        frame::Header h;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            seen.connect_error = errno;
        } else if (recv_header(fd, h, 5000)) {
            seen.first = static_cast<std::uint32_t>(h.type);
            seen.first_error = h.arg0;
            if (h.type == FrameType::Welcome) {
                const auto hello =
                    frame::encode({0, FrameType::Hello, 0, frame::kProtocolVersion,
                                   interactive ? frame::kHelloAllowInteraction : 0u});
                const auto head = frame::encode(
                    {static_cast<std::uint32_t>(in.size()), FrameType::Control, 1, code, out_size});
                (void)!::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
                (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                (void)!::send(fd, in.data(), in.size(), MSG_NOSIGNAL);
                if (recv_header(fd, h, wait_ms)) {
                    seen.reply = static_cast<std::uint32_t>(h.type);
                    seen.error = h.arg0;
                    seen.action = h.arg1;
                    std::vector<std::uint8_t> body(h.length);
                    if (h.length > 0 &&
                        ::recv(fd, body.data(), body.size(), MSG_WAITALL) ==
                            static_cast<ssize_t>(body.size()) &&
                        body.size() >= 8)
                        seen.port = static_cast<std::int32_t>(get32(body, 4));
                }
            }
        }
        (void)!::write(pipefd[1], &seen, sizeof seen);
        ::_exit(0);
    }
    ::close(pipefd[1]);
    Seen seen;
    if (::read(pipefd[0], &seen, sizeof seen) != sizeof seen) seen = {};
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (status != 0) ADD_FAILURE() << "the client as " << user << " ended with " << status;
    return seen;
}

Seen plug_in_as(const std::string& user, const std::string& path, const ScriptedPeer& box,
                bool interactive = false) {
    return request_as(user, path, ude::kPlugin, plugin_record(box.service(), "1-2"),
                      ude::kPluginReplySize, interactive);
}

class PolkitDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!in_polkit_sandbox()) GTEST_SKIP() << "runs inside tests/support/polkit-sandbox";
        // The sandbox's users reach the registry through its parent.
        fs::permissions(fs::path(registry_.path()).parent_path(),
                        fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
        fs::permissions(registry_.path(), fs::perms::owner_all | fs::perms::others_exec |
                                              fs::perms::group_exec | fs::perms::others_read |
                                              fs::perms::group_read);
    }
    // `bus`: the system bus the daemon is given ("" the sandbox's).
    bool start_daemon(const std::string& bus = "") {
        return start(driver_dir() + "/ude/usbip_ude_driver", kUdeClass, bus);
    }
    bool start_older_daemon() {
        return start(driver_dir() + "/vhci/usbip_vbus_driver", kVbusClass, "");
    }
    bool start(const std::string& program, const char* class_guid, const std::string& bus) {
        if (!bus.empty()) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
        log_ = registry_.path() + "/daemon.log";
        const bool ok = daemon_.start(program, {"--host=emulated"}, class_guid, log_);
        path_ = interface_path(class_guid);
        return ok && !path_.empty();
    }
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    DevioRegistry registry_;
    DriverProcess daemon_;
    std::string path_, log_;
};

TEST_F(PolkitDaemonTest, YesAttachesAndDetachesItsOwn) {
    ASSERT_TRUE(start_daemon());
    EXPECT_NE(log().find("polkit"), std::string::npos) << log();
    // Everybody may reach the sockets; polkit is the gate.
    EXPECT_EQ(fs::status(registry_.path() + "/registry").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    ScriptedPeer box(import_reply(0, "1-2"), true);
    const Seen plugged = plug_in_as("talvtest-yes", path_, box);
    ASSERT_EQ(plugged.reply, static_cast<std::uint32_t>(FrameType::ControlReply));
    ASSERT_EQ(plugged.error, 0u);
    ASSERT_GT(plugged.port, 0);
    const Seen unplugged =
        request_as("talvtest-yes", path_, ude::kUnplug, unplug_record(plugged.port), 0);
    EXPECT_EQ(unplugged.error, 0u);
}

// Who may unplug a device talvtest-yes plugged in: itself, root and a uid polkit allows
// detach-any; a uid allowed only to attach is refused, naming detach-any, and one
// refused attach is refused that first. A refused device stays (root unplugs it after).
struct DetachCase {
    const char* user;  // "" root
    bool interactive;
    std::uint32_t error;
    std::uint32_t action;  // the action a refusal names
};
constexpr DetachCase kDetachCases[] = {
    {"talvtest-yes", false, 0, 0},
    {"", false, 0, 0},
    {"talvtest-keeper", false, 0, 0},
    {"talvtest-keeper", true, 0, 0},
    {"talvtest-member", false, EACCES, frame::kActionDetachAny},
    // No agent to ask an administrator's password of, even when the client allows one.
    {"talvtest-member", true, EACCES, frame::kActionDetachAny},
    {"talvtest-no", false, EACCES, frame::kActionAttach},
};

std::string who(const DetachCase& c) {
    return std::string(*c.user ? c.user : "root") + (c.interactive ? " interactive" : "");
}

TEST_F(PolkitDaemonTest, DetachingAnotherUsersDeviceNeedsDetachAny) {
    ASSERT_TRUE(start_daemon());
    for (const DetachCase& c : kDetachCases) {
        SCOPED_TRACE(who(c));
        ScriptedPeer box(import_reply(0, "1-2"), true);
        const Seen plugged = plug_in_as("talvtest-yes", path_, box);
        ASSERT_EQ(plugged.error, 0u);
        const Seen seen =
            request_as(c.user, path_, ude::kUnplug, unplug_record(plugged.port), 0, c.interactive);
        EXPECT_EQ(seen.reply, static_cast<std::uint32_t>(FrameType::ControlReply));
        EXPECT_EQ(seen.error, c.error);
        EXPECT_EQ(seen.action, c.action);
        const Seen by_root = request_as("", path_, ude::kUnplug, unplug_record(plugged.port), 0);
        EXPECT_EQ(by_root.error, c.error == 0 ? static_cast<std::uint32_t>(ENOENT) : 0u)
            << "the device " << (c.error == 0 ? "stayed" : "went");
    }
}

std::vector<std::uint8_t> older_plugin_record(int port) {
    std::vector<std::uint8_t> r(vbus::kPluginSize, 0);
    put32(r, 0, 0x00010003);  // devid
    r[10] = 3;                // speed
    r[11] = 1;                // interfaces
    r[15] = static_cast<std::uint8_t>(port);
    return r;
}

std::vector<std::uint8_t> older_unplug_record(int port) {
    std::vector<std::uint8_t> r(vbus::kUnplugSize, 0);
    put32(r, 0, static_cast<std::uint32_t>(port));
    return r;
}

TEST_F(PolkitDaemonTest, TheOlderDriverAsksTheSameForAnotherUsersPort) {
    ASSERT_TRUE(start_older_daemon());
    constexpr int kPort = 9;
    for (const DetachCase& c : kDetachCases) {
        // A port's owner here is root's handle, which stays open (the port goes with it).
        if (*c.user == '\0' || std::string(c.user) == "talvtest-yes") continue;
        SCOPED_TRACE(who(c));
        int error = 0;
        devio::Device owner = devio::Device::open(path_, error);
        ASSERT_TRUE(owner.valid()) << error;
        std::size_t returned = 0;
        ASSERT_TRUE(owner.control(vbus::kPlugin, older_plugin_record(kPort), {}, returned))
            << devio::last_error();
        const Seen seen =
            request_as(c.user, path_, vbus::kUnplug, older_unplug_record(kPort), 0, c.interactive);
        EXPECT_EQ(seen.reply, static_cast<std::uint32_t>(FrameType::ControlReply));
        EXPECT_EQ(seen.error, c.error);
        EXPECT_EQ(seen.action, c.action);
        const bool stayed = owner.control(vbus::kUnplug, older_unplug_record(kPort), {}, returned);
        EXPECT_EQ(stayed, c.error != 0);
    }
}

TEST_F(PolkitDaemonTest, RefusalsComeBeforeAnyImportAndNameTheAction) {
    ASSERT_TRUE(start_daemon());
    struct Case {
        const char* user;
        bool interactive;
    };
    // Said no; and needs an administrator's password with no agent to ask for it,
    // whether or not the client lets one ask.
    for (const Case& c :
         {Case{"talvtest-no", false}, Case{"talvtest-no", true}, Case{"talvtest-admin", false},
          Case{"talvtest-admin", true}, Case{"talvtest-other", false}}) {
        SCOPED_TRACE(std::string(c.user) + (c.interactive ? " interactive" : ""));
        ScriptedPeer box(import_reply(0, "1-2"), true);
        const Seen seen = plug_in_as(c.user, path_, box, c.interactive);
        EXPECT_EQ(seen.first, static_cast<std::uint32_t>(FrameType::Welcome));
        EXPECT_EQ(seen.reply, static_cast<std::uint32_t>(FrameType::ControlReply));
        EXPECT_EQ(seen.error, static_cast<std::uint32_t>(EACCES));
        EXPECT_EQ(seen.action, frame::kActionAttach);
        EXPECT_FALSE(box.wait_request(300)) << "an import started for a refused client";
    }
}

// What the command line and the window show: the attach core's sentence, from a
// process of the refused user.
std::string attach_sentence_as(const std::string& user, const ScriptedPeer& box) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return "";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        passwd* pw = ::getpwnam(user.c_str());
        if (pw == nullptr || ::initgroups(user.c_str(), pw->pw_gid) != 0 ||
            ::setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 ||
            ::setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0)
            ::_exit(3);
        std::int32_t port = 0;
        platform::Error why;
        const int rc = ude_plugin_device("127.0.0.1", box.service(), "1-2", port, why);
        const std::string said = rc == 0 ? "attached" : platform::error_sentence(why);
        (void)!::write(pipefd[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) said.append(buf, n);
    ::close(pipefd[0]);
    ::waitpid(pid, nullptr, 0);
    return said;
}

TEST_F(PolkitDaemonTest, TheToolSaysWhichActionWasRefused) {
    ASSERT_TRUE(start_daemon());
    ScriptedPeer box(import_reply(0, "1-2"), true);
    const std::string said = attach_sentence_as("talvtest-no", box);
    EXPECT_EQ(said.rfind("not authorised to attach devices (org.talverinoksum.attach)", 0), 0u)
        << said;
    EXPECT_EQ(attach_sentence_as("talvtest-yes", box), "attached");
}

TEST_F(PolkitDaemonTest, GroupMemberAttachesByTheShippedRule) {
    ASSERT_TRUE(start_daemon());
    ScriptedPeer box(import_reply(0, "1-2"), true);
    const Seen seen = plug_in_as("talvtest-member", path_, box);
    EXPECT_EQ(seen.error, 0u);
    EXPECT_GT(seen.port, 0);
}

// A process of `user` that opens `count` handles at once and holds them: how many the
// daemon welcomed and refused, and (after `watch_ms`) how many of the welcomed ones it
// has closed since.
struct Flood {
    int welcomed = 0;
    int refused_too_many = 0;
    int closed_later = 0;
};
Flood flood_as(const std::string& user, const std::string& path, int count, int watch_ms,
               const std::function<void()>& meanwhile) {
    int report[2], go_on[2];
    if (::pipe(report) != 0 || ::pipe(go_on) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        ::close(go_on[1]);
        passwd* pw = ::getpwnam(user.c_str());
        if (pw == nullptr || ::initgroups(user.c_str(), pw->pw_gid) != 0 ||
            ::setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 ||
            ::setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0)
            ::_exit(3);
        Flood f;
        std::vector<int> open;
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
            frame::Header h;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                !recv_header(fd, h, 5000))
                continue;
            if (h.type == FrameType::Welcome) {
                ++f.welcomed;
                open.push_back(fd);
            } else if (h.type == FrameType::Refused && h.arg0 == EMFILE) {
                ++f.refused_too_many;
            }
        }
        (void)!::write(report[1], &f, sizeof f);
        char c;
        (void)!::read(go_on[0], &c, 1);
        // Each welcomed handle that the daemon ends shows as end of file.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(watch_ms);
        for (int fd : open) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            std::uint8_t b;
            if (::poll(&p, 1, std::max<int>(0, static_cast<int>(left.count()))) == 1 &&
                ::recv(fd, &b, 1, 0) == 0)
                ++f.closed_later;
        }
        (void)!::write(report[1], &f, sizeof f);
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(go_on[0]);
    Flood f;
    (void)!::read(report[0], &f, sizeof f);
    meanwhile();
    (void)!::write(go_on[1], "g", 1);
    if (::read(report[0], &f, sizeof f) != sizeof f) f = {};
    ::close(report[0]);
    ::close(go_on[1]);
    ::waitpid(pid, nullptr, 0);
    return f;
}

TEST_F(PolkitDaemonTest, UnauthorisedHandlesAreFewShortLivedAndOthersAreServed) {
    ASSERT_TRUE(start_daemon());
    Seen other;
    ScriptedPeer box(import_reply(0, "1-2"), true);
    const Flood f = flood_as("talvtest-no", path_, 20, 8000,
                             [&] { other = plug_in_as("talvtest-yes", path_, box); });
    EXPECT_GT(f.welcomed, 0);
    EXPECT_LE(f.welcomed, 8);
    EXPECT_EQ(f.welcomed + f.refused_too_many, 20);
    // Idle and never allowed anything: each closed within seconds.
    EXPECT_EQ(f.closed_later, f.welcomed);
    EXPECT_EQ(other.error, 0u);
}

TEST_F(PolkitDaemonTest, SilentPolkitRefusesOnlyWhatWaitsOnIt) {
    ASSERT_TRUE(start_daemon());
    const pid_t polkitd = std::atoi(std::getenv("TALV_POLKITD_PID"));
    ScriptedPeer box(import_reply(0, "1-2"), true);
    ASSERT_EQ(::kill(polkitd, SIGSTOP), 0);
    const Seen stalled = plug_in_as("talvtest-yes", path_, box);
    // A client that hangs up while its question waits leaves nothing behind.
    const Seen gone =
        request_as("talvtest-yes", path_, ude::kPlugin, plugin_record(box.service(), "1-2"),
                   ude::kPluginReplySize, false, 200);
    // Root is never asked, so it is served while polkit is silent.
    std::vector<std::uint8_t> list_header(4, 0);
    put32(list_header, 0, 1112);
    const Seen root = request_as("", path_, ude::kListImported, list_header, 4436);
    ::kill(polkitd, SIGCONT);
    EXPECT_EQ(stalled.reply, static_cast<std::uint32_t>(FrameType::ControlReply));
    EXPECT_NE(stalled.error, 0u);
    EXPECT_FALSE(box.wait_request(100));
    EXPECT_EQ(root.error, 0u);
    EXPECT_EQ(gone.reply, 0u);
    // The next question gets its answer.
    ScriptedPeer box2(import_reply(0, "1-2"), true);
    EXPECT_EQ(plug_in_as("talvtest-yes", path_, box2).error, 0u);
}

TEST_F(PolkitDaemonTest, WithoutABusTheGroupIsTheGate) {
    ASSERT_TRUE(start_daemon("unix:path=/nonexistent/talv-no-bus"));
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string said = log();
    EXPECT_NE(said.find("no polkit"), std::string::npos) << said;
    ScriptedPeer box(import_reply(0, "1-2"), true);
    // Not a member: the folder keeps it from the socket, whatever polkit would say.
    EXPECT_EQ(fs::status(registry_.path() + "/registry").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const Seen outsider = plug_in_as("talvtest-yes", path_, box);
    EXPECT_EQ(outsider.connect_error, EACCES);
    EXPECT_EQ(outsider.reply, 0u);
    const Seen member = plug_in_as("talvtest-member", path_, box);
    EXPECT_EQ(member.error, 0u);
    EXPECT_GT(member.port, 0);
}

}  // namespace
}  // namespace talv_test
