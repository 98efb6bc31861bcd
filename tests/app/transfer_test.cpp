// The file-area transfer in the main window, against a box played by the test over
// loopback, with the transfer's clock in the test's hand: the start and its refusals,
// the pages in order with their progress texts, re-sends and failure by the clock, and
// echoes that must not count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/config_dlg.h"
#include "mgmt/file_transfer.h"
#include "mgmt/packet_seal.h"
#include "platform/adapters.h"
#include "platform/ui/testing.h"
#include "platform/ui/ui.h"
#include "tests/support/fake_box.h"
#include "tests/support/progress_window.h"
#include "tests/support/scoped_seams.h"

namespace ui = platform::ui;
namespace uit = platform::ui::testing;
using talv_test::FakeBox;
using talv_test::FakeBoxIdentity;
using talv_test::ProgressRecordingDlg;

namespace {

// SetUp types this into the password field and echo() opens requests with it, so both ends share
// one key unless a case passes echo() another password.
constexpr char kPassword[] = "pw";

// Each case starts with a created window, one box listed but not selected, the password typed and
// the clock at 1000. Nothing has been written yet: a case selects the box and presses the button
// itself.
class TransferWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { uit::ensure_app(); }

    // The message-box hook and the adapter source go in before the window is created, so it finds
    // only the loopback adapter and no message box waits for a user.
    void SetUp() override {
        box_hook_.emplace([this](std::string_view text, std::string_view, unsigned) {
            boxes.emplace_back(text);
            return ui::kMessageBoxOk;
        });
        platform::adapters::Adapter adapter;
        adapter.name = adapter.description = "test0";
        adapter.oper_status = platform::adapters::OperStatus::Up;
        adapter.if_type = platform::adapters::kIfTypeEthernet;
        adapter.ipv4 = {{127, 0, 0, 1}};
        adapter_source_.emplace([adapter](std::vector<platform::adapters::Adapter>& out) {
            out = {adapter};
            return 0;
        });
        ASSERT_TRUE(box.bound());
        dlg = std::make_unique<ProgressRecordingDlg>();
        // Set before Create(), so the window has the test's clock from the moment it exists. The
        // callback reads a member of this fixture and must not outlive it.
        dlg->set_transfer_clock([this] { return now.load(); });
        ASSERT_TRUE(dlg->Create());
        auto reply = FakeBox::discovery_reply(id, {127, 0, 0, 1}, "BOX");
        box.send_raw(reply.data(), reply.size());
        // The cases click row 0, so setup is not complete until the discovery reply has become a
        // row.
        ASSERT_TRUE(uit::pump_until([&] { return dlg->row_count() == 1; }, 3000));
        uit::type_text(*dlg, IDC_PASSWORD, kPassword);
    }

    // The window goes first, while the clock, the box and both hooks still stand. Left to member
    // destruction, the hooks and `boxes` would disappear before it.
    void TearDown() override { dlg.reset(); }

    void select_box() { uit::click_row(*dlg, IDC_DEVICE_LIST, 0); }
    // The button is hidden; its command comes through the message map.
    void press_write_file() {
        dlg->SendMessage(ui::Message{ui::WM_COMMAND, IDC_WRITE_FILE, ui::BN_CLICKED, 0, 0});
    }
    std::string result() { return dlg->GetDlgItem(IDC_RESULT).GetWindowText(); }

    // The next page write for `page` (earlier copies of other pages are skipped), opened.
    std::optional<MgmtPacket> wait_page(int page, int timeout_ms = 2000) {
        // The timeout holds for each receive and not for the whole search, so skipped packets
        // lengthen the wait. The packet is returned as it arrived, and a caller that needs the
        // payload opens a copy.
        while (auto request = box.next_request(timeout_ms)) {
            if (packet_command(request->data()) != CMD_WRITE_PAGE) continue;
            if (packet_param(request->data()) != page) continue;
            return request;
        }
        return std::nullopt;
    }
    // Any request within timeout_ms.
    bool anything_sent(int timeout_ms) {
        bool sent = false;
        // The window keeps running between short reads of 10 ms, so a send that depends on its
        // messages can still happen. A request found here is taken from the box and is gone for
        // later waits.
        uit::pump_until([&] { return (sent = box.next_request(10).has_value()); }, timeout_ms);
        return sent;
    }

