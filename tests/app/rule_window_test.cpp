// The window's auto-attach rules (real widgets, offscreen) in a network namespace of its
// own: a device row's menu adds a rule for this box's port or for this kind of device on
// any box and takes it away again, through a stand-in rules helper; rows a rule holds
// are marked; a helper's refusal is told with its words; a rule-held device attached or
// lost is told to the desktop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config_app.h"
#include "app/config_dlg.h"
#include "app/rule_marks.h"
#include "attach/vhci.h"
#include "platform/adapters.h"
#include "platform/desktop_notice.h"
#include "platform/ui/testing.h"
#include "platform/ui/ui.h"
#include "tests/support/fake_box.h"
#include "tests/support/fake_usbip_server.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/scripted_driver.h"

namespace ui = platform::ui;
namespace uit = platform::ui::testing;
namespace fs = std::filesystem;
using listing_test::DeviceSpec;
using listing_test::FakeUsbipServer;
using talv_test::FakeBox;
using talv_test::FakeBoxIdentity;

namespace {

// record_notice is handed over as a plain function and captures nothing, so its results live at
// namespace scope. SetUp empties the list, or notices of an earlier test would be counted in the
// next one.
std::vector<std::string> notified;
int record_notice(const std::string&, const std::string& summary, const std::string& body) {
    notified.push_back(summary + ": " + body);
    return 1;
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison rather than an error.
std::string file_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class RuleWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        talv_test::use_private_registry();
        uit::ensure_app();
        register_app_translations();
    }

    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/talv-rules-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        fs::create_directories(base_ / "rules");
        setenv("TALV_AUTOATTACH_RULES", (base_ / "rules").c_str(), 1);
        // A stand-in for the rules helper: writes and removes rule files as the real one
        // does, into the test's folder, and notes how it was called.
        helper(R"(echo "$*" >> ")" + (base_ / "calls").string() + R"("
case "$1" in
add) printf 'BOX=%s\nDEVICE=%s\nDRIVER=%s\n' "$3" "$4" "$5" > "$TALV_AUTOATTACH_RULES/$2.conf";;
remove) rm "$TALV_AUTOATTACH_RULES/$2.conf";;
esac)");
        // module_dir outlives the fixture, so the old value is kept for TearDown. The new one is
        // the folder where helper() puts its script.
        saved_module_dir_ = module_dir;
        module_dir = base_.string() + "/";
        // The detail is kept behind " | " because a helper's own words arrive there and not in the
        // main text.
        box_hook_.emplace([this](const ui::MessageBoxContent& c) {
            shown.push_back(std::string(c.text) + " | " + std::string(c.detail));
            return ui::kMessageBoxOk;
        });
        // The items are copied for later checks of text and enabled state. `choice` is read
        // through `this` at the moment the menu opens, so a test can change it between clicks.
        menu_hook_.emplace([this](const std::vector<ui::MenuItem>& items) {
            menus.push_back(items);
            return choice;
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
        platform::desktop::set_notify_hook(record_notice);
        notified.clear();
    }

    void TearDown() override {
        // The window goes first, while the hooks, module_dir and the rules folder it may still use
        // are in place.
        dlg.reset();
        platform::desktop::set_notify_hook(nullptr);
        ui::set_popup_menu_hook({});
        module_dir = saved_module_dir_;
        unsetenv("TALV_AUTOATTACH_RULES");
        fs::remove_all(base_);
    }

    // Writes the script anew on each call, so a test can replace the one SetUp made. The stream is
    // a temporary that closes at the end of its statement: the text is complete before the file is
    // made executable.
    void helper(const std::string& body) {
        const fs::path path = base_ / "talverinoksum-rules-helper";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms(0755));
    }

    // The window with BOX (MAC 02:00:00:00:00:01) at 127.0.0.1 selected, listing `devices`.
    void open_with_ports(const std::vector<DeviceSpec>& devices) {
        // The order matters: the window must exist before the discovery reply can give it a row,
        // and the device list must be scripted before the click on that row asks for it. The final
        // count proves the listing arrived, so tests can address port rows by their index in
        // `devices`.
        dlg = std::make_unique<ConfigDlg>();
        ASSERT_TRUE(dlg->Create());
        usbip = std::make_unique<FakeUsbipServer>("127.0.0.1");
        ASSERT_TRUE(usbip->listening());
        usbip->script(listing_test::devlist_reply(devices));
        auto reply = FakeBox::discovery_reply(FakeBoxIdentity{}, {127, 0, 0, 1}, "BOX");
        box.send_raw(reply.data(), reply.size());
        ASSERT_TRUE(uit::pump_until([&] { return dlg->row_count() > 0; }, 3000));
        uit::click_row(*dlg, IDC_DEVICE_LIST, 0);
        ASSERT_EQ(list(IDC_AVAILABLE_PORTS).GetItemCount(), static_cast<int>(devices.size()));
    }

    // Binds a new handle on each call. The check is an EXPECT because gtest's ASSERT macros cannot
    // be used in a function that returns a value.
    ui::ListView list(int id) {
        ui::ListView handle;
        EXPECT_TRUE(dlg->Bind(id, handle));
        return handle;
    }

    // Right-clicks `row` of the available ports choosing `id`, and lets the helper end.
    void choose(int row, int id) {
        // Set before the click, since the menu hook answers with it while the click is handled.
        // Nothing here waits for the outcome; callers pump until a mark or a message box appears.
        choice = id;
        uit::right_click_row(*dlg, IDC_AVAILABLE_PORTS, row);
    }
    bool marked(int id, int row) { return list(id).IsItemMarked(row); }

    fs::path base_;
    std::string saved_module_dir_;
    std::unique_ptr<ConfigDlg> dlg;
    std::unique_ptr<FakeUsbipServer> usbip;
    FakeBox box;
    std::vector<std::string> shown;
    std::vector<std::vector<ui::MenuItem>> menus;
    int choice = 0;
    // Declared after `shown`, which its callback writes to, so it is destroyed before it.
    std::optional<talv_test::ScopedMessageBoxDetailHook> box_hook_;
    std::optional<talv_test::ScopedAdapterSource> adapter_source_;
    // Ties the menu hook to the fixture's lifetime: the callback holds `this`, so it must not stay
    // installed once the fixture is gone.
    struct MenuHook {
        explicit MenuHook(ui::PopupMenuHook hook) { ui::set_popup_menu_hook(std::move(hook)); }
        ~MenuHook() { ui::set_popup_menu_hook({}); }
    };
    std::optional<MenuHook> menu_hook_;
    talv_test::ScopedDriverChoice driver_choice_{1};
};

