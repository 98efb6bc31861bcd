// The main window on a test network against simulated boxes: discovery, the device
// table, the device commands, and the listing of a box's USB devices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config_dlg.h"
#include "attach/vhci.h"
#include "names/usb_ids.h"
#include "platform/ui/testing.h"
#include "platform/ui/ui.h"
#include "tests/support/box_sim_process.h"
#include "tests/support/scoped_seams.h"

namespace ui = platform::ui;
namespace uit = platform::ui::testing;
using talv_test::box_ip;
using talv_test::BoxSimProcess;

namespace {

// Builds the address expected in the third cell: box + 1 is split over the last two bytes, so box
// 0 gives 02:00:00:00:00:01 and box 255 gives 02:00:00:00:01:00. The 18 characters of the buffer
// are exactly the 17 of the text and its terminator.
std::string mac_text(int box) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:%02X:%02X", (box + 1) >> 8, (box + 1) & 0xFF);
    return text;
}

class LanWindowTest : public ::testing::Test {
  protected:
    // One attach manager serves the whole suite. It is started before the first case's SetUp, so
    // it runs even when every case is then skipped for want of the network.
    static void SetUpTestSuite() {
        uit::ensure_app();
        attach_manager_start();  // names from the usb.ids beside the test program
    }
    static void TearDownTestSuite() { attach_manager_stop(); }

    void SetUp() override {
        if (std::getenv("TALV_LAN_NS") == nullptr)
            GTEST_SKIP() << "needs the test network (scripts/lan run)";
        // Answering OK from the hook keeps a message box from waiting for a user; a case then
        // checks `boxes` to see whether one was asked for.
        box_hook_.emplace([this](std::string_view text, std::string_view, unsigned) {
            boxes.emplace_back(text);
            return ui::kMessageBoxOk;
        });
    }

    // Also runs after a skipped SetUp, when both pointers are still null and the resets do
    // nothing. The window goes first, so it closes while its boxes can still answer.
    void TearDown() override {
        dlg.reset();
        sim.reset();
    }

    // The simulator must be ready before the window opens, so the first discovery finds boxes to
    // answer it. The wait is for at least `expected_rows`, since replies arrive one by one; a case
    // that needs an exact count checks it afterwards.
    void start(const std::vector<std::string>& args, int expected_rows) {
        sim = std::make_unique<BoxSimProcess>(args);
        ASSERT_TRUE(sim->ready());
        dlg = std::make_unique<ConfigDlg>();
        ASSERT_TRUE(dlg->Create());
        ASSERT_TRUE(uit::pump_until([&] { return dlg->row_count() >= expected_rows; }, 5000))
            << "rows: " << dlg->row_count();
    }

    // Binds a fresh handle to the control. The check is an EXPECT because gtest's fatal assertions
    // can't be used in a function that returns a value.
    ui::ListView list(int id) {
        ui::ListView l;
        EXPECT_TRUE(dlg->Bind(id, l));
        return l;
    }
    std::string text(int id) { return dlg->GetDlgItem(id).GetWindowText(); }

    // Finds a box by its address, since replies may arrive in any order and box N need not sit in
    // row N. Gives -1 when the box is not listed; callers check for that because clicking row -1
    // means clearing the selection.
    int row_of_box(int box) {
        for (int i = 0; i < dlg->row_count(); ++i) {
            if (dlg->row(i).ip_text == box_ip(box)) return i;
        }
        return -1;
    }

    void select_box(int box) {
        int row = row_of_box(box);
        ASSERT_GE(row, 0);
        uit::click_row(*dlg, IDC_DEVICE_LIST, row);
    }

    // Keeps the window's messages running while it waits, and returns as soon as the result field
    // equals `expected`.
    bool wait_result(const std::string& expected, int timeout_ms = 3000) {
        return uit::pump_until([&] { return text(IDC_RESULT) == expected; }, timeout_ms);
    }

