// The daemons' gate per handle and action, against the real polkitd of the sandbox.
#include "drivers/host/access_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "tests/support/polkit_peers.h"

namespace {

using drivers::AccessGate;
using drivers::Action;
using drivers::PolkitAuthority;
using talv_test::in_polkit_sandbox;
using talv_test::Listener;
using talv_test::serve_until;
using talv_test::UserClient;
using Decision = AccessGate::Decision;

// Tests how the gate admits handles and decides what each may do, with questions answered by a
// running polkitd. A handle is opened with its peer's socket and uid, then ask() either decides at
// once or returns Waiting and calls back when the answer is in; decide() wraps that round trip.
// The fixture's tests need the polkit sandbox and its accounts, and are skipped elsewhere. The
// last test runs anywhere, as its gate has no authority.
uid_t uid_of(const char* user) {
    return getpwnam(user)->pw_uid;
}

class AccessGateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp also skips the test body, so gate_ is not used while it is still null.
        if (!in_polkit_sandbox()) GTEST_SKIP() << "runs inside tests/support/polkit-sandbox";
        std::string why;
        auto authority = PolkitAuthority::connect({}, why);
        ASSERT_NE(authority, nullptr) << why;
        gate_ = std::make_unique<AccessGate>(std::move(authority));
    }

    // Asks until polkit has answered; the decision then.
    Decision decide(AccessGate::Handle handle, Action action) {
        bool resumed = false;
        // The first ask may only send the question. serve_until then runs the gate until the
        // callback sets `resumed`, and the second ask, with no callback, picks up the kept answer.
        // A result of Waiting therefore means that no answer came in time.
        Decision d = gate_->ask(handle, action, [&] { resumed = true; });
        if (d != Decision::Waiting) return d;
        if (!serve_until(*gate_, resumed)) return Decision::Waiting;
        return gate_->ask(handle, action, {});
    }

    std::unique_ptr<AccessGate> gate_;
    Listener listener_;
};

TEST_F(AccessGateTest, EachHandleIsAskedAboutOnItsOwn) {
    UserClient yes(listener_, "talvtest-yes"), no(listener_, "talvtest-no");
    ASSERT_EQ(gate_->open(1, yes.socket(), uid_of("talvtest-yes")), 0);
    ASSERT_EQ(gate_->open(2, no.socket(), uid_of("talvtest-no")), 0);
    EXPECT_FALSE(gate_->authorised(1));
    EXPECT_EQ(decide(1, Action::Attach), Decision::Allowed);
    EXPECT_TRUE(gate_->authorised(1));
    EXPECT_EQ(decide(2, Action::Attach), Decision::Refused);
    EXPECT_FALSE(gate_->authorised(2));
    // The answers are kept for the handle: no second question for either.
    EXPECT_EQ(gate_->ask(1, Action::Attach, {}), Decision::Allowed);
    EXPECT_EQ(gate_->ask(2, Action::Attach, {}), Decision::Refused);
    // Nothing pending shows that the two repeated asks were settled from kept answers and sent no
    // question.
    EXPECT_EQ(gate_->authority()->pending(), 0u);
    // One action allowed is not another.
    EXPECT_EQ(decide(1, Action::DetachAny), Decision::Refused);
    // A second handle of the same user is asked about afresh.
    UserClient yes2(listener_, "talvtest-yes");
    ASSERT_EQ(gate_->open(3, yes2.socket(), uid_of("talvtest-yes")), 0);
    // Waiting, although handle 1 of this user was already allowed the same action: answers belong
    // to the handle, not the uid.
    EXPECT_EQ(gate_->ask(3, Action::Attach, {}), Decision::Waiting);
}

TEST_F(AccessGateTest, RootIsNeverAsked) {
    UserClient root(listener_, "root");
    ASSERT_EQ(gate_->open(1, root.socket(), 0), 0);
    // Holds before any ask, unlike the other users' handles, which become authorised through an
    // answer.
    EXPECT_TRUE(gate_->authorised(1));
    EXPECT_EQ(gate_->ask(1, Action::DetachAny, {}), Decision::Allowed);
    EXPECT_EQ(gate_->authority()->pending(), 0u);
}

