// The daemons' polkit client against the real polkitd on a private system bus
// (tests/support/polkit-sandbox): the package's policy and rule, and a test rule that
// decides for the sandbox's users.
#include "drivers/host/polkit_authority.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/polkit_peers.h"

namespace {

using drivers::Action;
using drivers::Answer;
using drivers::PeerProcess;
using drivers::PolkitAuthority;
using drivers::Verdict;
using talv_test::in_polkit_sandbox;
using talv_test::Listener;
using talv_test::serve_until;
using talv_test::UserClient;
namespace fs = std::filesystem;

std::optional<Verdict> ask(PolkitAuthority& authority, const PeerProcess& peer, Action action,
                           bool interactive = false, int guard_ms = 10000) {
    bool done = false;
    Verdict got;
    authority.check(peer, action, interactive, [&](const Verdict& v) {
        got = v;
        done = true;
    });
    if (!serve_until(authority, done, guard_ms)) return std::nullopt;
    return got;
}

class PolkitAuthorityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!in_polkit_sandbox()) GTEST_SKIP() << "runs inside tests/support/polkit-sandbox";
        std::string why;
        authority_ = PolkitAuthority::connect({}, why);
        ASSERT_NE(authority_, nullptr) << why;
    }

    std::unique_ptr<PolkitAuthority> authority_;
    Listener listener_;
};

TEST(PolkitActions, IdsAndRefusalText) {
    EXPECT_STREQ(drivers::action_id(Action::Attach), "org.talverinoksum.attach");
    EXPECT_STREQ(drivers::action_id(Action::DetachAny), "org.talverinoksum.detach-any");
    EXPECT_STREQ(drivers::action_id(Action::ManageRules), "org.talverinoksum.manage-rules");
    EXPECT_EQ(drivers::refusal_text(Action::Attach),
              "not authorised to attach devices (org.talverinoksum.attach)");
}

TEST_F(PolkitAuthorityTest, PeerIsTheProcessThatConnected) {
    UserClient client(listener_, "talvtest-yes");
    ASSERT_GE(client.socket(), 0);
    PeerProcess peer;
    ASSERT_EQ(peer.read_peer(client.socket()), 0);
    EXPECT_EQ(peer.pid(), client.pid());
    EXPECT_EQ(peer.uid(), getpwnam("talvtest-yes")->pw_uid);
    EXPECT_GT(peer.start_time(), 0u);
    EXPECT_GE(peer.pidfd(), 0);
}

TEST_F(PolkitAuthorityTest, AnswersFromPolicyAndRules) {
    struct Case {
        const char* user;
        Action action;
        bool interactive;
        Answer expected;
    };
    const Case cases[] = {
        {"talvtest-yes", Action::Attach, false, Answer::Yes},
        {"talvtest-no", Action::Attach, false, Answer::No},
        {"talvtest-no", Action::Attach, true, Answer::No},
        // Authentication needed and no agent registered: refused, with or without
        // permission to ask.
        {"talvtest-admin", Action::Attach, false, Answer::NeedsAgent},
        {"talvtest-admin", Action::Attach, true, Answer::NeedsAgent},
        // The shipped rule lets the drivers' group attach, and nothing more.
        {"talvtest-member", Action::Attach, false, Answer::Yes},
        {"talvtest-member", Action::DetachAny, false, Answer::NeedsAgent},
        // Defaults: outside an active local session attaching needs an administrator,
        // and so does detaching another user's device, for anybody.
        {"talvtest-other", Action::Attach, false, Answer::NeedsAgent},
        {"talvtest-yes", Action::DetachAny, false, Answer::NeedsAgent},
        {"talvtest-yes", Action::ManageRules, false, Answer::NeedsAgent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + drivers::action_id(c.action) +
                     (c.interactive ? " interactive" : ""));
        UserClient client(listener_, c.user);
        ASSERT_GE(client.socket(), 0);
        PeerProcess peer;
        ASSERT_EQ(peer.read_peer(client.socket()), 0);
        auto verdict = ask(*authority_, peer, c.action, c.interactive);
        ASSERT_TRUE(verdict.has_value());
        EXPECT_EQ(verdict->answer, c.expected) << verdict->detail;
        EXPECT_EQ(verdict->allowed(), c.expected == Answer::Yes);
    }
    EXPECT_EQ(authority_->pending(), 0u);
}