TEST_F(RuleWindowTest, TheMenuAddsARuleForThisBoxsPortMarksItsRowAndTakesItAway) {
    if (geteuid() != 0) GTEST_SKIP() << "the helper would ask for elevation";
    open_with_ports({{"1-1", 2, 0x1234, 0x5678}, {"1-2", 3, 0xabcd, 0x0a2b}});
    EXPECT_FALSE(marked(IDC_AVAILABLE_PORTS, 1));

    // Row 1 is used so that a mark put on the first row by default would be noticed below.
    choose(1, ID_RULE_ALWAYS_THIS_BOX);
    ASSERT_EQ(menus.size(), 1u);
    ASSERT_EQ(menus[0].size(), 4u);
    EXPECT_EQ(menus[0][0].text, "总是连接此设备");
    EXPECT_TRUE(menus[0][0].enabled);
    EXPECT_EQ(menus[0][3].text, "不再自动连接");
    EXPECT_FALSE(menus[0][3].enabled) << "no rule holds it yet";
    // The rule is written by a separate process and shows only once the window has seen the new
    // file, so the mark is waited for. If it never comes, the failure prints how the helper was
    // called.
    ASSERT_TRUE(uit::pump_until([&] { return marked(IDC_AVAILABLE_PORTS, 1); }, 3000))
        << file_text(base_ / "calls");
    EXPECT_FALSE(marked(IDC_AVAILABLE_PORTS, 0));
    // By the box's MAC, so a new address does not lose it.
    std::vector<std::string> files;
    // The file's name is left open here; what counts is that exactly one rule was written and what
    // it says.
    for (const auto& f : fs::directory_iterator(base_ / "rules")) files.push_back(f.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string text = file_text(files[0]);
    // The newline in the pattern pins the whole value: a rule for port 1-20 would not match.
    EXPECT_NE(text.find("DEVICE=1-2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("02:00:00:00:00:01"), std::string::npos) << text;
    EXPECT_TRUE(shown.empty());

    // This menu opens while the rule still holds the row, so the enabled states are the reverse of
    // the first menu's.
    choose(1, ID_RULE_STOP);
    ASSERT_EQ(menus.size(), 2u);
    EXPECT_FALSE(menus[1][0].enabled) << "a rule holds it already";
    EXPECT_TRUE(menus[1][3].enabled);
    ASSERT_TRUE(uit::pump_until([&] { return !marked(IDC_AVAILABLE_PORTS, 1); }, 3000));
    EXPECT_TRUE(fs::is_empty(base_ / "rules"));
    EXPECT_TRUE(shown.empty());
}

TEST_F(RuleWindowTest, ARuleForThisKindOfDeviceOnAnyBoxMarksEveryRowOfIt) {
    if (geteuid() != 0) GTEST_SKIP() << "the helper would ask for elevation";
    // Rows 0 and 2 share the ids 1234:5678 on different ports, and row 1 is another kind. The rule
    // is made from row 0, so a mark on row 2 can come only from matching the kind.
    open_with_ports(
        {{"1-1", 2, 0x1234, 0x5678}, {"1-2", 3, 0xabcd, 0x0a2b}, {"1-3", 2, 0x1234, 0x5678}});
    choose(0, ID_RULE_ALWAYS_ANY_BOX);
    ASSERT_TRUE(uit::pump_until([&] { return marked(IDC_AVAILABLE_PORTS, 2); }, 3000));
    EXPECT_TRUE(marked(IDC_AVAILABLE_PORTS, 0));
    EXPECT_FALSE(marked(IDC_AVAILABLE_PORTS, 1));
    // The script logs its arguments: action, rule name, box, device and driver. Here "*" stands
    // for any box. Comparing the whole file also proves the helper ran just once.
    EXPECT_EQ(file_text(base_ / "calls"), "add any-1234-5678 * 1234:5678 ude\n");
}

TEST_F(RuleWindowTest, AHelperThatRefusesIsToldInItsOwnWordsAndNothingIsMarked) {
    if (geteuid() != 0) GTEST_SKIP() << "the helper would ask for elevation";
    // Replaces the script from SetUp with one that writes no rule, complains on stderr and exits
    // with 127.
    helper("echo 'Error executing command as another user: Not authorized' >&2; exit 127");
    open_with_ports({{"1-1", 2, 0x1234, 0x5678}});
    choose(0, ID_RULE_ALWAYS_THIS_BOX);
    ASSERT_TRUE(uit::pump_until([&] { return !shown.empty(); }, 3000));
    // Exactly one message box, whose detail is the helper's stderr without the newline that echo
    // adds.
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "操作失败！ | Error executing command as another user: Not authorized"}));
    EXPECT_FALSE(marked(IDC_AVAILABLE_PORTS, 0));
    // A menu closed without a choice starts nothing.
    shown.clear();
    choose(0, 0);
    // The condition never holds, so this pumps events for the full 1100 ms and gives a late
    // message box time to appear.
    uit::pump_until([] { return false; }, 1100);
    EXPECT_TRUE(shown.empty());
}

