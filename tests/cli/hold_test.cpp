// The attach command's hold on an older-driver device, in process against a scripted box
// and a scripted driver: what it says and how it ends when the device is detached, lost
// and attached again, lost for good, interrupted while lost, and kept after the attach
// worker has given up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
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

struct HoldCase {
    const char* name;
    bool keep;
    bool lose;            // the box drops the connection
    bool stays_listed;    // ... and still lists the device
    bool fast_retries;    // the worker's pauses end at once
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
    void TearDown() override {
        stop_ = true;
        if (hold_.joinable()) hold_.join();
        attach_manager_stop();
        for (int conn : conns_) close(conn);
    }

    // The hold chooses the older driver; the next case starts from the newer one again.
    talv_test::ScopedDriverChoice driver_choice_{1};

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
            ended_ = true;
        });
    }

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
        if (c.fast_retries) attach_event->set();
        if (!c.stays_listed) box_.set_devices({});
        close(conns_.back());
        conns_.pop_back();
        ASSERT_TRUE(eventually([this] { return said("lost: lost 1-1 from 127.0.0.1"); }, 3000))
            << all_said();
    }
    if (c.relist) {
        ASSERT_TRUE(eventually([] { return attach_slots[0].active.load() == 0; }, 10000))
            << "the worker gives up";
        box_.set_devices({BoxDevice{"1-1"}});
    }
    if (c.attached_again) {
        ASSERT_TRUE(take_connection());
        ASSERT_TRUE(eventually([this] { return said("again 1"); }, 5000)) << all_said();
    }
    if (c.stop) stop_ = true;
    ASSERT_TRUE(eventually([this] { return ended_.load(); }, 20000)) << all_said();
    hold_.join();
    EXPECT_EQ(end_, c.end) << error_ << "\n" << all_said();
    if (c.end == CliHoldEnd::GaveUp) {
        EXPECT_EQ(error_, "gave up on 1-1 from 127.0.0.1 after 21 failed attempts");
    }
    if (c.end == CliHoldEnd::InterruptedLost) {
        EXPECT_EQ(error_, "interrupted while 1-1 from 127.0.0.1 was not attached");
    }
    EXPECT_EQ(attach_slots[0].active.load(), 0u) << "nothing stays booked";
    EXPECT_EQ(attach_slots[0].port.load(), -1);
}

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

TEST(CliBackoff, DoublesFromOneSecondUpToThirty) {
    CliBackoff backoff;
    std::vector<int> waits;
    for (int i = 0; i < 7; ++i) waits.push_back(backoff.next());
    EXPECT_EQ(waits, (std::vector<int>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
    backoff.reset();
    EXPECT_EQ(backoff.next(), 1000);
}

}  // namespace
