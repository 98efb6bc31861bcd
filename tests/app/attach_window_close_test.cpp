// Closing the main window (real widgets, offscreen) while the box of a device attached
// through the older driver has stalled in the middle of a reply: the window and the
// attach workers are gone within 3 s, and the device is unplugged. The box and the
// older driver are played on loopback in a network namespace of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "app/config_app.h"
#include "app/config_dlg.h"
#include "attach/vhci.h"
#include "platform/adapters.h"
#include "platform/ui/testing.h"
#include "platform/ui/ui.h"
#include "tests/support/fake_box.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/scripted_box.h"
#include "tests/support/scripted_vbus_driver.h"
#include "tests/support/socket_helpers.h"
#include "tests/support/urb_messages.h"

namespace ui = platform::ui;
namespace uit = platform::ui::testing;
using forward_test::BoxDevice;
using forward_test::ScriptedBox;
using forward_test::ScriptedVbusDriver;
using Clock = std::chrono::steady_clock;

namespace {

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// `n` bytes the box reads from its side of the connection within timeout_ms.
bool box_reads(int fd, std::size_t n, int timeout_ms) {
    std::vector<std::uint8_t> buffer(n);
    std::size_t have = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (have < n && Clock::now() < deadline) {
        timeval tv{0, 20000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const long got = recv(fd, buffer.data() + have, n - have, 0);
        if (got == 0) return false;
        if (got > 0) have += static_cast<std::size_t>(got);
    }
    return have == n;
}

class WindowCloseTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        forward_test::use_private_registry();
        uit::ensure_app();
        register_app_translations();
    }

    void SetUp() override {
        platform::adapters::Adapter adapter;
        adapter.name = adapter.description = "test0";
        adapter.oper_status = platform::adapters::OperStatus::Up;
        adapter.if_type = platform::adapters::kIfTypeEthernet;
        adapter.ipv4 = {{127, 0, 0, 1}};
        adapters_.emplace([adapter](std::vector<platform::adapters::Adapter>& out) {
            out = {adapter};
            return 0;
        });
        ASSERT_TRUE(driver_.running());
        box_.set_devices({BoxDevice{"1-1"}});
    }

    void TearDown() override {
        if (started_) attach_manager_stop();
        dlg_.reset();
    }

    std::vector<std::string> boxes_;
    talv_test::ScopedMessageBoxHook message_boxes_{
        [this](std::string_view text, std::string_view, unsigned) {
            boxes_.emplace_back(text);
            return ui::kMessageBoxOk;
        }};
    std::optional<talv_test::ScopedAdapterSource> adapters_;
    talv_test::ScopedDriverChoice driver_choice_{1};
    std::unique_ptr<ConfigDlg> dlg_;
    bool started_ = false;
    ScriptedVbusDriver driver_;
    ScriptedBox box_{3240};
    talv_test::FakeBox discovery_;
};

TEST_F(WindowCloseTest, ClosesWithinThreeSecondsWhileTheBoxStallsMidReply) {
    // As the application runs it: the attach workers, then the window.
    attach_manager_start();
    started_ = true;
    dlg_ = std::make_unique<ConfigDlg>();
    ASSERT_TRUE(dlg_->Create());
    uit::choose_combo_item(*dlg_, IDC_DRIVER_TYPE, 1);
    ASSERT_EQ(use_ude_driver, 0);
    auto reply =
        talv_test::FakeBox::discovery_reply(talv_test::FakeBoxIdentity{}, {127, 0, 0, 1}, "BOX");
    discovery_.send_raw(reply.data(), reply.size());
    ASSERT_TRUE(uit::pump_until([&] { return dlg_->row_count() > 0; }, 3000));
    uit::click_row(*dlg_, IDC_DEVICE_LIST, 0);
    ui::ListView available;
    ASSERT_TRUE(dlg_->Bind(IDC_AVAILABLE_PORTS, available));
    ASSERT_EQ(available.GetItemCount(), 1);

    uit::double_click_row(*dlg_, IDC_AVAILABLE_PORTS, 0);
    ASSERT_TRUE(boxes_.empty()) << boxes_.front();
    const int conn = box_.take_imported(5000);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(uit::pump_until([] { return attach_slots[0].port.load() == 1; }, 3000));

    // The reply announces 18 bytes of data, brings 4 and the box goes silent.
    driver_.push_request(forward_test::urb_request(1, forward_test::kIn, 18, 0, 0, 0));
    ASSERT_TRUE(box_reads(conn, 48, 2000));
    std::vector<std::uint8_t> stalled = forward_test::urb_reply(3, 1, 18, 0, 18, 0);
    ASSERT_TRUE(usbip_test::send_all(conn, stalled.data(), 48 + 4));
    // Time for the forwarding loop to reach its wait on the rest.
    uit::pump(500);

    // The close box, then what the application does once its window has ended.
    const Clock::time_point start = Clock::now();
    uit::close_window(*dlg_);
    ASSERT_TRUE(uit::pump_until([&] { return dlg_->ended(); }, 3000));
    attach_manager_stop();
    started_ = false;
    dlg_.reset();
    const long long closed_ms = ms_since(start);
    std::fprintf(stderr, "window closed in %lld ms\n", closed_ms);
    EXPECT_LT(closed_ms, 3000);
    // Every worker ended by itself: none was left behind still waiting on the box.
    for (const AttachSlot& slot : attach_slots) EXPECT_EQ(slot.stop.load(), 0);
    EXPECT_EQ(driver_.unplugs(), std::vector<int>{1});
    EXPECT_TRUE(forward_test::eventually([this] { return driver_.handles_open() == 0; }, 2000));
    close(conn);
}

}  // namespace
