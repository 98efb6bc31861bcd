// The file-area transfer on a test network against the box simulator, in real time: a
// whole transfer whose pages the box stores byte for byte, a lost echo that a re-send
// recovers, and a box that spoils one page's echo until the transfer gives up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/config_dlg.h"
#include "platform/ui/testing.h"
#include "platform/ui/ui.h"
#include "tests/support/box_sim_process.h"
#include "tests/support/progress_window.h"
#include "tests/support/scoped_seams.h"

namespace ui = platform::ui;
namespace uit = platform::ui::testing;
using talv_test::BoxSimProcess;
using talv_test::ProgressRecordingDlg;

namespace {

std::string hex(const std::uint8_t* p, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += {kDigits[p[i] >> 4], kDigits[p[i] & 15]};
    return out;
}

class TransferLanTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { uit::ensure_app(); }

    void SetUp() override {
        if (std::getenv("TALV_LAN_NS") == nullptr)
            GTEST_SKIP() << "needs the test network (scripts/lan run)";
        box_hook_.emplace([this](std::string_view text, std::string_view, unsigned) {
            boxes.emplace_back(text);
            return ui::kMessageBoxOk;
        });
    }

    void TearDown() override {
        dlg.reset();
        sim.reset();
    }

    // One box with password "pw" (and `extra` switches), selected, the password typed,
    // and the write-file command given.
    void start_transfer(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--boxes", "1", "--password", "pw"};
        args.insert(args.end(), extra.begin(), extra.end());
        sim = std::make_unique<BoxSimProcess>(args);
        ASSERT_TRUE(sim->ready());
        dlg = std::make_unique<ProgressRecordingDlg>();
        ASSERT_TRUE(dlg->Create());
        ASSERT_TRUE(uit::pump_until([&] { return dlg->row_count() == 1; }, 5000));
        uit::type_text(*dlg, IDC_PASSWORD, "pw");
        uit::click_row(*dlg, IDC_DEVICE_LIST, 0);
        dlg->SendMessage(ui::Message{ui::WM_COMMAND, IDC_WRITE_FILE, ui::BN_CLICKED, 0, 0});
        ASSERT_TRUE(boxes.empty());
        ASSERT_TRUE(dlg->transfer_running());
    }

    // The result's text, and then every report still queued handled: the text follows the
    // image, so on a slow machine the last page's text shows while earlier reports still
    // wait in the window's queue.
    bool wait_result(const std::string& expected, int timeout_ms) {
        return uit::pump_until(
                   [&] { return dlg->GetDlgItem(IDC_RESULT).GetWindowText() == expected; },
                   timeout_ms) &&
               uit::pump_until([&] { return dlg->pending_posts() == 0; }, timeout_ms);
    }

    // Page numbers of the box's page writes, in arrival order.
    std::vector<int> writes() {
        std::istringstream in(sim->control("writes 0"));
        std::string ok;
        in >> ok;
        EXPECT_EQ(ok, "ok");
        std::vector<int> pages;
        for (int page; in >> page;) pages.push_back(page);
        return pages;
    }

    void expect_box_holds_the_image() {
        for (int page = 31; page <= 64; ++page) {
            EXPECT_EQ(sim->control("page 0 " + std::to_string(page)),
                      "ok " + hex(dlg->flash_image().page_bytes(page), 256))
                << page;
        }
        EXPECT_EQ(sim->control("page 0 30"), "ok " + std::string(512, 'f'));
        EXPECT_EQ(sim->control("page 0 65"), "ok " + std::string(512, 'f'));
    }

    std::unique_ptr<BoxSimProcess> sim;
    std::unique_ptr<ProgressRecordingDlg> dlg;
    std::vector<std::string> boxes;
    // Message boxes go to `boxes` for the case's length, and no longer.
    std::optional<talv_test::ScopedMessageBoxHook> box_hook_;
};

TEST_F(TransferLanTest, TheBoxStoresEveryPageOfTheImageInOrder) {
    start_transfer();
    ASSERT_TRUE(wait_result("写入完成", 5000));
    std::vector<int> expected;
    for (int page = 31; page <= 64; ++page) expected.push_back(page);
    EXPECT_EQ(writes(), expected);
    expect_box_holds_the_image();
    EXPECT_EQ(dlg->progress.size(), 34u);
    EXPECT_EQ(dlg->progress.back(), "写入完成");
    EXPECT_FALSE(dlg->transfer_running());
}

TEST_F(TransferLanTest, ALostEchoIsRecoveredByAResend) {
    start_transfer({"--box", "0:echo-fault=drop:40:once"});
    ASSERT_TRUE(wait_result("写入完成", 8000));
    std::vector<int> pages = writes();
    int sends_of_40 = 0;
    for (int page : pages) sends_of_40 += page == 40;
    EXPECT_GE(sends_of_40, 2);
    expect_box_holds_the_image();
    // Echoes of the re-sends that crossed the accepted one count for nothing.
    EXPECT_EQ(dlg->progress.size(), 34u);
}

TEST_F(TransferLanTest, ASpoiledEchoIsResentUntilTheTransferGivesUp) {
    start_transfer({"--box", "0:echo-fault=corrupt:33"});
    auto started = std::chrono::steady_clock::now();
    // Judged by the report itself: a spoiled echo still in flight when the transfer ends
    // is an ordinary reply afterwards and may overwrite the result field at once.
    ASSERT_TRUE(uit::pump_until(
        [&] { return !dlg->progress.empty() && dlg->progress.back() == "写入失败"; }, 12000));
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    EXPECT_GT(seconds.count(), 5.9) << "not before six whole seconds without an accepted echo";
    EXPECT_FALSE(dlg->transfer_running());

    std::vector<int> pages = writes();
    ASSERT_GE(pages.size(), 4u);
    EXPECT_EQ(pages[0], 31);
    EXPECT_EQ(pages[1], 32);
    for (std::size_t i = 2; i < pages.size(); ++i) ASSERT_EQ(pages[i], 33) << i;
    ASSERT_EQ(dlg->progress.size(), 3u);
    EXPECT_EQ(dlg->progress[2], "写入失败");
    EXPECT_EQ(dlg->flash_image().page_state(33), PAGE_PENDING);

    // The window is usable again: the next start runs a whole new transfer.
    EXPECT_EQ(sim->control("set 0 echo-fault none"), "ok");
    dlg->SendMessage(ui::Message{ui::WM_COMMAND, IDC_WRITE_FILE, ui::BN_CLICKED, 0, 0});
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(wait_result("写入完成", 5000));
}

}  // namespace