    // What a box sends back for a sealed page write: the same header, the payload as
    // written (after `spoil`), sealed under `password` (a refusal is not sealed).
    void echo(const MgmtPacket& request, const std::string& password = kPassword,
              void (*spoil)(MgmtPacket&) = nullptr, std::uint16_t command = REPLY_WRITE_PAGE) {
        // The window sealed the request under the typed password, whatever `password` says; that
        // one only seals the answer. Opening first lets `spoil` change plain bytes, so a spoiled
        // echo is still properly sealed and is judged by its contents.
        MgmtPacket opened = request;
        ASSERT_EQ(open_with_key(password_key_from_text(kPassword), opened.data()), 0);
        if (spoil != nullptr) spoil(opened);
        auto reply = FakeBox::reply_to(opened, command, password, packet_payload(opened.data()));
        box.send_raw(reply.data(), reply.size());
    }

    // The transfer's time in seconds. It moves only when a case assigns it, and it is atomic so
    // that a reader on another thread sees the change without a race.
    std::atomic<std::int64_t> now{1000};
    FakeBox box;
    FakeBoxIdentity id;
    std::unique_ptr<ProgressRecordingDlg> dlg;
    std::vector<std::string> boxes;
    // Message boxes go to `boxes` for the case's length, and no longer.
    std::optional<talv_test::ScopedMessageBoxHook> box_hook_;
    std::optional<talv_test::ScopedAdapterSource> adapter_source_;
};

TEST_F(TransferWindowTest, EveryPendingPageIsWrittenInOrderWithItsProgress) {
    select_box();
    press_write_file();
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(dlg->transfer_running());
    MgmtPacket last{};
    // Pages 31 to 64 are 34 pages. Each must be echoed before the next can be expected, so a page
    // out of order or left out ends in a timeout here.
    for (int page = 31; page <= 64; ++page) {
        auto request = wait_page(page);
        ASSERT_TRUE(request.has_value()) << page;
        last = *request;
        EXPECT_EQ(std::memcmp(packet_mac(request->data()), id.mac.data(), 6), 0);
        EXPECT_EQ(std::memcmp(packet_device_id(request->data()), id.device_id.data(), 6), 0);
        // A copy is opened because echo() below needs the request still sealed.
        MgmtPacket opened = *request;
        ASSERT_EQ(open_with_key(password_key_from_text(kPassword), opened.data()), 0);
        EXPECT_EQ(
            std::memcmp(packet_payload(opened.data()), dlg->flash_image().page_bytes(page), 256),
            0);
        // The comparison above would also pass if the image itself were built wrongly, so one byte
        // of the first page is pinned to a fixed value.
        if (page == 31) {
            EXPECT_EQ(packet_payload(opened.data())[4], 32);
        }
        echo(*request);
        // The report counts the page map when it is handled: handle each in its turn.
        auto reports = static_cast<std::size_t>(page - 30);
        ASSERT_TRUE(uit::pump_until([&] { return dlg->progress.size() == reports; }, 2000));
    }
    // The percentage is pages done out of 34, rounded: 1/34 is 2.9 and shows as 3, 17/34 is 50,
    // 33/34 is 97.06 and shows as 97. The 34th report is the closing text instead of 100%.
    EXPECT_EQ(dlg->progress[0], "已写入  3%");
    EXPECT_EQ(dlg->progress[16], "已写入 50%");
    EXPECT_EQ(dlg->progress[32], "已写入 97%");
    EXPECT_EQ(dlg->progress[33], "写入完成");
    EXPECT_EQ(result(), "写入完成");
    EXPECT_FALSE(dlg->transfer_running());
    EXPECT_FALSE(anything_sent(300));

    // A late duplicate echo is an ordinary reply of the target box now.
    echo(last);
    EXPECT_TRUE(uit::pump_until([&] { return result() == "操作成功"; }, 3000));
    // The duplicate changed the result field but added no progress report.
    EXPECT_EQ(dlg->progress.size(), 34u);
}

