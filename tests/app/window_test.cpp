// The main window with real widgets (offscreen), in a network namespace of its own:
// layout and initial state, the exit paths, the adapter list, and the management
// commands against a box played by the test over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/config_app.h"
#include "app/config_dlg.h"
#include "attach/vhci.h"
#include "platform/adapters.h"
#include "platform/net/socket_library.h"
#include "platform/sysinfo.h"
#include "platform/ui/testing.h"
#include "platform/ui/ui.h"
#include "tests/support/fake_box.h"
#include "tests/support/fake_usbip_server.h"
#include "tests/support/scoped_seams.h"

namespace ui = platform::ui;
namespace uit = platform::ui::testing;
using platform::adapters::Adapter;
using platform::adapters::OperStatus;
using talv_test::FakeBox;
using talv_test::FakeBoxIdentity;

namespace {

// The defaults describe an adapter the window accepts, so a case names only what makes its adapter
// different.
Adapter make_adapter(std::string name, std::vector<platform::adapters::Ipv4> ipv4,
                     OperStatus status = OperStatus::Up,
                     int type = platform::adapters::kIfTypeEthernet) {
    Adapter a;
    a.name = name;
    // The name is needed twice: it is copied into `name` first and moved only here, at its last
    // use.
    a.description = std::move(name);
    a.oper_status = status;
    a.if_type = type;
    a.ipv4 = std::move(ipv4);
    return a;
}

// The source keeps its own copy of the list and gives the same answer at each enumeration. Call
// this before open_window(), since the cases expect the adapters to be listed once the window is
// open.
void use_adapters(std::vector<Adapter> adapters) {
    platform::adapters::set_source([adapters](std::vector<Adapter>& out) {
        out = adapters;
        return 0;
    });
}

// Unlike a fixture that opens its window in setup, this one leaves that to the case, so that
// adapters, system version or a port holder can be arranged first.
class WindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        uit::ensure_app();
        ASSERT_EQ(ui::app_name(), theApp.name());
    }

    void SetUp() override {
        // Texts and captions are recorded in step, but the cases clear only `boxes`. After such a
        // clear, captions[0] is still the caption of the first message box of the case.
        box_hook_.emplace([this](std::string_view text, std::string_view caption, unsigned) {
            boxes.emplace_back(text);
            captions.emplace_back(caption);
            return ui::kMessageBoxOk;
        });
        use_adapters({make_adapter("test0", {{127, 0, 0, 1}})});
    }

    // The window is destroyed while the hooks and substitute sources are still in place, because
    // members are destroyed only after this.
    void TearDown() override { dlg.reset(); }

    // The new window is constructed before the old one is released by the assignment. A case that
    // opens a second window resets `dlg` first, or two would exist at the same time.
    ConfigDlg& open_window() {
        dlg = std::make_unique<ConfigDlg>();
        EXPECT_TRUE(dlg->Create());
        return *dlg;
    }

    template <class Handle>
    Handle bound(int id) {
        Handle handle;
        // A function that returns a value cannot use ASSERT_TRUE, so a failed bind is recorded and
        // the unbound handle is still returned.
        EXPECT_TRUE(dlg->Bind(id, handle)) << id;
        return handle;
    }
    ui::ListView list(int id) { return bound<ui::ListView>(id); }
    ui::Edit edit(int id) { return bound<ui::Edit>(id); }
    ui::ComboBox combo(int id) { return bound<ui::ComboBox>(id); }
    ui::IpAddress ip(int id) { return bound<ui::IpAddress>(id); }
    std::string text(int id) { return dlg->GetDlgItem(id).GetWindowText(); }

    // Makes the fake box appear as row `expected_row` and selects it.
    void show_box(FakeBox& box, const FakeBoxIdentity& id, int expected_row = 0,
                  std::array<std::uint8_t, 4> addr = {127, 0, 0, 1}) {
        auto reply = FakeBox::discovery_reply(id, addr, "BOX");
        box.send_raw(reply.data(), reply.size());
        // `expected_row` is also the number of rows already listed: for row 1 the wait ends at two
        // rows. If that many rows exist beforehand it ends at once, without waiting for this
        // reply.
        ASSERT_TRUE(uit::pump_until([&] { return dlg->row_count() > expected_row; }, 3000));
        list(IDC_DEVICE_LIST).SelectItem(expected_row);
    }

    std::unique_ptr<ConfigDlg> dlg;
    std::vector<std::string> boxes;
    std::vector<std::string> captions;
    // Message boxes go to `boxes` for the case's length, and no longer.
    std::optional<talv_test::ScopedMessageBoxHook> box_hook_;
    // The cases change the adapters, the version answer and the driver choice at will;
    // these put them back.
    talv_test::ScopedAdapterSource adapter_source_{platform::adapters::Source{}};
    talv_test::ScopedVersionAnswer version_answer_{platform::sysinfo::VersionAnswer::Current};
    talv_test::ScopedDriverChoice driver_choice_{1};
};

// ---- layout and initial state --------------------------------------------------------

TEST_F(WindowTest, EveryTemplateControlExistsWithItsTextAndState) {
    open_window();
    EXPECT_EQ(dlg->GetWindowText(), "talverinoksum");
    const auto controls = config_dialog_controls();
    // The template's 40, and the attach status line beside the attached-ports label.
    ASSERT_EQ(controls.size(), 41u);
    for (const auto& c : controls) {
        // The static labels share one id, so a lookup by id could not tell them apart.
        if (c.id == ui::IDC_STATIC) continue;
        SCOPED_TRACE(c.id);
        ui::Control control = dlg->GetDlgItem(c.id);
        ASSERT_TRUE(control.bound());
        bool hidden = c.id == IDC_WRITE_FILE || c.id == IDC_ERASE_FIRMWARE;
        EXPECT_EQ(control.IsWindowVisible(), !hidden);
        // Template coordinates are dialog units and must be converted to pixels before they are
        // compared. Position and width are checked, the height is not.
        ui::Rect r = dlg->MapDialogRect({c.x, c.y, c.cx, c.cy});
        ui::Rect actual = control.pixel_rect();
        EXPECT_EQ(actual.x, r.x);
        EXPECT_EQ(actual.y, r.y);
        EXPECT_EQ(actual.cx, r.cx);
        // Only buttons are compared with their template text; other controls may be filled with
        // something else when the window starts.
        if (c.kind == ui::ControlKind::PushButton || c.kind == ui::ControlKind::DefPushButton) {
            EXPECT_EQ(control.GetWindowText(), c.text);
        }
    }
    struct Expected {
        int id;
        const char* text;
    };
    // The captions are written out here as well, because the loop above compares the window only
    // with its own template and would follow a wrong caption there.
    for (auto e :
         {Expected{ui::IDOK, "刷新"}, Expected{ui::IDCANCEL, "退出"},
          Expected{IDC_WRITE_CONFIG, "写入配置"}, Expected{IDC_SET_PASSWORD, "设置密码"},
          Expected{IDC_REBOOT, "重启设备"}, Expected{IDC_INSTALL_DRIVER, "安装驱动"},
          Expected{IDC_WRITE_FILE, "写入文件"}, Expected{IDC_ERASE_FIRMWARE, "擦除固件"}}) {
        EXPECT_EQ(text(e.id), e.text);
    }
    EXPECT_TRUE(edit(IDC_SERVICE_PORT).IsReadOnly());
    EXPECT_TRUE(edit(IDC_RESULT).IsReadOnly());
    for (int id : {IDC_PASSWORD, IDC_NEW_PASSWORD, IDC_NEW_PASSWORD_AGAIN}) {
        EXPECT_TRUE(edit(id).IsPassword()) << id;
    }
    EXPECT_FALSE(edit(IDC_ALIAS).IsPassword());
    // The refresh button carries the id IDOK and starts with the focus, which is why Enter needs a
    // case of its own below.
    EXPECT_TRUE(dlg->GetDlgItem(ui::IDOK).has_focus());
    EXPECT_EQ(dlg->GetIcon(true).resource_id(), IDR_MAINFRAME);
    EXPECT_EQ(dlg->GetIcon(false).resource_id(), IDR_MAINFRAME);
    EXPECT_EQ(dlg->OnQueryDragIcon().resource_id(), IDR_MAINFRAME);
}