TEST_F(AccessGateTest, HandleThatGoesWhileAskedIsForgotten) {
    UserClient yes(listener_, "talvtest-yes");
    ASSERT_EQ(gate_->open(1, yes.socket(), uid_of("talvtest-yes")), 0);
    bool resumed = false;
    ASSERT_EQ(gate_->ask(1, Action::Attach, [&] { resumed = true; }), Decision::Waiting);
    gate_->close(1);
    // Closing withdraws the open question, so a late answer has no callback left to run.
    EXPECT_EQ(gate_->authority()->pending(), 0u);
    bool never = false;
    // Nothing sets `never`, so this serves until its limit of 300 runs out and gives a stray
    // answer the chance to arrive.
    serve_until(*gate_, never, 300);
    EXPECT_FALSE(resumed);
    EXPECT_EQ(gate_->ask(1, Action::Attach, {}), Decision::Refused);
}

TEST_F(AccessGateTest, UnauthorisedHandlesAreFewPerUserAndShortLived) {
    const uid_t no = uid_of("talvtest-no");
    std::vector<std::unique_ptr<UserClient>> clients;
    for (std::size_t i = 0; i < AccessGate::kMaxUnauthorisedPerUser; ++i) {
        clients.push_back(std::make_unique<UserClient>(listener_, "talvtest-no"));
        // Handles are numbered from 10, so they stay clear of 99 and 100 below only while the
        // limit is under 90.
        ASSERT_EQ(gate_->open(10 + i, clients.back()->socket(), no), 0) << i;
    }
    UserClient one_more(listener_, "talvtest-no");
    EXPECT_EQ(gate_->open(99, one_more.socket(), no), EMFILE);
    // Another user is not held back by them.
    UserClient yes(listener_, "talvtest-yes");
    EXPECT_EQ(gate_->open(100, yes.socket(), uid_of("talvtest-yes")), 0);
    // Besides the decision itself, this authorises handle 100, which the expiry check at the end
    // relies on.
    EXPECT_EQ(decide(100, Action::Attach), Decision::Allowed);
    // One closed makes room for one.
    gate_->close(10);
    // The refused open left nothing behind: the same number and socket are accepted once a place
    // is free.
    EXPECT_EQ(gate_->open(99, one_more.socket(), no), 0);

    // None of them outlives its time; the authorised handle stays.
    auto next = AccessGate::Clock::time_point::max();
    // Nothing is due yet, but `next` must drop from max() to the time when the first handle will
    // be.
    EXPECT_TRUE(gate_->expired(AccessGate::Clock::now(), next).empty());
    EXPECT_NE(next, AccessGate::Clock::time_point::max());
    // Taken after every open, so adding the full lifetime reaches the end of even the youngest
    // handle.
    const auto later = AccessGate::Clock::now() + AccessGate::kUnauthorisedLifetime;
    auto due = gate_->expired(later, next);
    // One handle was closed and one added, so the user is back at exactly the limit.
    EXPECT_EQ(due.size(), AccessGate::kMaxUnauthorisedPerUser);
    EXPECT_EQ(std::count(due.begin(), due.end(), 100u), 0);
}

TEST_F(AccessGateTest, PeerThatHasGoneIsNotAdmitted) {
    UserClient yes(listener_, "talvtest-yes");
    yes.end();
    EXPECT_EQ(gate_->open(1, yes.socket(), uid_of("talvtest-yes")), ESRCH);
}

TEST(AccessGateWithoutPolkit, ConnectionIsTheCheck) {
    AccessGate gate(nullptr);
    EXPECT_FALSE(gate.asks_polkit());
    // Without an authority no peer is looked up, so -1 serves as the socket. A user other than
    // root may then attach and nothing more, while root may also detach any.
    EXPECT_EQ(gate.open(1, -1, 61002), 0);
    EXPECT_TRUE(gate.authorised(1));
    EXPECT_EQ(gate.ask(1, Action::Attach, {}), Decision::Allowed);
    EXPECT_EQ(gate.ask(1, Action::DetachAny, {}), Decision::Refused);
    EXPECT_EQ(gate.ask(1, Action::ManageRules, {}), Decision::Refused);
    EXPECT_EQ(gate.open(3, -1, 0), 0);
    EXPECT_EQ(gate.ask(3, Action::DetachAny, {}), Decision::Allowed);
    EXPECT_EQ(gate.fd(), -1);
    EXPECT_EQ(gate.ask(2, Action::Attach, {}), Decision::Refused);  // unknown handle
}

}  // namespace