TEST_F(PolkitAuthorityTest, ClientThatEndedIsNeverAllowed) {
    // The process is asked about by its pidfd and start time: once it has ended,
    // nothing that takes its pid later can be granted in its name.
    UserClient client(listener_, "talvtest-yes");
    PeerProcess peer;
    ASSERT_EQ(peer.read_peer(client.socket()), 0);
    client.end();
    auto verdict = ask(*authority_, peer, Action::Attach);
    ASSERT_TRUE(verdict.has_value());
    EXPECT_FALSE(verdict->allowed());
}

TEST_F(PolkitAuthorityTest, PeerThatHasGoneIsNotRead) {
    UserClient client(listener_, "talvtest-yes");
    client.end();
    PeerProcess peer;
    EXPECT_EQ(peer.read_peer(client.socket()), ESRCH);
}

TEST_F(PolkitAuthorityTest, CancelledCheckNeverAnswers) {
    UserClient client(listener_, "talvtest-yes");
    PeerProcess peer;
    ASSERT_EQ(peer.read_peer(client.socket()), 0);
    bool called = false;
    const auto id =
        authority_->check(peer, Action::Attach, true, [&](const Verdict&) { called = true; });
    authority_->cancel(id);
    EXPECT_EQ(authority_->pending(), 0u);
    // A later check still gets its answer, and the cancelled one stays silent.
    auto verdict = ask(*authority_, peer, Action::Attach);
    ASSERT_TRUE(verdict.has_value());
    EXPECT_TRUE(verdict->allowed());
    EXPECT_FALSE(called);
}

TEST_F(PolkitAuthorityTest, SilentAuthorityRefusesOnlyThePendingCheck) {
    std::string why;
    auto quick = PolkitAuthority::connect({std::chrono::milliseconds(400)}, why);
    ASSERT_NE(quick, nullptr) << why;
    UserClient client(listener_, "talvtest-yes");
    PeerProcess peer;
    ASSERT_EQ(peer.read_peer(client.socket()), 0);
    const pid_t polkitd = std::atoi(std::getenv("TALV_POLKITD_PID"));
    ASSERT_EQ(kill(polkitd, SIGSTOP), 0);
    auto stalled = ask(*quick, peer, Action::Attach, false, 5000);
    kill(polkitd, SIGCONT);
    ASSERT_TRUE(stalled.has_value());
    EXPECT_EQ(stalled->answer, Answer::TimedOut) << stalled->detail;
    auto after = ask(*quick, peer, Action::Attach);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->answer, Answer::Yes) << after->detail;
}

// Starts a bus of the test's own in `dir` that lets anybody own any name (with `owners`)
// or none; its address, and the daemon's pid in `pid`.
std::string start_bus(const std::string& dir, bool owners, pid_t& pid) {
    const std::string address = "unix:path=" + dir + "/bus";
    const std::string conf = dir + "/bus.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    std::fprintf(f,
                 "<busconfig><type>system</type><listen>%s</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow user=\"*\"/>%s"
                 "<allow send_type=\"method_call\"/><allow send_type=\"signal\"/>"
                 "<allow send_requested_reply=\"true\" send_type=\"method_return\"/>"
                 "<allow send_requested_reply=\"true\" send_type=\"error\"/>"
                 "<allow receive_type=\"method_call\"/><allow receive_type=\"method_return\"/>"
                 "<allow receive_type=\"error\"/><allow receive_type=\"signal\"/>"
                 "</policy></busconfig>\n",
                 address.c_str(), owners ? "<allow own=\"*\"/>" : "");
    std::fclose(f);
    pid = fork();
    if (pid == 0) {
        execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + conf).c_str(), "--nofork",
               "--nopidfile", "--nosyslog", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists(dir + "/bus"); ++i) usleep(10000);
    return address;
}