TEST_F(WindowTest, SettingsStartWithTheirDefaults) {
    open_window();
    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    EXPECT_EQ((ip(IDC_DEVICE_IP).GetAddress()), (std::array<std::uint8_t, 4>{192, 168, 1, 10}));
    EXPECT_EQ((ip(IDC_SUBNET_MASK).GetAddress()), (std::array<std::uint8_t, 4>{255, 255, 255, 0}));
    EXPECT_EQ((ip(IDC_GATEWAY).GetAddress()), (std::array<std::uint8_t, 4>{192, 168, 1, 1}));
    EXPECT_EQ(text(IDC_SERVICE_PORT), "3240");
    EXPECT_EQ(text(IDC_ALIAS), "TALVERINOKSUM");
    ui::ComboBox dhcp = combo(IDC_DHCP);
    ASSERT_EQ(dhcp.GetCount(), 2);
    EXPECT_EQ(dhcp.GetLBText(0), "禁用");
    EXPECT_EQ(dhcp.GetLBText(1), "启用");
    // The item index matches the setting's value: 0 is disabled, 1 is enabled.
    EXPECT_EQ(dhcp.GetCurSel(), 1);
    EXPECT_EQ(dlg->port_label_text(), "请选择设备");
    EXPECT_EQ(text(IDC_PORT_LABEL), "请选择设备");
    EXPECT_EQ(list(IDC_AVAILABLE_PORTS).GetItemCount(), 0);
    EXPECT_EQ(list(IDC_ATTACHED_PORTS).GetItemCount(), 0);
    EXPECT_EQ(text(IDC_RESULT), "");
}

TEST_F(WindowTest, DriverTypeFollowsTheSystemVersion) {
    using platform::sysinfo::VersionAnswer;
    struct Case {
        VersionAnswer answer;
        int selection;
    };
    // A version query that fails selects the same driver type as the older system does.
    for (Case c : {Case{VersionAnswer::Current, 0}, Case{VersionAnswer::Legacy6, 1},
                   Case{VersionAnswer::Fail, 1}}) {
        platform::sysinfo::set_version_answer(c.answer);
        // 7 is neither of the two valid values, so the check below passes only if opening the
        // window really sets the flag.
        use_ude_driver = 7;
        open_window();
        ui::ComboBox driver = combo(IDC_DRIVER_TYPE);
        ASSERT_EQ(driver.GetCount(), 2);
        EXPECT_EQ(driver.GetLBText(0), "UED");
        EXPECT_EQ(driver.GetLBText(1), "VHCI");
        EXPECT_EQ(driver.GetCurSel(), c.selection);
        EXPECT_EQ(use_ude_driver, c.selection == 0 ? 1 : 0);
        // No driver is present here, so installing stays possible.
        EXPECT_TRUE(dlg->GetDlgItem(IDC_INSTALL_DRIVER).IsWindowEnabled());
        // The next round needs a new window, since the version answer is expected to take effect
        // when one is opened.
        dlg.reset();
    }
}

TEST_F(WindowTest, ChoosingADriverTypeSetsTheFlag) {
    open_window();
    // List position and flag run opposite ways: item 1 clears the flag and item 0 sets it.
    uit::choose_combo_item(*dlg, IDC_DRIVER_TYPE, 1);
    EXPECT_EQ(use_ude_driver, 0);
    uit::choose_combo_item(*dlg, IDC_DRIVER_TYPE, 0);
    EXPECT_EQ(use_ude_driver, 1);
}

TEST_F(WindowTest, ListsHaveTheirColumns) {
    open_window();
    struct Column {
        const char* heading;
        int width;
    };
    auto check = [&](int id, std::vector<Column> expected) {
        ui::ListView l = list(id);
        // The count is asserted, which leaves the lambda at once, so a list with too many columns
        // cannot index past the end of `expected`.
        ASSERT_EQ(l.GetColumnCount(), static_cast<int>(expected.size())) << id;
        for (int i = 0; i < l.GetColumnCount(); ++i) {
            EXPECT_EQ(l.GetColumnHeading(i), expected[static_cast<size_t>(i)].heading);
            EXPECT_EQ(l.GetColumnWidth(i), expected[static_cast<size_t>(i)].width);
        }
        // Only these three style bits are required; the list may have others as well.
        std::uint32_t wanted =
            ui::LVS_EX_FULLROWSELECT | ui::LVS_EX_HEADERDRAGDROP | ui::LVS_EX_DOUBLEBUFFER;
        EXPECT_EQ(l.GetExtendedStyle() & wanted, wanted) << id;
    };
    check(IDC_DEVICE_LIST, {{"别名", 160}, {"IP", 100}, {"MAC", 120}, {"版本", 50}});
    std::vector<Column> ports{
        {"Bus-Id", 50}, {"速率", 50}, {"厂商", 180}, {"产品", 60}, {"IP", 100}};
    check(IDC_AVAILABLE_PORTS, ports);
    check(IDC_ATTACHED_PORTS, ports);
}

// ---- start-up ---------------------------------------------------------------------------

TEST_F(WindowTest, SocketLibraryFailureShowsOnlyItsMessage) {
    // The failure is switched on for this one call and off again before the first assertion, so a
    // failing check cannot leave it on for later cases.
    platform::net::set_library_startup_fails(true);
    EXPECT_FALSE(theApp.InitInstance());
    platform::net::set_library_startup_fails(false);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "Windows 套接字初始化失败。");
    EXPECT_EQ(captions[0], "talverinoksum");
    // The failed start must not leave a main window behind.
    EXPECT_EQ(theApp.main_window, nullptr);
}