TEST_F(TransferWindowTest, StartAndCommandsAreRefusedWhileTheyMustBe) {
    press_write_file();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "请先选中需要保存设置的设备！");
    EXPECT_FALSE(dlg->transfer_running());
    EXPECT_FALSE(anything_sent(300));

    select_box();
    press_write_file();
    // Taking page 31 out of the box's queue leaves it empty, so the check for silence at the end
    // sees only what was sent afterwards.
    ASSERT_TRUE(wait_page(31).has_value());
    boxes.clear();
    press_write_file();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "已经处于写入文件当中，请稍后！");
    // These commands get another text than a second press of the write button, and each refusal
    // shows exactly one message box.
    for (int button : {IDC_REBOOT, IDC_WRITE_CONFIG, IDC_SET_PASSWORD}) {
        boxes.clear();
        uit::click(*dlg, button);
        ASSERT_EQ(boxes.size(), 1u) << button;
        EXPECT_EQ(boxes[0], "正在写入文件，请稍后！");
    }
    boxes.clear();
    uit::double_click_row(*dlg, IDC_DEVICE_LIST, 0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "正在写入文件，请稍后！");
    // The clock stands still: no re-send, and none of the refused commands went out.
    EXPECT_FALSE(anything_sent(300));
    EXPECT_TRUE(dlg->transfer_running());
}

TEST_F(TransferWindowTest, ALateEchoGetsItsPageAgainAndSilenceEndsTheTransfer) {
    select_box();
    press_write_file();
    auto first = wait_page(31);
    ASSERT_TRUE(first.has_value());
    // The page went out at 1000. Two seconds later nothing is repeated; at three seconds it is.
    now = 1002;
    EXPECT_FALSE(anything_sent(300));
    now = 1003;
    auto again = wait_page(31);
    ASSERT_TRUE(again.has_value());
    // A re-send is the same packet byte for byte, so an echo of either copy answers both.
    EXPECT_EQ(*again, *first);

    echo(*again);
    ASSERT_TRUE(wait_page(32).has_value());
    ASSERT_TRUE(uit::pump_until([&] { return dlg->progress.size() == 1; }, 2000));
    EXPECT_EQ(dlg->progress[0], "已写入  3%");

    now = 1009;  // six seconds after the accepted echo: still re-sending
    ASSERT_TRUE(wait_page(32).has_value());
    EXPECT_TRUE(dlg->transfer_running());
    // Seven seconds after the echo accepted at 1003 the transfer gives up. At 1009 it was already
    // nine seconds past the start and still running, so the limit counts from the last accepted
    // echo.
    now = 1010;
    ASSERT_TRUE(uit::pump_until([&] { return result() == "写入失败"; }, 2000));
    EXPECT_FALSE(dlg->transfer_running());
    EXPECT_EQ(dlg->progress.back(), "写入失败");
    // Failure keeps what was achieved: the echoed page stays done and the unanswered one stays
    // pending.
    EXPECT_EQ(dlg->flash_image().page_state(31), PAGE_DONE);
    EXPECT_EQ(dlg->flash_image().page_state(32), PAGE_PENDING);

    // The window is usable again.
    box.drain();
    boxes.clear();
    uit::click(*dlg, IDC_REBOOT);
    EXPECT_TRUE(boxes.empty());
    auto reboot = box.next_request(2000);
    ASSERT_TRUE(reboot.has_value());
    EXPECT_EQ(packet_command(reboot->data()), CMD_REBOOT);
}