    std::unique_ptr<BoxSimProcess> sim;
    std::unique_ptr<ConfigDlg> dlg;
    // Declared ahead of the hook on purpose: members are destroyed in reverse order, so the hook
    // that appends here is gone before the vector is.
    std::vector<std::string> boxes;
    // Message boxes go to `boxes` for the case's length, and no longer.
    std::optional<talv_test::ScopedMessageBoxHook> box_hook_;
};

// ---- discovery and the device table ----------------------------------------------------

TEST_F(LanWindowTest, BoxesAppearWithTheirCells) {
    start({"--boxes", "3"}, 3);
    ui::ListView devices = list(IDC_DEVICE_LIST);
    ASSERT_EQ(devices.GetItemCount(), 3);
    for (int box = 0; box < 3; ++box) {
        int row = row_of_box(box);
        ASSERT_GE(row, 0) << box;
        EXPECT_EQ(devices.GetItemText(row, 0), "BOX-" + std::to_string(box));
        EXPECT_EQ(devices.GetItemText(row, 1), box_ip(box));
        EXPECT_EQ(devices.GetItemText(row, 2), mac_text(box));
        EXPECT_EQ(devices.GetItemText(row, 3), "1.3");
    }
}

TEST_F(LanWindowTest, AnsweringBoxesKeepTheirRowsAndAnAliasChangeRewritesOneCell) {
    start({"--boxes", "2"}, 2);
    ui::ListView devices = list(IDC_DEVICE_LIST);
    int row = row_of_box(1);
    // Rounds answered by known boxes must neither add a row nor move one, which is why the row
    // index taken above stays usable below.
    uit::pump(1500);  // a couple of discovery rounds
    EXPECT_EQ(dlg->row_count(), 2);
    EXPECT_EQ(row_of_box(1), row);
    // The count is taken once the table has settled, so the difference below holds only what the
    // alias change caused.
    long writes = devices.cell_writes();
    EXPECT_EQ(sim->control("set 1 alias Renamed"), "ok");
    ASSERT_TRUE(uit::pump_until([&] { return devices.GetItemText(row, 0) == "Renamed"; }, 3000));
    // Further rounds repeat the new alias. If each reply rewrote its cells, the difference would
    // grow past 1 here.
    uit::pump(1200);
    EXPECT_EQ(devices.cell_writes() - writes, 1);
    EXPECT_EQ(row_of_box(1), row);
}

TEST_F(LanWindowTest, VersionBytes255LeaveTheVersionCellEmpty) {
    start({"--boxes", "2", "--box", "1:version=255.255"}, 2);
    ui::ListView devices = list(IDC_DEVICE_LIST);
    EXPECT_EQ(devices.GetItemText(row_of_box(1), 3), "");
    // The other box keeps the default version, which shows that the empty cell comes from the 255
    // bytes and not from a column left unfilled.
    EXPECT_EQ(devices.GetItemText(row_of_box(0), 3), "1.3");
}

TEST_F(LanWindowTest, RefreshEmptiesTheListAndItFillsAgain) {
    start({"--boxes", "3"}, 3);
    uit::click(*dlg, ui::IDOK);
    // Checked before messages are pumped again, so the rows must have been removed by the click
    // itself and not by a later tick.
    EXPECT_EQ(dlg->row_count(), 0);
    EXPECT_EQ(list(IDC_DEVICE_LIST).GetItemCount(), 0);
    EXPECT_TRUE(uit::pump_until([&] { return dlg->row_count() == 3; }, 2500));
}

TEST_F(LanWindowTest, BroadcastRepliesAreHeardToo) {
    start({"--boxes", "2", "--reply", "broadcast"}, 2);
    select_box(0);
    // start() has already needed discovery replies to get through; this checks that the reply to a
    // command does too.
    uit::double_click_row(*dlg, IDC_DEVICE_LIST, row_of_box(0));
    EXPECT_TRUE(wait_result("操作成功"));
}