TEST_F(WindowTest, AnUnknownCodePageIsRefusedBeforeAnythingStarts) {
    // One value that is not a number, one number that is not accepted as a code page, and one too
    // large for 16 bits.
    for (const char* value : {"abc", "12345", "70000"}) {
        SCOPED_TRACE(value);
        boxes.clear();
        // The variable is removed again right after the call, before an assertion can leave the
        // test, because the environment belongs to the whole process.
        setenv("TALV_ANSI_CODEPAGE", value, 1);
        EXPECT_FALSE(theApp.InitInstance());
        unsetenv("TALV_ANSI_CODEPAGE");
        ASSERT_EQ(boxes.size(), 1u);
        // The message must quote the setting with its value, so that the user can see what to
        // correct.
        EXPECT_NE(boxes[0].find(std::string("TALV_ANSI_CODEPAGE=\"") + value + "\""),
                  std::string::npos)
            << boxes[0];
        EXPECT_EQ(theApp.main_window, nullptr);
    }
}

// ---- exit paths ------------------------------------------------------------------------

TEST_F(WindowTest, EnterDoesNotCloseTheWindow) {
    open_window();
    // Enter reaches the focused IDOK button. In an ordinary dialog that id ends the dialog; here
    // it belongs to refresh, so both the window and its receive thread must go on.
    uit::press_key(*dlg, uit::Key::Enter);
    uit::pump(50);
    EXPECT_FALSE(dlg->ended());
    EXPECT_EQ(dlg->thread_state().load(), THREAD_RUNNING);
}

TEST_F(WindowTest, EscCloseBoxAndExitEndThroughTheCancelPath) {
    const std::vector<std::pair<const char*, std::function<void(ConfigDlg&)>>> ways = {
        {"escape", [](ConfigDlg& d) { uit::press_key(d, uit::Key::Escape); }},
        {"close box", [](ConfigDlg& d) { uit::close_window(d); }},
        {"exit button", [](ConfigDlg& d) { uit::click(d, ui::IDCANCEL); }},
    };
    for (const auto& [name, act] : ways) {
        SCOPED_TRACE(name);
        open_window();
        // The socket is shown to be open first, otherwise finding it invalid after the exit would
        // prove nothing.
        ASSERT_TRUE(dlg->adapter_socket_valid(0));
        act(*dlg);
        ASSERT_TRUE(uit::pump_until([&] { return dlg->ended(); }, 2000));
        EXPECT_EQ(dlg->result(), ui::IDCANCEL);
        // All three ways must stop the receive thread and close the socket, not merely hide the
        // window.
        EXPECT_EQ(dlg->thread_state().load(), THREAD_STOPPED);
        EXPECT_FALSE(dlg->adapter_socket_valid(0));
        dlg.reset();
    }
}

// ---- adapters ----------------------------------------------------------------------------

TEST_F(WindowTest, OneUsableAdapterGetsEntryZeroAndABoundSocket) {
    use_adapters({make_adapter("Test LAN", {{127, 0, 0, 5}})});
    open_window();
    ui::ComboBox adapters = combo(IDC_ADAPTER);
    ASSERT_EQ(adapters.GetCount(), 1);
    // The entry text ends in a line feed, and that belongs to the expected string both in the list
    // and as the window text.
    EXPECT_EQ(adapters.GetLBText(0), "0. Test LAN (IP: 127.0.0.5)\n");
    EXPECT_EQ(adapters.GetCurSel(), 0);
    EXPECT_EQ(adapters.GetWindowText(), "0. Test LAN (IP: 127.0.0.5)\n");
    platform::net::Ipv4 addr{};
    std::uint16_t port = 0;
    ASSERT_TRUE(dlg->adapter_socket_address(0, addr, port));
    EXPECT_EQ(addr, (platform::net::Ipv4{127, 0, 0, 5}));
    // The port is given as a number and not through the program's constant, so a change of that
    // constant shows up here.
    EXPECT_EQ(port, 60000);
}