// A bus of the test's own with a stand-in for polkit that never answers, so that the
// bus can be taken away while a check waits on it.
class SpareBus {
  public:
    SpareBus() {
        char tmpl[] = "/tmp/talv-pk-bus.XXXXXX";
        dir_ = mkdtemp(tmpl);
        address_ = start_bus(dir_, true, bus_);
        int ready[2];
        if (pipe(ready) != 0) return;
        stand_in_ = fork();
        if (stand_in_ == 0) {
            close(ready[0]);
            sd_bus* b = nullptr;
            if (sd_bus_new(&b) < 0 || sd_bus_set_address(b, address_.c_str()) < 0 ||
                sd_bus_set_bus_client(b, 1) < 0 || sd_bus_start(b) < 0 ||
                sd_bus_request_name(b, "org.freedesktop.PolicyKit1", 0) < 0)
                _exit(5);
            (void)!write(ready[1], "r", 1);
            for (;;) pause();  // takes every call and answers none
        }
        close(ready[1]);
        char c;
        ok_ = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~SpareBus() {
        stop_bus();
        if (stand_in_ > 0) {
            kill(stand_in_, SIGKILL);
            waitpid(stand_in_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }
    bool ok() const { return ok_; }
    const std::string& address() const { return address_; }
    void stop_bus() {
        if (bus_ <= 0) return;
        kill(bus_, SIGKILL);
        waitpid(bus_, nullptr, 0);
        bus_ = -1;
    }

  private:
    std::string dir_, address_;
    pid_t bus_ = -1, stand_in_ = -1;
    bool ok_ = false;
};

// Points sd-bus's system bus elsewhere for one test.
class SystemBusAddress {
  public:
    explicit SystemBusAddress(const std::string& address) {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SystemBusAddress() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
};

TEST_F(PolkitAuthorityTest, BusThatGoesRefusesThePendingCheckAndTheNext) {
    SpareBus spare;
    ASSERT_TRUE(spare.ok());
    SystemBusAddress to_spare(spare.address());
    std::string why;
    auto authority = PolkitAuthority::connect({}, why);
    ASSERT_NE(authority, nullptr) << why;
    UserClient client(listener_, "talvtest-yes");
    PeerProcess peer;
    ASSERT_EQ(peer.read_peer(client.socket()), 0);
    bool done = false;
    Verdict got;
    authority->check(peer, Action::Attach, false, [&](const Verdict& v) {
        got = v;
        done = true;
    });
    bool never = false;
    serve_until(*authority, never, 200);  // the question is on its way and unanswered
    EXPECT_EQ(authority->pending(), 1u);
    spare.stop_bus();
    ASSERT_TRUE(serve_until(*authority, done, 5000));
    EXPECT_EQ(got.answer, Answer::Unreachable) << got.detail;
    EXPECT_FALSE(got.detail.empty());
    // With no bus to open again, the next check is refused at once, from process().
    auto next = ask(*authority, peer, Action::Attach, false, 2000);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->answer, Answer::Unreachable);
}

TEST(PolkitAuthorityAbsent, NoBusNoAuthority) {
    SystemBusAddress nowhere("unix:path=/nonexistent/talv-no-bus");
    std::string why;
    EXPECT_EQ(PolkitAuthority::connect({}, why), nullptr);
    EXPECT_NE(why.find("bus"), std::string::npos) << why;
}

TEST(PolkitAuthorityAbsent, BusWithoutPolkitNoAuthority) {
    if (!in_polkit_sandbox()) GTEST_SKIP() << "runs inside tests/support/polkit-sandbox";
    // A bus where nobody owns polkit's name and nothing starts it.
    char tmpl[] = "/tmp/talv-pk-empty.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    pid_t bus = -1;
    const std::string address = start_bus(dir, false, bus);
    {
        SystemBusAddress to_empty(address);
        std::string why;
        EXPECT_EQ(PolkitAuthority::connect({}, why), nullptr);
        EXPECT_NE(why.find("org.freedesktop.PolicyKit1"), std::string::npos) << why;
    }
    kill(bus, SIGKILL);
    waitpid(bus, nullptr, 0);
    fs::remove_all(dir);
}

}  // namespace