TEST_F(RuleWindowTest, ARuleHeldDeviceAttachedAndLostIsToldToTheDesktop) {
    // Written before the window opens, and without the helper, so this test needs no root. It
    // holds port 1-1 of any box.
    std::ofstream(base_ / "rules" / "keep.conf") << "BOX=*\nDEVICE=1-1\n";
    talv_test::FakeUdeDriver ude;
    open_with_ports({{"1-1", 2, 0x1234, 0x5678}});
    EXPECT_TRUE(uit::pump_until([&] { return marked(IDC_AVAILABLE_PORTS, 0); }, 2500));
    ui::ListView attached = list(IDC_ATTACHED_PORTS);

    // Attached by another client of the driver (the service keeping the rule).
    ASSERT_EQ(attach_port("127.0.0.1", "3240", "1-1"), 0);
    ASSERT_TRUE(uit::pump_until([&] { return !notified.empty(); }, 2500));
    EXPECT_TRUE(marked(IDC_ATTACHED_PORTS, 0));
    // Comparing the whole list also checks that a single notice was sent for the attach.
    EXPECT_EQ(notified, std::vector<std::string>{"自动连接: 已按规则连接 1-1 (127.0.0.1)"});
    // Lost (the box let it go), and attached again.
    ASSERT_EQ(detach_port(attached.GetItemData(0)), 0);
    ASSERT_TRUE(uit::pump_until([&] { return notified.size() == 2; }, 2500));
    EXPECT_EQ(notified[1], "自动连接: 1-1 (127.0.0.1) 已断开");
    ASSERT_EQ(attach_port("127.0.0.1", "3240", "1-1"), 0);
    ASSERT_TRUE(uit::pump_until([&] { return notified.size() == 3; }, 2500));
    EXPECT_EQ(notified[2], "自动连接: 已重新连接 1-1 (127.0.0.1)");

    // The user's own detach and attach in the window tell nothing.
    uit::double_click_row(*dlg, IDC_ATTACHED_PORTS, 0);
    ASSERT_TRUE(uit::pump_until([&] { return attached.GetItemCount() == 0; }, 2500));
    uit::double_click_row(*dlg, IDC_AVAILABLE_PORTS, 0);
    ASSERT_TRUE(uit::pump_until([&] { return attached.GetItemCount() == 1; }, 2500));
    // Pumps for the whole time so that a late notice would still be counted; the total must stay
    // at the three from before.
    uit::pump_until([] { return false; }, 1100);
    EXPECT_EQ(notified.size(), 3u);
}

