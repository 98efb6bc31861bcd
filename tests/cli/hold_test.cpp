// The attach command's hold on an older-driver device, in process against a scripted box
// and a scripted driver: what it says and how it ends when the device is detached, lost
// and attached again, lost for good, interrupted while lost, and kept after the attach
// worker has given up; and the cause it names when an attempt fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "attach/vhci.h"
#include "cli/cli_ports.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/scripted_box.h"
#include "tests/support/scripted_vbus_driver.h"

using namespace forward_test;

namespace {

// Runs attach_vhci_until on a thread of its own while the test plays the box and the driver, then
// checks what the call reported through its callbacks and how it returned. Hold takes one attached
// device through the steps its case switches on, in the fixed order lose, relist, attach again,
// stop. AttemptFailure makes attempts fail and compares the cause in the error or retry line. Both
// start the attach manager before a case, stop it afterwards, and expect slot 0 of attach_slots to
// be free at the end. The last test checks the waits of CliBackoff by themselves.
struct HoldCase {
    const char* name;
    bool keep;
    bool lose;            // the box drops the connection
    // Read only when lose is set. False empties the box's list, so later attempts are told that
    // the device is not there.
    bool stays_listed;    // ... and still lists the device
    bool fast_retries;    // the worker's pauses end at once
    // Needs lose without stays_listed, so that the worker runs out of attempts, and keep, so that
    // the hold outlives it.
    bool relist;          // listed again once the worker has given up
    bool attached_again;  // the device comes back before the end
    bool stop;            // the test interrupts the hold
    CliHoldEnd end;
};

class Hold : public ::testing::TestWithParam<HoldCase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(driver_.running());
        box_.set_devices({BoxDevice{"1-1"}});
        attach_manager_start();
    }
    // Also runs when an assertion has left the test early. Setting stop_ first lets the join
    // return, and the join must come before the members that the callbacks write to are destroyed.
    void TearDown() override {
        stop_ = true;
        if (hold_.joinable()) hold_.join();
        attach_manager_stop();
        for (int conn : conns_) close(conn);
    }

    // The hold chooses the older driver; the next case starts from the newer one again.
    talv_test::ScopedDriverChoice driver_choice_{1};

    // keep and events are copied into the thread because start returns while the hold is still
    // running. The other state is reached through this and outlives the thread thanks to the join
    // in TearDown.
    void start(bool keep) {
        CliHoldEvents events;
        events.attached = [this](const CliDevice& d) {
            note("attached " + std::to_string(d.port));
        };
        events.lost = [this](const std::string& why) { note("lost: " + why); };
        events.attached_again = [this](const CliDevice& d) {
            note("again " + std::to_string(d.port));
        };
        events.not_yet = [this](const std::string& why) { note("not yet: " + why); };
        hold_ = std::thread([this, keep, events] {
            end_ = attach_vhci_until(
                "127.0.0.1", "1-1", 15000, keep, [this] { return stop_.load(); }, events, error_);
            // Set after end_ has been written, so a test that sees it true can join without a long
            // wait.
            ended_ = true;
        });
    }

    // The callbacks can add lines while the test thread is polling, so each use of said_ takes the
    // mutex.
    void note(const std::string& line) {
        std::lock_guard lock(mutex_);
        said_.push_back(line);
    }
    bool said(const std::string& start) {
        std::lock_guard lock(mutex_);
        for (const std::string& line : said_) {
            if (line.rfind(start, 0) == 0) return true;
        }
        return false;
    }
    std::string all_said() {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const std::string& line : said_) text += line + "\n";
        return text;
    }
    // On success conns_ owns the descriptor until the test or TearDown closes it. A negative
    // result stores nothing.
    bool take_connection() {
        int conn = box_.take_imported(8000);
        if (conn < 0) return false;
        conns_.push_back(conn);
        return true;
    }

    ScriptedVbusDriver driver_;
    ScriptedBox box_{3240};
    std::thread hold_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    // No case expects this starting value, so a hold that never stored its result cannot pass.
    // Like error_, it has no lock and is read only after the join.
    CliHoldEnd end_ = CliHoldEnd::NotAttached;
    std::string error_;
    std::mutex mutex_;
    std::vector<std::string> said_;
    std::vector<int> conns_;
};

