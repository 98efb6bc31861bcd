// Attaching a simulated box's device from the main window through the real newer-driver
// daemon (emulated host), on a test network: double-click, the attached row at the next
// tick, what the daemon's host made of the device, a new window, detach, and the
// driver gone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config_dlg.h"
#include "attach/vhci.h"
#include "drivers/host/host_control.h"
#include "names/usb_ids.h"
#include "platform/ui/testing.h"
#include "platform/ui/ui.h"
#include "tests/support/box_sim_process.h"
#include "tests/support/driver_test_support.h"
#include "tests/support/scoped_seams.h"

namespace ui = platform::ui;
namespace uit = platform::ui::testing;
namespace hc = drivers::host_control;
using talv_test::box_ip;
using talv_test::BoxSimProcess;

namespace {

// A null name falls back to four uppercase hex digits, so 0x0781 becomes "0781" with its leading
// zero kept. The cases can then state the expected cell text whether or not the name lookup knows
// the id.
std::string name_or_hex(const char* name, unsigned id) {
    if (name != nullptr) return name;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", id);
    return hex;
}

class LanAttachTest : public ::testing::Test {
  protected:
    // The UI application and the attach manager are set up once for the whole suite, not per case,
    // so the manager keeps running while a case closes one window and opens another.
    static void SetUpTestSuite() {
        uit::ensure_app();
        attach_manager_start();
    }
    static void TearDownTestSuite() { attach_manager_stop(); }

    void SetUp() override {
        // Skipping here leaves the pointers null, and gtest still calls TearDown, so everything
        // TearDown does has to cope with a fixture that was never filled.
        if (std::getenv("TALV_LAN_NS") == nullptr)
            GTEST_SKIP() << "needs the test network (scripts/lan run)";
        ASSERT_FALSE(talv_test::driver_dir().empty()) << "TALV_DRIVER_DIR not set";
        // Answering OK at once keeps a message box from waiting for a user, and the recorded text
        // lets a case check which boxes came up.
        box_hook_.emplace([this](std::string_view text, std::string_view, unsigned) {
            boxes.emplace_back(text);
            return ui::kMessageBoxOk;
        });
        registry = std::make_unique<talv_test::DevioRegistry>();
        sim = std::make_unique<BoxSimProcess>(std::vector<std::string>{"--boxes", "1"});
        ASSERT_TRUE(sim->ready());
        ASSERT_TRUE(daemon.start(talv_test::driver_dir() + "/ude/usbip_ude_driver",
                                 {"--host=emulated"}, UDE_CLASS_GUID));
    }

    // Takes things down in the reverse of the order they came up: window, daemon, simulated box,
    // registry.
    void TearDown() override {
        dlg.reset();
        daemon.terminate();
        sim.reset();
        registry.reset();
    }

    // Also used in mid-case to stand for a fresh start of the tool. The check on use_ude_driver
    // makes sure that creating the window kept the driver choice these cases depend on.
    void open_window() {
        dlg = std::make_unique<ConfigDlg>();
        ASSERT_TRUE(dlg->Create());
        ASSERT_EQ(use_ude_driver, 1);
    }

    // Box rows turn up only while messages are pumped, hence the wait. Clicking the box fills the
    // port list, and the count of three is what makes port rows 0, 1 and 2 valid for the
    // double-clicks that follow.
    void select_box() {
        ASSERT_TRUE(uit::pump_until([&] { return dlg->row_count() >= 1; }, 5000));
        uit::click_row(*dlg, IDC_DEVICE_LIST, 0);
        ASSERT_EQ(list(IDC_AVAILABLE_PORTS).GetItemCount(), 3);
    }

    // Uses EXPECT because gtest's ASSERT macros need a function that returns void. The handle
    // belongs to the current dlg and must be fetched again once a new window replaces it.
    ui::ListView list(int id) {
        ui::ListView handle;
        EXPECT_TRUE(dlg->Bind(id, handle));
        return handle;
    }

    // The daemon's view of one of its ports (see host_control.h).
    std::vector<std::uint8_t> query_port(std::uint32_t port) {
        std::vector<std::uint8_t> in(hc::kQueryIn);
        talv_test::put32(in, 0, port);
        return talv_test::control(talv_test::interface_path(UDE_CLASS_GUID), hc::kUdeQueryPort, in,
                                  hc::kPortStateSize)
            .out;
    }