// ---- the rules as the window reads them -----------------------------------------------

TEST(RuleMarks, RulesForADeviceAndWhichRulesWantIt) {
    const std::array<std::uint8_t, 6> mac{2, 0, 0, 0, 0, 1};
    const RuleBoxView found{"10.0.0.5", &mac, "LAB"};
    // With no MAC known, a rule can name this box only by its address, as the second check shows.
    const RuleBoxView unknown{"10.0.0.9", nullptr, ""};
    const RuleDeviceView stick{"1-2", 0x0781, 0x5567};
    // The arguments are action, rule name, box, device and driver. The name is built from the box
    // and the port with dashes in place of colons, and the script above uses such a name as a file
    // name.
    EXPECT_EQ(helper_add_arguments(rule_for_device(found, stick, false)),
              (std::vector<std::string>{"add", "mac-02-00-00-00-00-01-1-2", "mac:02:00:00:00:00:01",
                                        "1-2", "ude"}));
    EXPECT_EQ(helper_add_arguments(rule_for_device(unknown, stick, false))[2], "10.0.0.9");
    // For any box the device is given by its ids, padded to four hex digits: 0x0781 and 0x5567
    // become "0781:5567".
    EXPECT_EQ(helper_add_arguments(rule_for_device(unknown, stick, true))[3], "0781:5567");

    char tmpl[] = "/tmp/talv-marks-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    struct File {
        const char* name;
        const char* text;
    };
    for (const File& f :
         {File{"by-mac", "BOX=mac:02:00:00:00:00:01\nDEVICE=1-2\n"},
          File{"by-alias", "BOX=alias:LAB\nDEVICE=1-2\n"},
          File{"by-ip", "BOX=10.0.0.9\nDEVICE=1-2\n"}, File{"kind", "BOX=*\nDEVICE=0781:5567\n"},
          File{"serial", "BOX=*\nDEVICE=0781:5567:ABC\n"}, File{"broken", "BOX=\n"}})
        std::ofstream(dir / (std::string(f.name) + ".conf")) << f.text;
    RuleMarks marks;
    marks.reload(dir);
    // Names come back sorted and without ".conf". "by-ip" names another address, "serial" asks for
    // a serial number this device view does not carry, and "broken" has an empty box and no
    // device, so none of them match.
    EXPECT_EQ(marks.wanting(found, stick),
              (std::vector<std::string>{"by-alias", "by-mac", "kind"}));
    EXPECT_EQ(marks.wanting(unknown, stick), (std::vector<std::string>{"by-ip", "kind"}));
    // Another port and other ids: neither the port rules nor the kind rule apply.
    EXPECT_TRUE(marks.wanting(found, {"1-3", 1, 2}).empty());
    fs::remove_all(dir);
}

TEST(RuleMarks, AttachedLostAndAttachedAgainAreToldOnce) {
    RuleMarks marks;
    using Change = RuleMarks::Change;
    // A device already attached at the first look is remembered without an event, so opening the
    // window does not announce old attachments.
    EXPECT_TRUE(marks.track({{"h", "1-1"}}).empty()) << "the first look only takes note";
    EXPECT_TRUE(marks.track({{"h", "1-1"}}).empty());
    auto events = marks.track({});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].change, Change::Lost);
    EXPECT_EQ(events[0].what, "1-1 (h)");
    // 1-1 was seen before and lost, so it counts as attached again; 1-2 was never seen, so it is
    // new.
    events = marks.track({{"h", "1-1"}, {"h", "1-2"}});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].change, Change::AttachedAgain);
    EXPECT_EQ(events[1].change, Change::AttachedByRule);
    EXPECT_TRUE(marks.track({{"h", "1-1"}, {"h", "1-2"}}).empty());
}

}  // namespace