TEST_F(TransferWindowTest, EchoesThatDoNotMatchNeverCount) {
    select_box();
    press_write_file();
    auto request = wait_page(31);
    ASSERT_TRUE(request.has_value());
    struct Case {
        const char* name;
        const char* password;
        void (*spoil)(MgmtPacket&);
        const char* result;
        std::uint16_t command = REPLY_WRITE_PAGE;
    };
    // The silent cases come first because they expect an empty result field, and nothing clears
    // that field between cases. The last two each replace the text.
    const Case cases[] = {
        {"page 1408", kPassword, [](MgmtPacket& p) { set_packet_param(p.data(), 1408); }, ""},
        {"another box", kPassword, [](MgmtPacket& p) { packet_mac(p.data())[5] ^= 1; }, ""},
        {"another device id", kPassword, [](MgmtPacket& p) { packet_device_id(p.data())[5] ^= 1; },
         ""},
        {"one byte changed", kPassword, [](MgmtPacket& p) { packet_payload(p.data())[9] ^= 4; },
         ""},
        {"a page outside the transfer", kPassword,
         [](MgmtPacket& p) {
             // Page 0 is not among pages 31 to 64, so even a properly sealed echo of it must not
             // count.
             set_packet_param(p.data(), 0);
             std::memset(packet_payload(p.data()), 0, 256);
         },
         ""},
        {"sealed under another password", "other", nullptr, "接受数据失败!"},
        {"a refusal", "", nullptr, "操作失败，可能密码错误", REPLY_WRITE_PAGE | REFUSED_BIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        echo(*request, c.password, c.spoil, c.command);
        // This wait does two jobs: it shows that page 32 was not released, and it runs the window
        // long enough for the reply to be handled before the checks below.
        EXPECT_FALSE(anything_sent(200));
        EXPECT_EQ(result(), c.result);
        EXPECT_TRUE(dlg->progress.empty());
        EXPECT_EQ(count_pages(dlg->flash_image()).done, 0);
        EXPECT_EQ(count_pages(dlg->flash_image()).total, 34);
    }
    // Sealed properly, from the target, any page number, any payload.
    std::mt19937 rng(99);
    for (int i = 0; i < 200; ++i) {
        MgmtPacket junk = *request;
        ASSERT_EQ(open_with_key(password_key_from_text(kPassword), junk.data()), 0);
        set_packet_param(junk.data(), static_cast<std::uint16_t>(rng()));
        // The walk starts at byte 0, and XOR with 1 to 255 changes each byte it visits. The
        // payload therefore differs from the page sent even when the random page number happens to
        // be 31.
        for (std::size_t b = 0; b < 256; b += 1 + rng() % 64) {
            packet_payload(junk.data())[b] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        }
        auto reply =
            FakeBox::reply_to(junk, REPLY_WRITE_PAGE, kPassword, packet_payload(junk.data()));
        box.send_raw(reply.data(), reply.size());
        // Running the window after every 50 packets keeps the replies from piling up unread.
        if (i % 50 == 49) uit::pump(20);
    }
    EXPECT_FALSE(anything_sent(300));
    EXPECT_EQ(count_pages(dlg->flash_image()).done, 0);

    // The true echo is still accepted after all the false ones, so they did not disturb the page
    // being waited for.
    echo(*request);
    ASSERT_TRUE(wait_page(32).has_value());
    ASSERT_TRUE(uit::pump_until([&] { return dlg->progress.size() == 1; }, 2000));
    EXPECT_EQ(dlg->progress[0], "已写入  3%");
}

TEST_F(TransferWindowTest, TheImageHookPlacesTheTableOrReportsThatItDoesNotFit) {
    int offset = MESSAGE_TABLE_IMAGE_OFFSET;
    EXPECT_EQ(dlg->BuildFileImage(offset), 0);
    // The offset is moved past what was placed. The 8448 bytes are 33 pages of 256; from 0x2000,
    // which is 32 × 256, they fill pages 32 to 64, and page 31 makes the 34 counted below.
    EXPECT_EQ(offset, 0x2000 + 8448);
    EXPECT_EQ(count_pages(dlg->flash_image()).total, 34);
    EXPECT_TRUE(boxes.empty());

    // From here the table would end at 0x57000 + 0x2100 = 0x59100. The refusal leaves the caller's
    // offset as it was.
    offset = 0x57000;
    EXPECT_EQ(dlg->BuildFileImage(offset), -1);
    EXPECT_EQ(offset, 0x57000);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "文件超出闪存大小！");
}

}  // namespace