TEST_F(LanWindowTest, MoreThan256BoxesFillTheTableTo256) {
    start({"--boxes", "257"}, 256);
    // Gives the box without a row more rounds in which to answer; the table must stay at 256
    // rather than grow or replace a row.
    uit::pump(1500);
    EXPECT_EQ(dlg->row_count(), 256);
    EXPECT_EQ(list(IDC_DEVICE_LIST).GetItemCount(), 256);
    // The first 256 keep updating.
    int row = dlg->row_count() - 1;
    // Which box was left out depends on the order of replies, so the last row's address is matched
    // back to a box number. Without a match this stays -1 and the case stops before sending the
    // simulator a command.
    int box = -1;
    for (int b = 0; b < 257; ++b) {
        if (box_ip(b) == dlg->row(row).ip_text) box = b;
    }
    ASSERT_GE(box, 0);
    EXPECT_EQ(sim->control("set " + std::to_string(box) + " alias late"), "ok");
    ui::ListView devices = list(IDC_DEVICE_LIST);
    EXPECT_TRUE(uit::pump_until([&] { return devices.GetItemText(row, 0) == "late"; }, 3000));
}

TEST_F(LanWindowTest, ClosingWhileTheReceiveThreadWaitsLeavesNothingRunning) {
    start({"--boxes", "1"}, 1);
    // Nothing is pumped between the click and the checks, so the thread must have ended and the
    // socket closed by the time the click returns. The dialog object outlives its window, which is
    // why its state can still be read.
    uit::click(*dlg, ui::IDCANCEL);
    EXPECT_TRUE(dlg->ended());
    EXPECT_EQ(dlg->thread_state().load(), THREAD_STOPPED);
    EXPECT_FALSE(dlg->adapter_socket_valid(0));
}

// ---- device commands -------------------------------------------------------------------

TEST_F(LanWindowTest, DoubleClickReadsTheBoxSettings) {
    start({"--boxes", "2"}, 2);
    select_box(1);
    uit::double_click_row(*dlg, IDC_DEVICE_LIST, row_of_box(1));
    ASSERT_TRUE(wait_result("操作成功"));
    ui::IpAddress ip, mask, gateway;
    dlg->Bind(IDC_DEVICE_IP, ip);
    dlg->Bind(IDC_SUBNET_MASK, mask);
    dlg->Bind(IDC_GATEWAY, gateway);
    EXPECT_EQ(text(IDC_ALIAS), "BOX-1");
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces.
    EXPECT_EQ((ip.GetAddress()), (std::array<std::uint8_t, 4>{10, 77, 1, 2}));
    EXPECT_EQ((mask.GetAddress()), (std::array<std::uint8_t, 4>{255, 255, 0, 0}));
    EXPECT_EQ((gateway.GetAddress()), (std::array<std::uint8_t, 4>{10, 77, 0, 254}));
    EXPECT_EQ(text(IDC_SERVICE_PORT), "3240");
}

TEST_F(LanWindowTest, WriteConfigurationIsStoredByTheBox) {
    start({"--boxes", "1"}, 1);
    select_box(0);
    // The box's own settings first: the window writes nothing else to it unasked.
    uit::double_click_row(*dlg, IDC_DEVICE_LIST, 0);
    ASSERT_TRUE(wait_result("操作成功"));
    ui::IpAddress ip, mask, gateway;
    dlg->Bind(IDC_DEVICE_IP, ip);
    dlg->Bind(IDC_SUBNET_MASK, mask);
    dlg->Bind(IDC_GATEWAY, gateway);
    ip.SetAddress(192, 168, 1, 10);
    mask.SetAddress(255, 255, 255, 0);
    gateway.SetAddress(192, 168, 1, 1);
    // 25 characters are typed but the box ends up with the first 20, "A-very-long-alias-of"; the
    // checks below expect the cut text both in the box and when read back.
    uit::type_text(*dlg, IDC_ALIAS, "A-very-long-alias-of-25xx");
    uit::choose_combo_item(*dlg, IDC_DHCP, 0);
    uit::click(*dlg, IDC_WRITE_CONFIG);
    ASSERT_TRUE(wait_result("操作成功"));
    EXPECT_EQ(sim->field(0, "alias"), "A-very-long-alias-of");
    EXPECT_EQ(sim->field(0, "port"), "3240");
    EXPECT_EQ(sim->field(0, "dhcp"), "0");
    EXPECT_EQ(sim->field(0, "ip"), "192.168.1.10");
    // Read back through the window.
    uit::type_text(*dlg, IDC_ALIAS, "");
    uit::double_click_row(*dlg, IDC_DEVICE_LIST, 0);
    ASSERT_TRUE(wait_result("操作成功"));
    EXPECT_EQ(text(IDC_ALIAS), "A-very-long-alias-of");
}

