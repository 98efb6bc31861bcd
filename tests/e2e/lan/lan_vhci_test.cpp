// Attaching a simulated box's device from the main window through the real older-driver
// daemon (emulated host), on a test network, with the attach manager running as in the
// program: "VHCI" chosen, double-click, the row once the port is plugged in, the host's
// enumeration and bulk data both ways through the forwarding loop, then a detach by
// double-click that unplugs at once, ends the worker's loop and never unplugs twice.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config_dlg.h"
#include "attach/vhci.h"
#include "drivers/host/host_control.h"
#include "drivers/vbus/vbus_records.h"
#include "names/usb_ids.h"
#include "platform/ui/testing.h"
#include "platform/ui/ui.h"
#include "tests/support/box_sim_process.h"
#include "tests/support/driver_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_seams.h"
#include "usbip/usbip_windows.h"

namespace ui = platform::ui;
namespace uit = platform::ui::testing;
namespace hc = drivers::host_control;
using talv_test::box_ip;
using talv_test::BoxSimProcess;
using talv_test::eventually;

namespace {

constexpr int kVhciItem = 1;  // "VHCI" in the driver-type combo
constexpr std::uint64_t kBulkBytes = 512 * 1024;

std::string name_or_hex(const char* name, unsigned id) {
    if (name != nullptr) return name;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", id);
    return hex;
}

// Lines of the file holding `text` (or, when `whole`, equal to it).
std::size_t count_lines_with(const std::string& path, const std::string& text, bool whole = false) {
    std::ifstream in(path);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        if (whole ? line == text : line.find(text) != std::string::npos) ++count;
    return count;
}

class LanVhciTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("TALV_LAN_NS") == nullptr)
            GTEST_SKIP() << "needs the test network (scripts/lan run)";
        ASSERT_FALSE(talv_test::driver_dir().empty()) << "TALV_DRIVER_DIR not set";
        uit::ensure_app();
        box_hook_.emplace([this](std::string_view text, std::string_view, unsigned) {
            boxes.emplace_back(text);
            return ui::kMessageBoxOk;
        });
        registry = std::make_unique<talv_test::DevioRegistry>();
        daemon_log = registry->path() + "/usbip_vbus_driver.log";
        sim = std::make_unique<BoxSimProcess>(std::vector<std::string>{"--boxes", "1"});
        ASSERT_TRUE(sim->ready());
        ASSERT_TRUE(daemon.start(talv_test::driver_dir() + "/vhci/usbip_vbus_driver",
                                 {"--host=emulated"}, USBVBUS_CLASS_GUID, daemon_log));
        driver_path = talv_test::interface_path(USBVBUS_CLASS_GUID);
        attach_manager_start();
        manager_started = true;
    }

    void TearDown() override {
        dlg.reset();
        if (manager_started) attach_manager_stop();
        daemon.terminate();
        sim.reset();
        registry.reset();
    }

    void open_window_with_vhci() {
        dlg = std::make_unique<ConfigDlg>();
        ASSERT_TRUE(dlg->Create());
        uit::choose_combo_item(*dlg, IDC_DRIVER_TYPE, kVhciItem);
        ASSERT_EQ(use_ude_driver, 0);
        EXPECT_FALSE(dlg->GetDlgItem(IDC_INSTALL_DRIVER).IsWindowEnabled()) << "driver present";
    }

    void select_box() {
        ASSERT_TRUE(uit::pump_until([&] { return dlg->row_count() >= 1; }, 5000));
        uit::click_row(*dlg, IDC_DEVICE_LIST, 0);
        ASSERT_EQ(list(IDC_AVAILABLE_PORTS).GetItemCount(), 3);
    }

    ui::ListView list(int id) {
        ui::ListView handle;
        EXPECT_TRUE(dlg->Bind(id, handle));
        return handle;
    }

    // The daemon's own port status: one byte per port, nonzero while plugged in.
    std::vector<std::uint8_t> port_status() {
        return talv_test::control(driver_path, drivers::vbus::kPortStatus, {},
                                  drivers::vbus::kPortStatusSize)
            .out;
    }

    // What the daemon's emulated host made of a port (see host_control.h).
    std::vector<std::uint8_t> query_port(int port) {
        std::vector<std::uint8_t> in(hc::kQueryIn);
        talv_test::put32(in, 0, static_cast<std::uint32_t>(port));
        return talv_test::control(driver_path, hc::kVbusQueryPort, in, hc::kPortStateSize).out;
    }

    // Runs one bulk workload on the port to its end and returns the final port state.
    std::vector<std::uint8_t> run_workload(int port, std::uint32_t kind) {
        std::vector<std::uint8_t> w(hc::kWorkloadSize, 0);
        talv_test::put32(w, 0, hc::kWorkloadSize);
        talv_test::put32(w, 4, static_cast<std::uint32_t>(port));
        talv_test::put32(w, 8, kind);
        talv_test::put32(w, 12, hc::kDefaultChunk);
        talv_test::put32(w, 16, static_cast<std::uint32_t>(kBulkBytes));
        if (!talv_test::control(driver_path, hc::kVbusRunWorkload, w, 0).ok) return {};
        std::vector<std::uint8_t> state;
        eventually(
            [&] {
                state = query_port(port);
                return state.size() == hc::kPortStateSize &&
                       talv_test::get32(state, 24) >= hc::kWorkDone;
            },
            20000);
        return state;
    }

    std::vector<std::string> boxes;
    // Message boxes go to `boxes` for the case's length, and no longer.
    std::optional<talv_test::ScopedMessageBoxHook> box_hook_;
    talv_test::ScopedDriverChoice driver_choice_{1};
    std::unique_ptr<talv_test::DevioRegistry> registry;
    std::string daemon_log;
    std::unique_ptr<BoxSimProcess> sim;
    talv_test::DriverProcess daemon;
    std::string driver_path;
    bool manager_started = false;
    std::unique_ptr<ConfigDlg> dlg;
};