TEST_P(Hold, SaysWhatHappensAndEndsAsItShould) {
    const HoldCase& c = GetParam();
    start(c.keep);
    ASSERT_TRUE(take_connection());
    ASSERT_TRUE(eventually([this] { return said("attached 1"); }, 5000)) << all_said();
    if (c.lose) {
        // Set before the connection closes, so it is in place when the retries begin.
        // LostAndGaveUp has to get through 21 failed attempts within the 20 seconds allowed for
        // the end.
        if (c.fast_retries) attach_event->set();
        // The list is emptied before the close. In the other order a quick retry could still find
        // the device and attach it.
        if (!c.stays_listed) box_.set_devices({});
        close(conns_.back());
        // Dropped from conns_ so that TearDown does not close the same number again, which could
        // by then belong to another open descriptor.
        conns_.pop_back();
        ASSERT_TRUE(eventually([this] { return said("lost: lost 1-1 from 127.0.0.1"); }, 3000))
            << all_said();
    }
    if (c.relist) {
        // An inactive slot shows that the worker has finished. Listing the device sooner would let
        // the worker attach it, and the case would no longer show the hold carrying on without it.
        ASSERT_TRUE(eventually([] { return attach_slots[0].active.load() == 0; }, 10000))
            << "the worker gives up";
        box_.set_devices({BoxDevice{"1-1"}});
    }
    if (c.attached_again) {
        ASSERT_TRUE(take_connection());
        ASSERT_TRUE(eventually([this] { return said("again 1"); }, 5000)) << all_said();
    }
    // Without stop the hold has to end by itself, as in LostAndGaveUp.
    if (c.stop) stop_ = true;
    // Polled before the join so that a hold that does not end fails here with the lines said so
    // far. TearDown then interrupts it.
    ASSERT_TRUE(eventually([this] { return ended_.load(); }, 20000)) << all_said();
    hold_.join();
    EXPECT_EQ(end_, c.end) << error_ << "\n" << all_said();
    if (c.end == CliHoldEnd::GaveUp) {
        EXPECT_EQ(error_,
                  "gave up on 1-1 from 127.0.0.1 after 21 failed attempts: the box at 127.0.0.1 "
                  "does not list 1-1");
    }
    if (c.end == CliHoldEnd::InterruptedLost) {
        EXPECT_EQ(error_, "interrupted while 1-1 from 127.0.0.1 was not attached");
    }
    // Checked for each way of ending, since a slot left active would carry over into the next case
    // of the same process.
    EXPECT_EQ(attach_slots[0].active.load(), 0u) << "nothing stays booked";
    EXPECT_EQ(attach_slots[0].port.load(), -1);
}

// The flags follow the field order keep, lose, stays_listed, fast_retries, relist, attached_again,
// stop. An interrupt gives Detached while the device is attached, including after it came back,
// and InterruptedLost while it is gone. LostAndGaveUp and KeptAfterTheWorkerGaveUp lose the device
// in the same way; keep decides whether the hold ends with the worker.
INSTANTIATE_TEST_SUITE_P(
    Cases, Hold,
    ::testing::Values(HoldCase{"DetachedAfterSuccess", false, false, true, false, false, false,
                               true, CliHoldEnd::Detached},
                      HoldCase{"LostAndAttachedAgain", false, true, true, false, false, true, true,
                               CliHoldEnd::Detached},
                      HoldCase{"LostAndGaveUp", false, true, false, true, false, false, false,
                               CliHoldEnd::GaveUp},
                      HoldCase{"InterruptedAfterALoss", false, true, false, false, false, false,
                               true, CliHoldEnd::InterruptedLost},
                      HoldCase{"KeptAfterTheWorkerGaveUp", true, true, false, true, true, true,
                               true, CliHoldEnd::Detached}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed attempt as the box or the driver makes it fail, and the cause the command
// names: in its failure line, or in its retry line when it keeps trying.
struct FailureCase {
    const char* name;
    // When false no box is created, and listed and answer are not read.
    bool box_up;
    bool listed;
    ImportAnswer answer;
    int plugin_refusal;  // errno of the driver's refusal, 0 none
    bool ports_full;
    bool keep;
    // Just the middle of the expected line; the test adds the words around it, which depend on
    // keep.
    const char* cause;
};

class AttemptFailure : public ::testing::TestWithParam<FailureCase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(driver_.running());
        attach_manager_start();
    }
    void TearDown() override { attach_manager_stop(); }

    talv_test::ScopedDriverChoice driver_choice_{1};
    ScriptedVbusDriver driver_;
};