TEST_F(WindowTest, AdapterListKeepsOnlyUsableIpv4Adapters) {
    struct Case {
        const char* name;
        std::vector<Adapter> adapters;
        std::vector<std::string> entries;
    };
    std::vector<Adapter> twenty;
    std::vector<std::string> sixteen;
    for (int i = 0; i < 20; ++i) {
        auto last = static_cast<std::uint8_t>(10 + i);
        twenty.push_back(make_adapter("eth" + std::to_string(i), {{127, 0, 1, last}}));
        // Only the first 16 of the twenty adapters are expected in the list.
        if (i < 16) {
            sixteen.push_back(std::to_string(i) + ". eth" + std::to_string(i) + " (IP: 127.0.1." +
                              std::to_string(last) + ")\n");
        }
    }
    Adapter v6 = make_adapter("v6only", {});
    // An adapter with IPv6 but no IPv4 address has nothing that this list can show, so it is
    // skipped.
    v6.has_ipv6 = true;
    // Entries are numbered by their place in the list, not in the enumeration: "good" comes fourth
    // from the source and still gets number 0. Loopback is skipped by its type and not by its
    // address, since the accepted adapters use 127.x addresses too. Of two addresses, the first is
    // taken.
    std::vector<Case> cases = {
        {"twenty adapters", twenty, sixteen},
        {"skipped kinds",
         {v6, make_adapter("down", {{127, 0, 2, 1}}, OperStatus::Down),
          make_adapter("lo", {{127, 0, 0, 1}}, OperStatus::Up,
                       platform::adapters::kIfTypeSoftwareLoopback),
          make_adapter("good", {{127, 0, 2, 2}})},
         {"0. good (IP: 127.0.2.2)\n"}},
        {"two addresses",
         {make_adapter("dual", {{127, 0, 3, 1}, {127, 0, 3, 2}})},
         {"0. dual (IP: 127.0.3.1)\n"}},
        {"nothing usable", {v6}, {"无"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_adapters(c.adapters);
        open_window();
        ui::ComboBox adapters = combo(IDC_ADAPTER);
        ASSERT_EQ(adapters.GetCount(), static_cast<int>(c.entries.size()));
        for (int i = 0; i < adapters.GetCount(); ++i) {
            EXPECT_EQ(adapters.GetLBText(i), c.entries[static_cast<size_t>(i)]);
        }
        // The index just past the last entry must have no socket, so sockets and list entries stay
        // equal in number.
        EXPECT_FALSE(dlg->adapter_socket_valid(adapters.GetCount()));
        dlg.reset();
    }
}

TEST_F(WindowTest, NoUsableAdapterBindsTheWildcardAddress) {
    use_adapters({});
    open_window();
    EXPECT_EQ(combo(IDC_ADAPTER).GetLBText(0), "无");
    platform::net::Ipv4 addr{1, 1, 1, 1};
    std::uint16_t port = 0;
    ASSERT_TRUE(dlg->adapter_socket_address(0, addr, port));
    EXPECT_EQ(addr, (platform::net::Ipv4{0, 0, 0, 0}));
    EXPECT_EQ(port, 60000);
}

TEST_F(WindowTest, FailedEnumerationListsNothing) {
    // A failed enumeration is not the same as an empty one: there is not even the entry for no
    // adapter, and no wildcard socket is opened.
    platform::adapters::set_source([](std::vector<Adapter>&) { return -1; });
    open_window();
    EXPECT_EQ(combo(IDC_ADAPTER).GetCount(), 0);
    EXPECT_FALSE(dlg->adapter_socket_valid(0));
    uit::pump(120);  // the receive thread idles without a socket
    EXPECT_EQ(dlg->thread_state().load(), THREAD_RUNNING);
}

TEST_F(WindowTest, AnAdapterThatCannotHearBroadcastsSaysSoWhileChosen) {
    // Another program holds port 60000 on a second loopback address without sharing it,
    // so the first adapter's socket cannot take the port's broadcasts.
    int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(MGMT_LOCAL_PORT);
    // This is 127.0.0.2. The adapter's own address stays free, but on Linux an unshared socket
    // there stops a wildcard bind to the same port.
    sa.sin_addr.s_addr = htonl(0x7F000002);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    use_adapters({make_adapter("deaf0", {{127, 0, 0, 1}})});
    open_window();
    EXPECT_EQ(text(IDC_RESULT), "所选网卡无法接收广播，搜索不到设备");
    // The window is closed before the holder lets go, so the second window starts with the port
    // free from the beginning.
    dlg.reset();
    close(holder);

    // Without the holder the same adapter hears them, and the field stays empty.
    open_window();
    EXPECT_EQ(text(IDC_RESULT), "");
}

TEST_F(WindowTest, AnAdapterWhosePortAnotherCopyHoldsSaysSo) {
    // The first copy of the program holds the port, sharing it with its own user only.
    int first = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // On Linux SO_REUSEPORT lets sockets of the same user share an address and port if each of
    // them sets it. Being allowed to share does not count as success here: the window must still
    // report the port as taken.
    ASSERT_EQ(setsockopt(first, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(MGMT_LOCAL_PORT);
    sa.sin_addr.s_addr = htonl(0x7F000001);
    ASSERT_EQ(bind(first, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    use_adapters({make_adapter("lan0", {{127, 0, 0, 1}})});
    open_window();
    EXPECT_EQ(text(IDC_RESULT), "端口60000已被其他程序占用，收不到设备的应答");
    dlg.reset();
    close(first);

    open_window();
    EXPECT_EQ(text(IDC_RESULT), "");
}

TEST_F(WindowTest, ChoosingAnotherAdapterEmptiesTheDeviceTable) {
    use_adapters({make_adapter("a", {{127, 0, 0, 1}}), make_adapter("b", {{127, 0, 0, 2}})});
    open_window();
    FakeBox box;
    ASSERT_TRUE(box.bound());
    show_box(box, FakeBoxIdentity{});
    // Choosing the adapter that is already chosen keeps the table; only a real change, as below,
    // empties it.
    uit::choose_combo_item(*dlg, IDC_ADAPTER, 0);
    EXPECT_EQ(dlg->row_count(), 1);
    EXPECT_EQ(list(IDC_DEVICE_LIST).GetItemCount(), 1);
    uit::choose_combo_item(*dlg, IDC_ADAPTER, 1);
    EXPECT_EQ(dlg->selected_adapter(), 1);
    EXPECT_EQ(dlg->row_count(), 0);
    EXPECT_EQ(list(IDC_DEVICE_LIST).GetItemCount(), 0);
}

// ---- discovery and the device table ----------------------------------------------------

TEST_F(WindowTest, DiscoveryRequestCarriesTheProductName) {
    // The box exists before the window opens, so it can receive the first discovery request.
    FakeBox box;
    open_window();
    std::optional<MgmtPacket> request;
    ASSERT_TRUE(
        uit::pump_until([&] { return (request = box.take_discovery()).has_value(); }, 2500));
    MgmtPacket expected{};
    // The 13 letters stand at the start of the packet without a terminator, and the command is set
    // afterwards. Comparing whole packets also requires every other byte to be zero.
    std::memcpy(expected.data(), "TALVERINOKSUM", 13);
    set_packet_command(expected.data(), CMD_DISCOVER);
    EXPECT_EQ(*request, expected);
}

TEST_F(WindowTest, DeviceRowsShowTheirCellsAndOnlyChangedCellsAreRewritten) {
    open_window();
    FakeBox box;
    FakeBoxIdentity id;
    // The digits above 9 and the bytes below 0x10 show that the MAC cell uses capital letters and
    // keeps leading zeros.
    id.mac = {0x02, 0xAB, 0x00, 0x10, 0xFE, 0x01};
    auto first = FakeBox::discovery_reply(id, {10, 0, 0, 7}, "Lab box", 0, 3);
    box.send_raw(first.data(), first.size());
    ASSERT_TRUE(uit::pump_until([&] { return dlg->row_count() == 1; }, 3000));
    ui::ListView devices = list(IDC_DEVICE_LIST);
    EXPECT_EQ(devices.GetItemText(0, 0), "Lab box");
    EXPECT_EQ(devices.GetItemText(0, 1), "10.0.0.7");
    EXPECT_EQ(devices.GetItemText(0, 2), "02:AB:00:10:FE:01");
    // The version arguments 0 and 3 passed above are shown as 1.3.
    EXPECT_EQ(devices.GetItemText(0, 3), "1.3");

    // The counter is read before two more replies: the repeated one must write no cell, the
    // renamed one exactly one. Waiting for the new name means that both have been handled by the
    // time the difference is taken.
    long writes = devices.cell_writes();
    box.send_raw(first.data(), first.size());
    auto renamed = FakeBox::discovery_reply(id, {10, 0, 0, 7}, "Renamed", 0, 3);
    box.send_raw(renamed.data(), renamed.size());
    ASSERT_TRUE(uit::pump_until([&] { return devices.GetItemText(0, 0) == "Renamed"; }, 3000));
    EXPECT_EQ(dlg->row_count(), 1);
    EXPECT_EQ(devices.cell_writes() - writes, 1);
}

TEST_F(WindowTest, NewRowWithVersion255KeepsAnEmptyVersionCell) {
    open_window();
    FakeBox box;
    // With 255 for both version numbers the row is still added, but its version cell stays empty.
    auto reply = FakeBox::discovery_reply(FakeBoxIdentity{}, {10, 0, 0, 8}, "", 255, 255);
    box.send_raw(reply.data(), reply.size());
    ASSERT_TRUE(uit::pump_until([&] { return dlg->row_count() == 1; }, 3000));
    ui::ListView devices = list(IDC_DEVICE_LIST);
    EXPECT_EQ(devices.GetItemText(0, 3), "");
    EXPECT_EQ(devices.GetItemText(0, 0), "");
    EXPECT_EQ(devices.GetItemText(0, 2), "02:00:00:00:00:01");
}

TEST_F(WindowTest, AliasOf22BytesKeepsItsFirst21) {
    open_window();
    FakeBox box;
    auto reply =
        FakeBox::discovery_reply(FakeBoxIdentity{}, {10, 0, 0, 9}, "ABCDEFGHIJKLMNOPQRSTUV");
    box.send_raw(reply.data(), reply.size());
    ASSERT_TRUE(uit::pump_until([&] { return dlg->row_count() == 1; }, 3000));
    // The 21 letters A to U remain and the V is cut off.
    EXPECT_EQ(list(IDC_DEVICE_LIST).GetItemText(0, 0), "ABCDEFGHIJKLMNOPQRSTU");
}

TEST_F(WindowTest, TableHoldsAtMost256BoxesAndKeepsUpdatingThem) {
    open_window();
    FakeBox box;
    // The index is spread over the last two MAC bytes: 255 gives 00 FF and 256 gives 01 00, so
    // every box in this case has an address of its own.
    auto id_of = [](int i) {
        FakeBoxIdentity id;
        id.mac = {0x02, 0, 0, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        return id;
    };
    auto send = [&](int i, const char* alias) {
        auto reply = FakeBox::discovery_reply(
            id_of(i), {10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
            alias);
        box.send_raw(reply.data(), reply.size());
    };
    // Boxes answer every second, so a reply lost to a busy machine comes again.
    ASSERT_TRUE(uit::pump_until(
        [&] {
            // Each try sends all 256 again. A box already listed only updates its row, so repeats
            // cannot push the count too high.
            for (int i = 0; i < 256; ++i) {
                send(i, "b");
                if (i % 32 == 31) uit::pump(5);
            }
            return dlg->row_count() == 256;
        },
        5000));
    // The extra box is sent three times, so its absence from the table is not just one lost
    // datagram.
    for (int round = 0; round < 3; ++round) {
        send(256, "b");
        uit::pump(50);
    }
    EXPECT_EQ(dlg->row_count(), 256);
    ui::ListView devices = list(IDC_DEVICE_LIST);
    EXPECT_EQ(devices.GetItemCount(), 256);
    for (int row = 0; row < dlg->row_count(); ++row) {
        EXPECT_NE(dlg->row(row).mac, id_of(256).mac) << "the 257th box is never listed";
    }
    // A lost reply can change the order in which boxes were added, so the row is looked up by MAC
    // and not assumed to be 255.
    int last_row = -1;
    for (int row = 0; row < dlg->row_count(); ++row) {
        if (dlg->row(row).mac == id_of(255).mac) last_row = row;
    }
    ASSERT_GE(last_row, 0);
    ASSERT_TRUE(uit::pump_until(
        [&] {
            send(255, "last");
            return devices.GetItemText(last_row, 0) == "last";
        },
        3000));
}

TEST_F(WindowTest, RefreshEmptiesTheListAndItFillsAgain) {
    open_window();
    FakeBox box;
    show_box(box, FakeBoxIdentity{});
    uit::click(*dlg, ui::IDOK);
    // Checked without running the window in between: the click itself empties the table, not a
    // later message.
    EXPECT_EQ(dlg->row_count(), 0);
    EXPECT_EQ(list(IDC_DEVICE_LIST).GetItemCount(), 0);
    // The same reply as before must be listed again, so refresh also forgets which boxes were
    // known.
    show_box(box, FakeBoxIdentity{});
    EXPECT_EQ(dlg->row_count(), 1);
}

TEST_F(WindowTest, AnyDatagramIsHandledCalmly) {
    open_window();
    FakeBox box;
    std::mt19937 rng(1234);
    std::vector<std::uint8_t> junk(2048);
    // Every length from 0 to 300 is tried, then steps of 97 up to 2048. That covers datagrams
    // shorter than a packet of 288 bytes, exactly as long, and much longer.
    for (std::size_t len = 0; len <= 2048; len += (len < 300 ? 1 : 97)) {
        for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
        box.send_raw(junk.data(), len);
        if (len % 50 == 0) uit::pump(5);
    }
    // A short discovery reply reads as zero-padded 288 bytes.
    auto reply = FakeBox::discovery_reply(FakeBoxIdentity{}, {10, 0, 0, 1}, "short");
    box.send_raw(reply.data(), 60);
    ASSERT_TRUE(uit::pump_until(
        [&] {
            ui::ListView devices = list(IDC_DEVICE_LIST);
            // All rows are searched, because some of the random datagrams may have left rows of
            // their own.
            for (int i = 0; i < devices.GetItemCount(); ++i) {
                if (devices.GetItemText(i, 2) == "02:00:00:00:00:01") return true;
            }
            return false;
        },
        3000));
    EXPECT_FALSE(dlg->ended());
}

// The reply queue holds this many packets, whatever the constant in the code says.
constexpr int kReplyQueueSlots = 1024;

// Waits, without letting the window run, until the receive thread has queued `count`.
bool queued_within(const ConfigDlg& window, int count, int timeout_ms) {
    // It sleeps and does not pump: running the window would drain the queue that is being counted.
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (window.queued_replies() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look catches a packet that was queued during the final sleep.
    return window.queued_replies() >= count;
}

TEST_F(WindowTest, UndrainedRepliesBeyondTheQueueAreDropped) {
    open_window();
    FakeBox box;
    auto id_of = [](int i) {
        FakeBoxIdentity id;
        id.mac = {0x02, 1, 0, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        return id;
    };
    auto send = [&](int i) {
        auto reply = FakeBox::discovery_reply(id_of(i), {10, 2, 0, 1}, "q");
        box.send_raw(reply.data(), reply.size());
    };
    // 200 boxes answer six times while the window does not run: 1200 replies, paced so
    // that none is lost before the receive thread takes it. The first 1024 fill the queue.
    int sent = 0;
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 200; ++i) {
            send(i);
            if (++sent % 100 == 0) {
                // After 1000 sends 1000 must be queued, but after 1100 only 1024, because the
                // queue holds no more.
                ASSERT_TRUE(queued_within(*dlg, std::min(sent, kReplyQueueSlots), 3000)) << sent;
            }
        }
    }
    ASSERT_EQ(dlg->queued_replies(), kReplyQueueSlots);
    // Boxes that answer only now find the queue full: they are lost.
    for (int i = 200; i < 250; ++i) send(i);
    // The receive thread gets time to take the late replies, so the unchanged count shows that
    // they were dropped and not merely still on their way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(dlg->queued_replies(), kReplyQueueSlots);
    // However many replies wait, at most one message to the window announces them.
    EXPECT_LE(dlg->pending_posts(), 1);

    ASSERT_TRUE(uit::pump_until([&] { return dlg->queued_replies() == 0; }, 3000));
    uit::pump(50);
    // The 1024 queued replies are five full rounds and 24 of the sixth, and repeats of a box share
    // its row, which leaves 200 rows.
    EXPECT_EQ(dlg->row_count(), 200);
    for (int row = 0; row < dlg->row_count(); ++row) {
        // This puts the index from id_of() together again. The late boxes had 200 to 249 and must
        // not appear.
        EXPECT_LT(dlg->row(row).mac[5] | (dlg->row(row).mac[4] << 8), 200) << row;
    }
}

TEST_F(WindowTest, AFloodWhileTheWindowIsBusyLeavesOneNoticeOfEachKindWaiting) {
    open_window();
    FakeBox box;
    auto discovery = FakeBox::discovery_reply(FakeBoxIdentity{}, {10, 3, 0, 1}, "flood");
    // Settings replies addressed to the box but sealed under a key nobody typed.
    MgmtPacket unopenable{};
    // With the MAC of the default identity the packet looks as if it came from a real box; only
    // opening it fails.
    std::memcpy(packet_mac(unopenable.data()), FakeBoxIdentity{}.mac.data(), 6);
    set_packet_command(unopenable.data(), REPLY_QUERY_CONFIG);
    seal_with_key(password_key_from_text("not the password"), unopenable.data());
    // The window thread does not run while 200,000 datagrams arrive.
    for (int i = 0; i < 200000; ++i) {
        // The two kinds alternate, so both notices are wanted throughout the flood.
        const MgmtPacket& p = i % 2 == 0 ? discovery : unopenable;
        box.send_raw(p.data(), p.size());
        if (i % 20000 == 0) {
            // At most two messages may wait, one for queued replies and one for packets that could
            // not be opened, no matter how many arrived.
            EXPECT_LE(dlg->pending_posts(), 2) << i;
        }
    }
    // The last failure to open is a password page echo: the one the window must show.
    MgmtPacket echo{};
    set_packet_command(echo.data(), REPLY_WRITE_PAGE);
    set_packet_param(echo.data(), PASSWORD_PAGE);
    // The window still holds the old password, so this echo cannot be opened. For the password
    // page that very failure is the sign that the new password is in use.
    seal_with_key(password_key_from_text("the new password"), echo.data());
    // The pause lets the receive thread empty the socket first. Sent straight after the flood,
    // this one packet could be lost in a full buffer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    box.send_raw(echo.data(), echo.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(dlg->queued_replies(), kReplyQueueSlots) << "the receive thread kept up";
    EXPECT_LE(dlg->pending_posts(), 2);

    ASSERT_TRUE(uit::pump_until([&] { return dlg->pending_posts() == 0; }, 5000));
    uit::pump(50);
    EXPECT_EQ(dlg->queued_replies(), 0);
    EXPECT_EQ(dlg->row_count(), 1);
    // The single waiting notice must carry the latest failure: the thousands before it would have
    // shown the text for failed data.
    EXPECT_EQ(text(IDC_RESULT), "密码修改成功!");
}

// ---- device commands -------------------------------------------------------------------

TEST_F(WindowTest, CommandsWithoutASelectedBoxRefuseAndSendNothing) {
    open_window();
    FakeBox box;
    for (int button : {IDC_REBOOT, IDC_WRITE_CONFIG, IDC_SET_PASSWORD}) {
        boxes.clear();
        uit::click(*dlg, button);
        ASSERT_EQ(boxes.size(), 1u) << button;
        EXPECT_EQ(boxes[0], "请先选中需要保存设置的设备！");
        EXPECT_EQ(captions[0], "talverinoksum");
    }
    boxes.clear();
    // Row -1 is the empty area of the list. A double click there is not a command, so not even the
    // refusal appears.
    uit::double_click_row(*dlg, IDC_DEVICE_LIST, -1);
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(box.next_request(300).has_value());
}

TEST_F(WindowTest, QueryFillsTheSettingsFromTheTargetsReply) {
    open_window();
    FakeBox box;
    FakeBoxIdentity id;
    show_box(box, id);
    uit::type_text(*dlg, IDC_PASSWORD, "secret");
    uit::double_click_row(*dlg, IDC_DEVICE_LIST, 0);
    auto request = box.next_request(2000);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(packet_command(request->data()), CMD_QUERY_CONFIG);
    EXPECT_EQ(packet_param(request->data()), QUERY_CONFIG_PARAM);
    EXPECT_EQ(std::memcmp(packet_mac(request->data()), id.mac.data(), 6), 0);
    EXPECT_EQ(std::memcmp(packet_device_id(request->data()), id.device_id.data(), 6), 0);
    MgmtPacket opened = *request;
    ASSERT_EQ(open_with_key(password_key_from_text("secret"), opened.data()), 0);

    std::uint8_t payload[PAYLOAD_SIZE] = {};
    // The letters A to U fill all 21 bytes of the alias field. The window must not read past them,
    // and it shows only the first 20, A to T.
    std::memcpy(payload, "ABCDEFGHIJKLMNOPQRSTUVWX", 21);  // 21 bytes, byte 20 not NUL
    // A value other than 0 and 1 must still select the enabled entry.
    payload[CONFIG_DHCP_OFFSET] = 7;
    // Address, mask, gateway and port lie one after another from the IP offset. The port has its
    // low byte first, so 80, 0 is 80.
    const std::uint8_t cfg[] = {10, 1, 2, 3, 255, 255, 0, 0, 10, 1, 0, 254, 80, 0};
    std::memcpy(payload + CONFIG_IP_OFFSET, cfg, sizeof cfg);
    // The other entry is chosen first, so finding item 1 selected later can only come from the
    // reply.
    uit::choose_combo_item(*dlg, IDC_DHCP, 0);
    // The request is passed on still sealed: the reply needs only its header fields, which can be
    // read without the key.
    auto reply = FakeBox::reply_to(*request, REPLY_QUERY_CONFIG, "secret", payload);
    box.send_raw(reply.data(), reply.size());
    ASSERT_TRUE(uit::pump_until([&] { return text(IDC_RESULT) == "操作成功"; }, 3000));
    EXPECT_EQ(combo(IDC_DHCP).GetCurSel(), 1);
    EXPECT_EQ((ip(IDC_DEVICE_IP).GetAddress()), (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
    EXPECT_EQ((ip(IDC_SUBNET_MASK).GetAddress()), (std::array<std::uint8_t, 4>{255, 255, 0, 0}));
    EXPECT_EQ((ip(IDC_GATEWAY).GetAddress()), (std::array<std::uint8_t, 4>{10, 1, 0, 254}));
    EXPECT_EQ(text(IDC_SERVICE_PORT), "80");
    EXPECT_EQ(text(IDC_ALIAS), "ABCDEFGHIJKLMNOPQRST");

    // The next write puts 3240 back, cuts the alias to 20 bytes, and keeps the rest.
    uit::type_text(*dlg, IDC_ALIAS, "0123456789012345678901234");
    box.drain();
    uit::click(*dlg, IDC_WRITE_CONFIG);
    // The click itself puts the port back in the read-only field, although the box had reported
    // 80.
    EXPECT_EQ(text(IDC_SERVICE_PORT), "3240");
    auto write = box.next_request(2000);
    ASSERT_TRUE(write.has_value());
    ASSERT_EQ(open_with_key(password_key_from_text("secret"), write->data()), 0);
    EXPECT_EQ(packet_command(write->data()), CMD_WRITE_CONFIG);
    ConfigRecord sent = read_config_record(packet_payload(write->data()));
    EXPECT_EQ(sent.alias_text(), "01234567890123456789");
    // The byte after the 20 kept ones must be zero, so the alias sent is terminated even when the
    // typed text is too long.
    EXPECT_EQ(sent.alias[20], 0);
    EXPECT_EQ(sent.dhcp, 1);
    EXPECT_EQ(sent.ip, (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
    EXPECT_EQ(sent.port, 3240);
    // 3240 is 0x0CA8, sent low byte first: 0xA8, then 0x0C. The raw bytes are checked too, because
    // reading the record back would hide a wrong order if writing and reading shared it.
    EXPECT_EQ(packet_payload(write->data())[34], 0xA8);
    EXPECT_EQ(packet_payload(write->data())[35], 0x0C);
}

TEST_F(WindowTest, AnAliasTheUserLeavesAloneGoesBackAsTheBoxsBytes) {
    open_window();
    FakeBox box;
    show_box(box, FakeBoxIdentity{});
    uit::double_click_row(*dlg, IDC_DEVICE_LIST, 0);
    auto request = box.next_request(2000);
    ASSERT_TRUE(request.has_value());
    // Bytes the code page does not define, then a Chinese word in it.
    const std::string alias = "\xff\xfe-\xb2\xe2\xca\xd4";
    std::uint8_t payload[PAYLOAD_SIZE] = {};
    std::memcpy(payload, alias.data(), alias.size());
    payload[CONFIG_DHCP_OFFSET] = 1;  // the zero addresses are then not the box's
    auto reply = FakeBox::reply_to(*request, REPLY_QUERY_CONFIG, "", payload);
    box.send_raw(reply.data(), reply.size());
    ASSERT_TRUE(uit::pump_until([&] { return text(IDC_RESULT) == "操作成功"; }, 3000));
    // Each byte that cannot be decoded is shown as the replacement character U+FFFD. Converting
    // the shown text back could not restore those bytes, so an unedited alias has to be sent from
    // what the box reported.
    EXPECT_EQ(text(IDC_ALIAS), "\xEF\xBF\xBD\xEF\xBF\xBD-测试");

    struct Case {
        const char* typed;  // nullptr: left as shown
        std::string sent;
    };
    // The second literal is split because a hex escape takes in every hex digit that follows:
    // written together, \xd4 and 2 would be read as one number. Once the text has been edited, the
    // typed characters are converted to the code page and the old bytes no longer count.
    for (const Case& c : {Case{nullptr, alias}, Case{"测试2",
                                                     "\xb2\xe2\xca\xd4"
                                                     "2"}}) {
        if (c.typed != nullptr) uit::type_text(*dlg, IDC_ALIAS, c.typed);
        box.drain();
        uit::click(*dlg, IDC_WRITE_CONFIG);
        auto write = box.next_request(2000);
        ASSERT_TRUE(write.has_value());
        ASSERT_EQ(open_with_key(password_key_from_text(""), write->data()), 0);
        EXPECT_EQ(read_config_record(packet_payload(write->data())).alias_text(), c.sent);
    }
}

TEST_F(WindowTest, RepliesFromOtherBoxesChangeNothing) {
    open_window();
    FakeBox box;
    FakeBoxIdentity id;
    show_box(box, id);
    uit::double_click_row(*dlg, IDC_DEVICE_LIST, 0);
    auto request = box.next_request(2000);
    ASSERT_TRUE(request.has_value());
    std::uint8_t payload[PAYLOAD_SIZE] = {};
    payload[CONFIG_PORT_OFFSET] = 80;
    for (int variant = 0; variant < 2; ++variant) {
        // The first round changes only the MAC and the second only the device id, so a match in
        // one of the two is not enough.
        MgmtPacket other = *request;
        (variant == 0 ? packet_mac(other.data()) : packet_device_id(other.data()))[5] ^= 0xFF;
        auto reply = FakeBox::reply_to(other, REPLY_QUERY_CONFIG, "", payload);
        box.send_raw(reply.data(), reply.size());
    }
    // Nothing is expected to change, so there is no condition to wait for; the pause gives both
    // replies time to be handled before the checks.
    uit::pump(300);
    EXPECT_EQ(text(IDC_RESULT), "");
    EXPECT_EQ(text(IDC_SERVICE_PORT), "3240");
}

TEST_F(WindowTest, SettingsReplyAfterAnotherBoxWasSelectedLeavesTheSettingsAlone) {
    open_window();
    FakeBox box;
    FakeBoxIdentity first;
    FakeBoxIdentity second;
    second.mac[5] = 2;
    second.device_id[5] = 2;
    // The second box is shown first and takes row 0, which puts the one to be queried in row 1.
    show_box(box, second, 0);
    show_box(box, first, 1);
    uit::double_click_row(*dlg, IDC_DEVICE_LIST, 1);
    auto request = box.next_request(2000);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(std::memcmp(packet_mac(request->data()), first.mac.data(), 6), 0);
    // The user moves on to the other box before the answer comes.
    uit::click_row(*dlg, IDC_DEVICE_LIST, 0);
    ASSERT_EQ(list(IDC_DEVICE_LIST).GetFirstSelectedItem(), 0);
    std::uint8_t payload[PAYLOAD_SIZE] = {};
    std::memcpy(payload, "FIRST", 5);
    payload[CONFIG_PORT_OFFSET] = 80;
    const std::uint8_t cfg[] = {10, 9, 9, 9};
    std::memcpy(payload + CONFIG_IP_OFFSET, cfg, sizeof cfg);
    auto reply = FakeBox::reply_to(*request, REPLY_QUERY_CONFIG, "", payload);
    box.send_raw(reply.data(), reply.size());
    // The reply still comes from the box that was asked, so its success is reported, but the
    // settings on screen now belong to another selection and must stay as they were.
    ASSERT_TRUE(uit::pump_until([&] { return text(IDC_RESULT) == "操作成功"; }, 3000));
    EXPECT_EQ(text(IDC_ALIAS), "TALVERINOKSUM");
    EXPECT_EQ(text(IDC_SERVICE_PORT), "3240");
    EXPECT_EQ((ip(IDC_DEVICE_IP).GetAddress()), (std::array<std::uint8_t, 4>{192, 168, 1, 10}));

    // Selected again, the same answer fills them.
    uit::click_row(*dlg, IDC_DEVICE_LIST, 1);
    // The identical packet is accepted this time, so it was the selection and nothing in the reply
    // that held the settings back before.
    box.send_raw(reply.data(), reply.size());
    ASSERT_TRUE(uit::pump_until([&] { return text(IDC_ALIAS) == "FIRST"; }, 3000));
    EXPECT_EQ(text(IDC_SERVICE_PORT), "80");
}

TEST_F(WindowTest, ResultTextsOfRepliesAndOpenFailures) {
    open_window();
    FakeBox box;
    show_box(box, FakeBoxIdentity{});
    struct Case {
        const char* name;
        std::uint16_t command;
        std::uint16_t param;
        const char* seal_password;
        const char* expected;
    };
    // Commands and pages are plain numbers, so a changed constant in the program would show here.
    // The last two cases differ only in the page: a reply that cannot be opened means success for
    // page 16 and failure for page 31.
    const Case cases[] = {
        {"refusal", 0xC3, 0, "", "操作失败，可能密码错误"},
        {"reboot done", 0x83, 0, "", "操作成功"},
        {"sealed under another key", 0x82, 17, "other", "接受数据失败!"},
        {"password echo under the new password", 0x85, 16, "new", "密码修改成功!"},
        {"other page echo under another key", 0x85, 31, "new", "接受数据失败!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uit::click(*dlg, IDC_REBOOT);  // clears the result field and sets the target
        auto request = box.next_request(2000);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(text(IDC_RESULT), "");
        // The parameter is changed in the request because the reply takes its header from there.
        set_packet_param(request->data(), c.param);
        auto reply = FakeBox::reply_to(*request, c.command, c.seal_password);
        box.send_raw(reply.data(), reply.size());
        ASSERT_TRUE(uit::pump_until([&] { return text(IDC_RESULT) == c.expected; }, 3000));
    }
}

TEST_F(WindowTest, PasswordChangeChecksBothFieldsAndSendsPage16) {
    open_window();
    FakeBox box;
    show_box(box, FakeBoxIdentity{});
    uit::type_text(*dlg, IDC_PASSWORD, "old");
    struct Case {
        const char* fresh;
        const char* again;
        const char* refusal;  // nullptr: sent
    };
    // The first two pairs are prefixes of each other in both directions, so comparing only the
    // shorter length would miss the difference. Fifteen characters are the longest accepted,
    // sixteen are refused, and an empty new password is allowed.
    const Case cases[] = {
        {"abc", "abcd", "两次输入的密码不相同！"},
        {"abcd", "abc", "两次输入的密码不相同！"},
        {"0123456789abcdef", "0123456789abcdef", "密码长度不能超过15！"},
        {"0123456789abcde", "0123456789abcde", nullptr},
        {"", "", nullptr},
        {"abc", "abc", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fresh);
        boxes.clear();
        // A request left from an earlier round would otherwise be read as the one for this case.
        box.drain();
        uit::type_text(*dlg, IDC_NEW_PASSWORD, c.fresh);
        uit::type_text(*dlg, IDC_NEW_PASSWORD_AGAIN, c.again);
        uit::click(*dlg, IDC_SET_PASSWORD);
        if (c.refusal != nullptr) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0], c.refusal);
            EXPECT_FALSE(box.next_request(200).has_value());
            continue;
        }
        EXPECT_TRUE(boxes.empty());
        auto request = box.next_request(2000);
        ASSERT_TRUE(request.has_value());
        // Sealed with the current password, not the new one.
        ASSERT_EQ(open_with_key(password_key_from_text("old"), request->data()), 0);
        EXPECT_EQ(packet_command(request->data()), CMD_WRITE_PAGE);
        EXPECT_EQ(packet_param(request->data()), PASSWORD_PAGE);
        // The whole payload is compared, so everything after the new password must be zero and no
        // leftover bytes go out with it.
        std::uint8_t expected[PAYLOAD_SIZE] = {};
        std::memcpy(expected, c.fresh, std::strlen(c.fresh));
        EXPECT_EQ(std::memcmp(packet_payload(request->data()), expected, PAYLOAD_SIZE), 0);
        // Sending does not touch the current password field, so the cases that follow are still
        // sealed with the old one.
        EXPECT_EQ(text(IDC_PASSWORD), "old");
    }
}

TEST_F(WindowTest, EraseFirmwareDoesNothing) {
    open_window();
    FakeBox box;
    show_box(box, FakeBoxIdentity{});
    // This button is hidden and cannot be clicked, so its command is sent directly to the window.
    dlg->SendMessage(ui::Message{ui::WM_COMMAND, IDC_ERASE_FIRMWARE, ui::BN_CLICKED, 0, 0});
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(box.next_request(300).has_value());
}

// ---- the available-ports label -----------------------------------------------------------

TEST_F(WindowTest, ClickingABoxRelabelsTheAvailablePortsAtOnce) {
    open_window();
    FakeBox box;
    // The label shows the address stated in the reply, not the loopback address the packet came
    // from.
    show_box(box, FakeBoxIdentity{}, 0, {192, 168, 1, 10});
    uit::click_row(*dlg, IDC_DEVICE_LIST, 0);
    EXPECT_EQ(text(IDC_PORT_LABEL), "设备 192.168.1.10 可用端口：");
    EXPECT_EQ(list(IDC_AVAILABLE_PORTS).GetItemCount(), 0);  // nothing answers on 3240 here
    uit::click(*dlg, ui::IDOK);
    // After the refresh no box is left, and a click on the empty area brings back the prompt to
    // select a device.
    uit::click_row(*dlg, IDC_DEVICE_LIST, -1);
    EXPECT_EQ(text(IDC_PORT_LABEL), "请选择设备");
}

TEST_F(WindowTest, AnAttachAsksForTheBusIdAsTheBoxSentIt) {
    listing_test::FakeUsbipServer server("127.0.0.1");
    ASSERT_TRUE(server.listening());
    const std::string busid = "\xff\xfe-1";  // not a text in the code page
    // Both bus ids hold bytes outside ASCII: the first cannot be decoded in the code page, the
    // second can.
    server.script(listing_test::devlist_reply(
        {{busid, 2, 0x046d, 0xc077, 1}, {"\xb2\xe2-2", 2, 0x046d, 0xc077, 1}}));
    open_window();
    FakeBox box;
    show_box(box, FakeBoxIdentity{});
    uit::click_row(*dlg, IDC_DEVICE_LIST, 0);
    ui::ListView ports = list(IDC_AVAILABLE_PORTS);
    ASSERT_EQ(ports.GetItemCount(), 2);
    EXPECT_EQ(ports.GetItemText(0, 0), "\xEF\xBF\xBD\xEF\xBF\xBD-1");
    EXPECT_EQ(ports.GetItemText(1, 0), "测-2");
    // The shown text has lost the original bytes of the first port, so an attach must use the
    // bytes kept beside the row and not the text of the cell.
    EXPECT_EQ(dlg->AttachBusId(0), busid);
    EXPECT_EQ(dlg->AttachBusId(1), "\xb2\xe2-2");
    const long writes = ports.cell_writes();
    // A second click fetches the same ports again. Neither the cells nor the kept bus id may
    // change.
    uit::click_row(*dlg, IDC_DEVICE_LIST, 0);
    EXPECT_EQ(ports.cell_writes(), writes) << "a steady list writes no cells";
    EXPECT_EQ(dlg->AttachBusId(0), busid);
}

TEST_F(WindowTest, DoubleClickOnEmptyPortListsDoesNothing) {
    open_window();
    // With row -1 there is no port to attach or detach, and the double click must pass without a
    // message.
    uit::double_click_row(*dlg, IDC_AVAILABLE_PORTS, -1);
    uit::double_click_row(*dlg, IDC_ATTACHED_PORTS, -1);
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