TEST_F(LanVhciTest, AttachedThroughTheOlderDriverCarriesDataAndDetachUnplugsOnce) {
    open_window_with_vhci();
    select_box();
    uit::double_click_row(*dlg, IDC_AVAILABLE_PORTS, 1);  // 1-2, high speed, 0781:5567
    EXPECT_TRUE(boxes.empty());

    // The row comes with a tick after the worker has plugged the device in.
    ui::ListView attached = list(IDC_ATTACHED_PORTS);
    ASSERT_TRUE(uit::pump_until([&] { return attached.GetItemCount() == 1; }, 10000));
    const auto slot_index = static_cast<std::size_t>(attached.GetItemData(0));
    ASSERT_LT(slot_index, 8u);
    AttachSlot& slot = attach_slots[slot_index];
    const int port = slot.port.load();
    ASSERT_GE(port, 1) << "listed only once plugged in";
    EXPECT_EQ(attached.GetItemText(0, 0), "1-2");
    EXPECT_EQ(attached.GetItemText(0, 1), "高速");
    EXPECT_EQ(attached.GetItemText(0, 2), name_or_hex(lookup_vendor_name(0x0781), 0x0781));
    EXPECT_EQ(attached.GetItemText(0, 3), name_or_hex(lookup_product_name(0x0781, 0x5567), 0x5567));
    EXPECT_EQ(attached.GetItemText(0, 4), box_ip(0));
    std::vector<std::uint8_t> status = port_status();
    ASSERT_EQ(status.size(), drivers::vbus::kPortStatusSize);
    EXPECT_NE(status[static_cast<std::size_t>(port)], 0);

    // The emulated host enumerates the device through the forwarding loop.
    std::vector<std::uint8_t> state;
    ASSERT_TRUE(eventually(
        [&] {
            state = query_port(port);
            return state.size() == hc::kPortStateSize &&
                   talv_test::get32(state, 8) >= hc::kPortEnumerated;
        },
        10000));
    ASSERT_EQ(talv_test::get32(state, 8), hc::kPortEnumerated);
    EXPECT_EQ(talv_test::get16(state, 16), 0x0781);
    EXPECT_EQ(talv_test::get16(state, 18), 0x5567);

    // Data both ways: what was written to the bulk device comes back unchanged.
    std::vector<std::uint8_t> wrote = run_workload(port, hc::kBulkWrite);
    ASSERT_EQ(wrote.size(), hc::kPortStateSize);
    ASSERT_EQ(talv_test::get32(wrote, 24), hc::kWorkDone)
        << static_cast<int>(talv_test::get32(wrote, 28));
    EXPECT_EQ(talv_test::get64(wrote, 32), kBulkBytes);
    std::vector<std::uint8_t> read = run_workload(port, hc::kBulkRead);
    ASSERT_EQ(read.size(), hc::kPortStateSize);
    ASSERT_EQ(talv_test::get32(read, 24), hc::kWorkDone)
        << static_cast<int>(talv_test::get32(read, 28));
    EXPECT_EQ(talv_test::get64(read, 32), kBulkBytes);
    EXPECT_EQ(talv_test::get32(read, 40), talv_test::get32(wrote, 40)) << "came back changed";
    EXPECT_EQ(count_lines_with(daemon_log, "unplug"), 0u);

    // Detach: the port is free as soon as the double-click returns.
    uit::double_click_row(*dlg, IDC_ATTACHED_PORTS, 0);
    EXPECT_EQ(slot.port.load(), -1);
    EXPECT_EQ(slot.active.load(), 0u);
    status = port_status();
    ASSERT_EQ(status.size(), drivers::vbus::kPortStatusSize);
    EXPECT_EQ(status[static_cast<std::size_t>(port)], 0) << "unplugged at once";
    state = query_port(port);
    ASSERT_EQ(state.size(), hc::kPortStateSize);
    EXPECT_EQ(talv_test::get32(state, 8), hc::kPortEmpty);

    // The worker leaves its attachment, and the row goes at the next tick.
    EXPECT_TRUE(eventually([&] { return slot.attempt_running.load() == 0; }, 2000))
        << "the worker's loop did not end";
    ASSERT_TRUE(uit::pump_until([&] { return attached.GetItemCount() == 0; }, 2500));
    EXPECT_TRUE(boxes.empty());

    // The closing attachment left the port alone: one unplug request in all, and
    // nothing plugged in again.
    uit::pump(300);
    EXPECT_EQ(slot.port.load(), -1);
    EXPECT_EQ(count_lines_with(daemon_log, "unplug"), 1u);
    EXPECT_EQ(
        count_lines_with(daemon_log,
                         "usbip_vbus_driver: info: unplug of port " + std::to_string(port), true),
        1u);
    status = port_status();
    ASSERT_EQ(status.size(), drivers::vbus::kPortStatusSize);
    for (std::size_t p = 1; p < status.size(); ++p) EXPECT_EQ(status[p], 0) << "port " << p;
}

}  // namespace