    // Declared ahead of the hook that appends to it, so it is destroyed after the hook.
    std::vector<std::string> boxes;
    // Message boxes go to `boxes` for the case's length, and no longer.
    std::optional<talv_test::ScopedMessageBoxHook> box_hook_;
    talv_test::ScopedDriverChoice driver_choice_{1};
    std::unique_ptr<talv_test::DevioRegistry> registry;
    std::unique_ptr<BoxSimProcess> sim;
    talv_test::DriverProcess daemon;
    std::unique_ptr<ConfigDlg> dlg;
};

TEST_F(LanAttachTest, DoubleClickAttachesThroughTheDaemonAndDetachReleases) {
    open_window();
    EXPECT_FALSE(dlg->GetDlgItem(IDC_INSTALL_DRIVER).IsWindowEnabled()) << "driver present";
    select_box();
    uit::double_click_row(*dlg, IDC_AVAILABLE_PORTS, 1);  // 1-2, high speed, 0781:5567
    EXPECT_TRUE(boxes.empty());

    ui::ListView attached = list(IDC_ATTACHED_PORTS);
    ASSERT_TRUE(uit::pump_until([&] { return attached.GetItemCount() == 1; }, 2500));
    EXPECT_EQ(attached.GetItemText(0, 0), "1-2");
    EXPECT_EQ(attached.GetItemText(0, 1), "高速");
    EXPECT_EQ(attached.GetItemText(0, 2), name_or_hex(lookup_vendor_name(0x0781), 0x0781));
    EXPECT_EQ(attached.GetItemText(0, 3), name_or_hex(lookup_product_name(0x0781, 0x5567), 0x5567));
    EXPECT_EQ(attached.GetItemText(0, 4), box_ip(0));

    // The emulated host has enumerated the device it was handed.
    const auto port = static_cast<std::uint32_t>(attached.GetItemData(0));
    std::vector<std::uint8_t> state;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        // The size is tested before the state at offset 8 is read, so a short reply counts as "not
        // yet" and is asked for again until the deadline.
        state = query_port(port);
        if (state.size() == hc::kPortStateSize && talv_test::get32(state, 8) == hc::kPortEnumerated)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    // Guards the fixed-offset reads below, since the loop can also end by timing out with a short
    // reply.
    ASSERT_EQ(state.size(), hc::kPortStateSize);
    EXPECT_EQ(talv_test::get32(state, 8), hc::kPortEnumerated);
    EXPECT_EQ(talv_test::get16(state, 16), 0x0781);
    EXPECT_EQ(talv_test::get16(state, 18), 0x5567);

    // The tool ends and starts again: the device is still held and shown.
    dlg.reset();
    // No box is selected in this window, so the row can only come from the attachment that
    // outlived the first one.
    open_window();
    attached = list(IDC_ATTACHED_PORTS);
    ASSERT_TRUE(uit::pump_until([&] { return attached.GetItemCount() == 1; }, 2500));
    EXPECT_EQ(attached.GetItemText(0, 0), "1-2");

    uit::double_click_row(*dlg, IDC_ATTACHED_PORTS, 0);
    ASSERT_TRUE(uit::pump_until([&] { return attached.GetItemCount() == 0; }, 2500));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(LanAttachTest, WithTheDriverGoneAttachFailsAndTheRowsStay) {
    open_window();
    select_box();
    uit::double_click_row(*dlg, IDC_AVAILABLE_PORTS, 0);
    ui::ListView attached = list(IDC_ATTACHED_PORTS);
    ASSERT_TRUE(uit::pump_until([&] { return attached.GetItemCount() == 1; }, 2500));

    daemon.terminate();
    uit::double_click_row(*dlg, IDC_AVAILABLE_PORTS, 2);
    // Comparing the whole vector demands exactly one box with this text; a second box would fail
    // the case too.
    EXPECT_EQ(boxes, std::vector<std::string>{"操作失败！"});
    uit::pump(1200);  // a tick without the driver changes nothing
    EXPECT_EQ(attached.GetItemCount(), 1);
}

TEST_F(LanAttachTest, AKernelWithoutAFreePortFailsTheAttachAndNothingStaysAttached) {
    // vhci_hcd's files with every port taken by somebody else.
    talv_test::TempDir sysfs;
    const std::string dir = sysfs.path() + "/devices/platform/vhci_hcd.0";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/nports") << "8\n";
    std::ofstream status(dir + "/status");
    status << "hub port sta spd dev      sockfd local_busid\n";
    for (int port = 0; port < 8; ++port)
        status << (port < 4 ? "hs" : "ss") << "  000" << port << " 006 003 00010009 000042 3-1\n";
    // Closing flushes the table to disk before the daemon is started on it.
    status.close();
    // The file starts empty, so a single byte written by an attach attempt shows up in the peek
    // below.
    std::ofstream(dir + "/attach") << "";
    // Replaces the emulated-host daemon from SetUp before a window exists, so the window meets
    // only the kernel-host one.
    daemon.terminate();
    ASSERT_TRUE(daemon.start(talv_test::driver_dir() + "/ude/usbip_ude_driver",
                             {"--host=kernel", "--sysfs-root", sysfs.path()}, UDE_CLASS_GUID));

    open_window();
    select_box();
    uit::double_click_row(*dlg, IDC_AVAILABLE_PORTS, 1);
    EXPECT_EQ(boxes, std::vector<std::string>{"操作失败！"});
    std::ifstream attach(dir + "/attach");
    EXPECT_EQ(attach.peek(), std::ifstream::traits_type::eof()) << "nothing written to attach";
    // Gives the list the same time for a tick as the case above, so a row added late would still
    // be caught.
    uit::pump(1200);
    EXPECT_EQ(list(IDC_ATTACHED_PORTS).GetItemCount(), 0);
}

}  // namespace