// Success is checked from both sides: the simulator holds the new password, and the box then
// refuses the old one and accepts the new. The window does not move the new password into the
// password field by itself, so the case has to type it before the last read.
TEST_F(LanWindowTest, SetPasswordChangesIt) {
    start({"--boxes", "1", "--password", "first"}, 1);
    select_box(0);
    uit::type_text(*dlg, IDC_PASSWORD, "first");
    uit::type_text(*dlg, IDC_NEW_PASSWORD, "second");
    uit::type_text(*dlg, IDC_NEW_PASSWORD_AGAIN, "second");
    uit::click(*dlg, IDC_SET_PASSWORD);
    ASSERT_TRUE(wait_result("密码修改成功!"));
    EXPECT_EQ(sim->field(0, "password"), "second");

    uit::double_click_row(*dlg, IDC_DEVICE_LIST, 0);  // still keyed with "first"
    ASSERT_TRUE(wait_result("操作失败，可能密码错误"));
    uit::type_text(*dlg, IDC_PASSWORD, "second");
    uit::double_click_row(*dlg, IDC_DEVICE_LIST, 0);
    EXPECT_TRUE(wait_result("操作成功"));
}

TEST_F(LanWindowTest, RebootIsConfirmed) {
    start({"--boxes", "1", "--reboot-silence-ms", "500"}, 1);
    select_box(0);
    uit::click(*dlg, IDC_REBOOT);
    EXPECT_TRUE(wait_result("操作成功"));
}

TEST_F(LanWindowTest, WrongPasswordIsReportedAsAFailure) {
    start({"--boxes", "1", "--password", "right"}, 1);
    select_box(0);
    uit::type_text(*dlg, IDC_PASSWORD, "wrong");
    uit::click(*dlg, IDC_REBOOT);
    EXPECT_TRUE(wait_result("操作失败，可能密码错误"));
}

TEST_F(LanWindowTest, SilentBoxLeavesTheResultEmpty) {
    start({"--boxes", "2"}, 2);
    // Silenced only after start(), because the box must answer discovery once to get a row. Unlike
    // a wrong password, which brings a failure text, no answer leaves the field empty, and the row
    // stays.
    EXPECT_EQ(sim->control("set 1 silent 1"), "ok");
    select_box(1);
    uit::click(*dlg, IDC_REBOOT);
    uit::pump(1500);
    EXPECT_EQ(text(IDC_RESULT), "");
    EXPECT_EQ(dlg->row_count(), 2);
    EXPECT_TRUE(boxes.empty());
}

// ---- the selected box's USB devices ------------------------------------------------------

std::string name_or_hex(const char* name, unsigned id) {
    if (name != nullptr) return name;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", id);
    return hex;
}