TEST_P(AttemptFailure, NamesTheCause) {
    const FailureCase& c = GetParam();
    // Created in the test and not in the fixture, because NoBox needs nothing listening on port
    // 3240.
    std::optional<ScriptedBox> box;
    if (c.box_up) {
        box.emplace(3240);
        if (c.listed) box->set_devices({BoxDevice{"1-1"}});
        box->set_import_answer(c.answer);
    }
    // Both settings are made before the hold starts, so the first attempt already meets them.
    driver_.refuse_plugins(c.plugin_refusal);
    driver_.fill_ports(c.ports_full);

    std::mutex mutex;
    std::vector<std::string> retries;
    CliHoldEvents events;
    events.attached = [](const CliDevice&) {};
    events.lost = [](const std::string&) {};
    events.attached_again = [](const CliDevice&) {};
    events.not_yet = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        retries.push_back(line);
    };
    std::atomic<bool> stop{false};
    std::string error;
    // Neither branch below expects Detached, so a result that was never stored fails the test.
    CliHoldEnd end = CliHoldEnd::Detached;
    std::thread hold([&] {
        end = attach_vhci_until(
            "127.0.0.1", "1-1", 15000, c.keep, [&] { return stop.load(); }, events, error);
    });
    if (c.keep) {
        const bool retried = eventually(
            [&] {
                std::lock_guard lock(mutex);
                return !retries.empty();
            },
            10000);
        // Stop and join come before the assertion: a failed ASSERT returns from the function, and
        // destroying a thread that is still joinable ends the process.
        stop = true;
        hold.join();
        ASSERT_TRUE(retried);
        // More retries may be noted before the stop takes effect, so only the first is compared.
        EXPECT_EQ(retries.front(), std::string("could not attach 1-1 from 127.0.0.1 yet: ") +
                                       c.cause + "; trying again");
        // An interrupt before the first success ends the same way as one after a loss.
        EXPECT_EQ(end, CliHoldEnd::InterruptedLost);
    } else {
        hold.join();
        EXPECT_EQ(end, CliHoldEnd::NotAttached);
        EXPECT_EQ(error,
                  std::string("could not attach 1-1 from 127.0.0.1 through the older driver: ") +
                      c.cause);
    }
    EXPECT_EQ(attach_slots[0].active.load(), 0u) << "nothing stays booked";
    EXPECT_EQ(attach_slots[0].port.load(), -1);
    EXPECT_TRUE(driver_.plugins().empty());
    // Polled because the worker may close its handle slightly after the hold has returned.
    EXPECT_TRUE(eventually([this] { return driver_.handles_open() == 0; }, 3000))
        << "the worker's handle is closed";
}

// The cases go step by step further into an attempt: reaching the box, finding the device,
// importing it, finding a port, plugging it in. ImportClosed and ImportClosedKept share one cause
// and differ in the line that carries it. EBUSY and EINVAL have wording of their own, while ENODEV
// shows the system's error text.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttemptFailure,
    ::testing::Values(
        FailureCase{"NoBox", false, true, ImportAnswer::Accept, 0, false, false,
                    "no USB/IP service answers at 127.0.0.1:3240"},
        FailureCase{"NotListed", true, false, ImportAnswer::Accept, 0, false, false,
                    "the box at 127.0.0.1 does not list 1-1"},
        FailureCase{"ImportClosed", true, true, ImportAnswer::CloseAtOnce, 0, false, false,
                    "the box at 127.0.0.1 closed the connection during the import of 1-1"},
        FailureCase{"ImportClosedKept", true, true, ImportAnswer::CloseAtOnce, 0, false, true,
                    "the box at 127.0.0.1 closed the connection during the import of 1-1"},
        FailureCase{"ImportRefused", true, true, ImportAnswer::Refuse, 0, false, false,
                    "the box at 127.0.0.1 refused to hand over 1-1 (it does not export it, or "
                    "another client holds it)"},
        FailureCase{"ImportOfAnotherDevice", true, true, ImportAnswer::OtherBusid, 0, false, false,
                    "the box at 127.0.0.1 answered the import of 1-1 with another device"},
        FailureCase{"EveryPortInUse", true, true, ImportAnswer::Accept, 0, true, false,
                    "no free port for 1-1 from 127.0.0.1: every port of the older driver is in "
                    "use (detach a device)"},
        FailureCase{"PluginBusy", true, true, ImportAnswer::Accept, EBUSY, false, false,
                    "the kernel refused to attach 1-1 from 127.0.0.1: the port was taken "
                    "meanwhile (EBUSY); try again"},
        FailureCase{"PluginInvalid", true, true, ImportAnswer::Accept, EINVAL, false, false,
                    "the driver or the kernel refused to attach 1-1 from 127.0.0.1 as invalid "
                    "(EINVAL); the driver's log says which"},
        FailureCase{"PluginRefusedOtherwise", true, true, ImportAnswer::Accept, ENODEV, false, true,
                    "the older driver refused to attach 1-1 from 127.0.0.1 (No such device)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliBackoff, DoublesFromOneSecondUpToThirty) {
    CliBackoff backoff;
    std::vector<int> waits;
    for (int i = 0; i < 7; ++i) waits.push_back(backoff.next());
    // Doubling 16000 would give 32000, so the sixth wait is cut to 30000 and the seventh stays
    // there.
    EXPECT_EQ(waits, (std::vector<int>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
    backoff.reset();
    EXPECT_EQ(backoff.next(), 1000);
}

}  // namespace