TEST_F(LanWindowTest, SelectingABoxListsItsDevices) {
    start({"--boxes", "2"}, 2);
    select_box(1);
    EXPECT_EQ(text(IDC_PORT_LABEL), "设备 " + box_ip(1) + " 可用端口：");
    ui::ListView ports = list(IDC_AVAILABLE_PORTS);
    ASSERT_EQ(ports.GetItemCount(), 3);  // the click lists at once
    struct Row {
        const char* busid;
        const char* speed;
        unsigned vendor, product;
    };
    const Row rows[] = {{"1-1", "全速", 0x046d, 0xc077},
                        {"1-2", "高速", 0x0781, 0x5567},
                        {"1-3", "高速", 0x046d, 0x0825}};
    for (int i = 0; i < 3; ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(ports.GetItemText(i, 0), r.busid);
        EXPECT_EQ(ports.GetItemText(i, 1), r.speed);
        EXPECT_EQ(ports.GetItemText(i, 2), name_or_hex(lookup_vendor_name(r.vendor), r.vendor));
        EXPECT_EQ(ports.GetItemText(i, 3),
                  name_or_hex(lookup_product_name(r.vendor, r.product), r.product));
        EXPECT_EQ(ports.GetItemText(i, 4), box_ip(1));
    }
    // Without this the rows above would also pass with no names loaded at all, since both sides
    // would fall back to hex.
    EXPECT_NE(lookup_vendor_name(0x046d), nullptr) << "usb.ids beside the program";
}

TEST_F(LanWindowTest, DeviceListFollowsTheBox) {
    start({"--boxes", "1", "--box", "0:usbip-fault=speed:1:5"}, 1);
    select_box(0);
    ui::ListView ports = list(IDC_AVAILABLE_PORTS);
    ASSERT_EQ(ports.GetItemCount(), 3);
    EXPECT_EQ(ports.GetItemText(1, 1), "Error Speed");

    long writes = ports.cell_writes();
    EXPECT_EQ(sim->control("set 0 usb-devices 2"), "ok");
    // No click is made from here on: the list has to follow the box through the window's own
    // refreshes.
    ASSERT_TRUE(uit::pump_until([&] { return ports.GetItemCount() == 2; }, 2500));
    EXPECT_EQ(ports.cell_writes(), writes);  // the two remaining rows are not rewritten

    EXPECT_EQ(sim->control("set 0 usb-devices 3"), "ok");
    ASSERT_TRUE(uit::pump_until([&] { return ports.GetItemCount() == 3; }, 2500));
    // Of three devices only the first two are left, so a listing cut short still shows the entries
    // it delivered instead of emptying the list.
    EXPECT_EQ(sim->control("set 0 usbip-fault close-after:2"), "ok");
    ASSERT_TRUE(uit::pump_until([&] { return ports.GetItemCount() == 2; }, 2500));
    EXPECT_EQ(ports.GetItemText(0, 0), "1-1");
    EXPECT_EQ(ports.GetItemText(1, 0), "1-2");
}

TEST_F(LanWindowTest, UnreachableBoxEmptiesTheList) {
    start({"--boxes", "1"}, 1);
    select_box(0);
    ui::ListView ports = list(IDC_AVAILABLE_PORTS);
    ASSERT_EQ(ports.GetItemCount(), 3);
    // The window outlives the simulator here. The list must empty on a later refresh, while the
    // label still names the box because it remains selected.
    sim->terminate();
    EXPECT_TRUE(uit::pump_until([&] { return ports.GetItemCount() == 0; }, 2500));
    EXPECT_EQ(text(IDC_PORT_LABEL), "设备 " + box_ip(0) + " 可用端口：");
}

TEST_F(LanWindowTest, NoSelectionShowsThePromptAndAnEmptyList) {
    start({"--boxes", "1"}, 1);
    select_box(0);
    ui::ListView ports = list(IDC_AVAILABLE_PORTS);
    ASSERT_EQ(ports.GetItemCount(), 3);
    // Row -1 clears the selection. The box is still running, so the pump below checks that a later
    // refresh does not fill the list again for it.
    uit::click_row(*dlg, IDC_DEVICE_LIST, -1);
    EXPECT_EQ(text(IDC_PORT_LABEL), "请选择设备");
    EXPECT_EQ(ports.GetItemCount(), 0);
    uit::pump(1200);
    EXPECT_EQ(ports.GetItemCount(), 0);
}

}  // namespace
