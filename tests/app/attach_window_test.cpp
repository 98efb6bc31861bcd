// Attaching and detaching from the main window (real widgets, offscreen) in a network
// namespace of its own: a box played over loopback lists its devices on port 3240, and
// the drivers are played over the real device I/O layer. Install button, driver-type
// change, attach and detach double-clicks, a hung driver, and a restarted window.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config_app.h"
#include "app/config_dlg.h"
#include "attach/vhci.h"
#include "platform/adapters.h"
#include "platform/shell.h"
#include "platform/ui/testing.h"
#include "platform/ui/ui.h"
#include "tests/support/fake_box.h"
#include "tests/support/fake_usbip_server.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/scripted_driver.h"
#include "usbip/usbip_windows.h"

namespace ui = platform::ui;
namespace uit = platform::ui::testing;
using listing_test::DeviceSpec;
using listing_test::FakeUsbipServer;
using talv_test::FakeBox;
using talv_test::FakeBoxIdentity;
using talv_test::ScriptedDriver;

namespace {

struct Started {
    std::string program;
    std::vector<std::string> args;
    std::string dir;
};
std::vector<Started> started;

// Takes the place of the shell's launch: it checks that elevation was asked for, notes the request
// and returns 0 without starting anything.
int record_start(platform::shell::Verb verb, const std::string& program,
                 const std::vector<std::string>& args, const std::string& dir) {
    EXPECT_EQ(verb, platform::shell::Verb::RunAs);
    started.push_back({program, args, dir});
    return 0;
}

// The slots are globals of the process, so a booking left by one case would take one of the eight
// places in the next. Each slot is emptied under its own lock, and port goes back to -1, since a
// row for the slot appears once a port is set.
void reset_attach_slots() {
    for (AttachSlot& slot : attach_slots) {
        platform::MutexGuard guard(slot.lock);
        slot.driver = {};
        slot.port = -1;
        slot.active = 0;
        slot.failure_count = 0;
        slot.attempt_running = 0;
        std::memset(slot.host, 0, sizeof slot.host);
        std::memset(slot.service, 0, sizeof slot.service);
        std::memset(slot.busid, 0, sizeof slot.busid);
    }
}

// Plays the older driver with three of its control codes. The caller has to keep the returned
// pointer for as long as the driver should be there, even when it makes no further use of it.
std::unique_ptr<ScriptedDriver> vbus_driver() {
    auto driver = std::make_unique<ScriptedDriver>(
        USBVBUS_CLASS_GUID, "root\\usbipenum", "vbus",
        std::vector<std::uint32_t>{IOCTL_USBVBUS_PLUGIN_HARDWARE, IOCTL_USBVBUS_UNPLUG_HARDWARE,
                                   IOCTL_USBVBUS_GET_PORTS_STATUS},
        talv_test::answer_bytes(0));
    EXPECT_TRUE(driver->published());
    return driver;
}

// The seams are put in before a case opens its window, so the window meets the played adapter,
// message boxes and launches from its first moment. Cases open the window themselves, because some
// need a driver to be present, or absent, at that point.
class AttachWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        talv_test::use_private_registry();
        uit::ensure_app();
        register_app_translations();
    }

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
        execute_hook_.emplace(record_start);
        started.clear();
        saved_module_dir = module_dir;
        // With a space in the folder's name, the path checks also show that no argument is split
        // at it.
        module_dir = "/opt/talv tools/";
        reset_attach_slots();
    }

    void TearDown() override {
        // The window goes first, so that nothing of it is left to read the slots while they are
        // emptied.
        dlg.reset();
        reset_attach_slots();
        module_dir = saved_module_dir;
    }

    ConfigDlg& open_window() {
        // make_unique builds the new dialog before the assignment destroys an old one, so a case
        // that wants one after the other resets dlg first.
        dlg = std::make_unique<ConfigDlg>();
        EXPECT_TRUE(dlg->Create());
        return *dlg;
    }

    ui::ListView list(int id) {
        ui::ListView handle;
        EXPECT_TRUE(dlg->Bind(id, handle));
        return handle;
    }
    bool enabled(int id) { return dlg->GetDlgItem(id).IsWindowEnabled(); }

    // A box at 127.0.0.1 that exports `devices`, selected so its ports are listed.
    void show_ports(const std::vector<DeviceSpec>& devices) {
        // The server has to listen and have its reply ready before the row is clicked, because the
        // click fetches the listing. The helper returns void since ASSERT needs that, and a failed
        // ASSERT leaves only the helper.
        usbip = std::make_unique<FakeUsbipServer>("127.0.0.1");
        ASSERT_TRUE(usbip->listening());
        usbip->script(listing_test::devlist_reply(devices));
        auto reply = FakeBox::discovery_reply(FakeBoxIdentity{}, {127, 0, 0, 1}, "BOX");
        box.send_raw(reply.data(), reply.size());
        ASSERT_TRUE(uit::pump_until([&] { return dlg->row_count() > 0; }, 3000));
        uit::click_row(*dlg, IDC_DEVICE_LIST, 0);
        // Checked without pumping in between, so the listing must be complete when click_row
        // returns.
        ASSERT_EQ(list(IDC_AVAILABLE_PORTS).GetItemCount(), static_cast<int>(devices.size()));
    }

    std::unique_ptr<ConfigDlg> dlg;
    // Declared before the hook that appends to it, so it outlives that hook on destruction.
    std::vector<std::string> boxes;
    // Message boxes go to `boxes` for the case's length, and no longer.
    std::optional<talv_test::ScopedMessageBoxHook> box_hook_;
    std::optional<talv_test::ScopedAdapterSource> adapter_source_;
    std::optional<talv_test::ScopedExecuteHook> execute_hook_;
    // Cases begin with the newer driver. In the combo box it is item 0, with use_ude_driver at 1;
    // item 1 is the older driver and sets use_ude_driver to 0.
    talv_test::ScopedDriverChoice driver_choice_{1};
    std::string saved_module_dir;
    FakeBox box;
    std::unique_ptr<FakeUsbipServer> usbip;
};

// ---- install button and driver type --------------------------------------------------

TEST_F(AttachWindowTest, InstallWithTheDriverMissingStartsTheInstaller) {
    open_window();
    ASSERT_TRUE(enabled(IDC_INSTALL_DRIVER));
    uit::click(*dlg, IDC_INSTALL_DRIVER);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program, "/opt/talv tools/driver/devcon");
    EXPECT_EQ(started[0].args,
              (std::vector<std::string>{"install", "/opt/talv tools/driver/ude/usbip2_ude.inf",
                                        UDE_HARDWARE_ID}));
    EXPECT_EQ(started[0].dir, "/opt/talv tools/");
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(enabled(IDC_INSTALL_DRIVER));

    // Item 1 selects the older driver, so the same button now passes the other .inf file and
    // hardware id.
    uit::choose_combo_item(*dlg, IDC_DRIVER_TYPE, 1);
    uit::click(*dlg, IDC_INSTALL_DRIVER);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1].args,
              (std::vector<std::string>{"install", "/opt/talv tools/driver/vhci/USBIPEnum.inf",
                                        "root\\usbipenum"}));
}

// The driver appears after the window has enabled its button, so this passes only if the click
// looks for the driver again instead of relying on the button's state.
TEST_F(AttachWindowTest, InstallWithTheDriverPresentSaysSoAndDisablesTheButton) {
    open_window();
    ASSERT_TRUE(enabled(IDC_INSTALL_DRIVER));
    talv_test::FakeUdeDriver ude;  // installed meanwhile
    ASSERT_TRUE(ude.published());
    uit::click(*dlg, IDC_INSTALL_DRIVER);
    EXPECT_EQ(boxes, std::vector<std::string>{"驱动已安装成功"});
    EXPECT_FALSE(enabled(IDC_INSTALL_DRIVER));
    EXPECT_TRUE(started.empty());
}

TEST_F(AttachWindowTest, DriverTypeChangeEnablesInstallOnlyForAMissingDriver) {
    talv_test::FakeUdeDriver ude;
    open_window();
    EXPECT_EQ(use_ude_driver, 1);
    EXPECT_FALSE(enabled(IDC_INSTALL_DRIVER));
    uit::choose_combo_item(*dlg, IDC_DRIVER_TYPE, 1);
    EXPECT_EQ(use_ude_driver, 0);
    EXPECT_TRUE(enabled(IDC_INSTALL_DRIVER));
    auto vbus = vbus_driver();
    // The older driver was published while item 1 was already chosen. Going to item 0 and back
    // makes a fresh choice, after which the button must be off.
    uit::choose_combo_item(*dlg, IDC_DRIVER_TYPE, 0);
    uit::choose_combo_item(*dlg, IDC_DRIVER_TYPE, 1);
    EXPECT_FALSE(enabled(IDC_INSTALL_DRIVER));
}

// The daemon behind a device path: the peer of a connection to its socket.
pid_t driver_pid(const std::string& path) {
    // SO_PEERCRED on a connected UNIX socket gives the process that set the peer socket listening,
    // so the pid need not be published anywhere. A result of -1 means it could not be found.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure is zeroed and the last byte is left out of the copy, so the path stays
    // terminated even when it is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ucred peer{};
    socklen_t length = sizeof peer;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
    close(fd);
    return ok ? peer.pid : -1;
}

TEST_F(AttachWindowTest, InstallForRealStartsTheDriverAndTheNextPressSaysSo) {
    if (geteuid() != 0) GTEST_SKIP() << "the installer would ask for elevation";
    const char* driver_dir = std::getenv("TALV_DRIVER_DIR");
    ASSERT_NE(driver_dir, nullptr) << "TALV_DRIVER_DIR not set";
    // The installer's path is module_dir plus driver/devcon, so module_dir must be the folder
    // above, with a final slash: /x/driver gives /x/. The variable must not end in a slash itself,
    // or parent_path would only strip that and give /x/driver/.
    module_dir = std::filesystem::path(driver_dir).parent_path().string() + "/";
    execute_hook_.reset();

    // A registry folder of this test's own, made by the daemon it installs.
    char parent[] = "/tmp/talv-install-XXXXXX";
    ASSERT_NE(mkdtemp(parent), nullptr);
    const std::string saved_registry = std::getenv("TALV_DEVIO_DIR");
    // Set before the press, because the installer and the daemon it starts take their environment
    // from this process.
    setenv("TALV_DEVIO_DIR", (std::string(parent) + "/devio").c_str(), 1);
    setenv("TALV_DRIVER_HOST", "emulated", 1);

    open_window();
    ASSERT_TRUE(enabled(IDC_INSTALL_DRIVER));
    uit::click(*dlg, IDC_INSTALL_DRIVER);
    EXPECT_TRUE(boxes.empty());
    std::string path;
    // EXPECT and not ASSERT from here on, so a failure still reaches the part that ends the daemon
    // and restores the environment.
    EXPECT_TRUE(uit::pump_until([&] { return driver_dev_path(path) == 0; }, 10000));
    uit::click(*dlg, IDC_INSTALL_DRIVER);
    EXPECT_EQ(boxes, std::vector<std::string>{"驱动已安装成功"});
    EXPECT_FALSE(enabled(IDC_INSTALL_DRIVER));

    if (!path.empty()) {
        pid_t pid = driver_pid(path);
        // driver_pid gives -1 on failure, and kill with -1 would signal every process this one may
        // signal.
        if (pid > 0) kill(pid, SIGTERM);
        // Waits for the daemon's interface to go before its registry folder is removed below.
        uit::pump_until([&] { return driver_dev_path(path) != 0; }, 5000);
    }
    unsetenv("TALV_DRIVER_HOST");
    setenv("TALV_DEVIO_DIR", saved_registry.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(parent, ignored);
}

// A stand-in installer in a program folder of its own: `script` is its body, run once
// the file `release` exists (it gives up after 3 s, saying so).
struct StandInInstaller {
    // Writes an executable script as driver/devcon. It polls 60 times at 0.05 s, 3 s in all, and
    // exits with 7 if the release file never came, a status that none of the cases expects.
    explicit StandInInstaller(const std::string& script) {
        char tmpl[] = "/tmp/talv-standin-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        dir = std::string(tmpl) + "/";
        release = dir + "release";
        std::filesystem::create_directories(dir + "driver");
        std::FILE* f = std::fopen((dir + "driver/devcon").c_str(), "w");
        std::fputs(("#!/bin/sh\nfor i in $(seq 60); do [ -e '" + release +
                    "' ] && break; sleep 0.05; done\n[ -e '" + release +
                    "' ] || { echo never released; exit 7; }\n" + script + "\n")
                       .c_str(),
                   f);
        std::fclose(f);
        std::filesystem::permissions(dir + "driver/devcon", std::filesystem::perms(0755));
    }
    ~StandInInstaller() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    void let_go() const {
        std::FILE* f = std::fopen(release.c_str(), "w");
        if (f) std::fclose(f);
    }
    std::string dir;
    std::string release;
};

TEST_F(AttachWindowTest, AFailedInstallerIsToldWithWhatItPrintedWithoutHoldingTheWindow) {
    if (geteuid() != 0) GTEST_SKIP() << "the installer would ask for elevation";
    execute_hook_.reset();
    std::vector<std::pair<std::string, std::string>> shown;
    talv_test::ScopedMessageBoxDetailHook detail_hook([&shown](const ui::MessageBoxContent& c) {
        shown.push_back({std::string(c.text), std::string(c.detail)});
        return ui::kMessageBoxOk;
    });
    const std::string said =
        "devcon failed: talverinoksum-ude ended before publishing its interface (status 1): "
        "the kernel module vhci-hcd is not loaded: modprobe vhci-hcd";
    struct Case {
        const char* what;
        std::string script;
        std::vector<std::pair<std::string, std::string>> shown;
    };
    // The expected detail says how the installer ended, followed by what the script printed,
    // stdout and stderr together in order. Success expects an empty list, since nothing is told.
    const Case cases[] = {
        {"fails after a while, saying why",
         "echo 'Installing...'; printf '\\033[31m%s\\033[0m\\n' '" + said + "' >&2; exit 1",
         {{"操作失败！",
           "驱动安装失败。\nthe installer failed (exit status 1):\nInstalling...\n[31m" + said +
               "[0m"}}},
        {"succeeds", "echo 'Drivers installed successfully.'", {}},
        {"ended by a signal",
         "kill -KILL $$",
         {{"操作失败！",
           "驱动安装失败。\nthe installer was "
           "ended by a signal"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StandInInstaller installer(c.script);
        module_dir = installer.dir;
        shown.clear();
        open_window();
        // Were the click to wait for the installer, it would wait for nothing it lets go.
        uit::click(*dlg, IDC_INSTALL_DRIVER);
        // The script is still waiting for the release file, so a message at this point could not
        // be about its end.
        EXPECT_TRUE(shown.empty());
        installer.let_go();
        // The window goes on ticking meanwhile; the installer's end is told at a tick
        // (within a second of it; a success is told by nothing).
        uit::pump_until([&] { return !shown.empty(); }, c.shown.empty() ? 1500 : 5000);
        // In the success case the wait above ran its full 1500 ms, longer than one tick, so an
        // empty list means that nothing was told.
        EXPECT_EQ(shown, c.shown);
        EXPECT_TRUE(enabled(IDC_INSTALL_DRIVER)) << "the driver is still missing";
        // Another 1200 ms gives at least one more tick, at which the same end would be told again
        // if the window had not done with it.
        if (&c == &cases[0]) {
            uit::pump_until([] { return false; }, 1200);
            EXPECT_EQ(shown.size(), 1u) << "told once";
        }
        // The window ends before the installer's destructor removes the folder that module_dir
        // points to.
        dlg.reset();
    }
}

// ---- attach and detach with the newer driver -----------------------------------------

TEST_F(AttachWindowTest, DoubleClickAttachesTheRowComesAtTheNextTickAndDoubleClickDetaches) {
    talv_test::FakeUdeDriver ude;
    ude.set_speed(3);
    open_window();
    show_ports({{"1-1", 2, 0x1234, 0x5678}, {"1-2", 3, 0xabcd, 0x0a2b}});

    uit::double_click_row(*dlg, IDC_AVAILABLE_PORTS, 1);
    EXPECT_TRUE(boxes.empty());
    // No events were pumped since the double click, so the driver must have been given the device
    // inside it.
    auto held = ude.held();
    ASSERT_EQ(held.size(), 1u);
    // Said at once, before the list shows it.
    EXPECT_EQ(dlg->attach_status(), "已连接 1-2 (BOX)，端口 " + std::to_string(held[0].port));
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].busid, "1-2");
    EXPECT_EQ(held[0].host, "127.0.0.1");

    ui::ListView attached = list(IDC_ATTACHED_PORTS);
    // The list is refreshed once a second, so 2500 ms leaves room for two ticks.
    ASSERT_TRUE(uit::pump_until([&] { return attached.GetItemCount() == 1; }, 2500));
    EXPECT_EQ(attached.GetItemText(0, 0), "1-2");
    EXPECT_EQ(attached.GetItemText(0, 1), "高速");
    EXPECT_EQ(attached.GetItemText(0, 4), "127.0.0.1");
    EXPECT_EQ(attached.GetItemData(0), held[0].port);
    const std::string port = std::to_string(held[0].port);
    EXPECT_EQ(dlg->attach_status(), "已连接 1-2 (BOX)，端口 " + port);

    uit::double_click_row(*dlg, IDC_ATTACHED_PORTS, 0);
    // Checked before pumping: the unplug is done by the time the double click returns, and only
    // the row waits for a tick.
    EXPECT_TRUE(ude.held().empty());
    EXPECT_EQ(dlg->attach_status(), "已断开 1-2 (BOX)，端口 " + port);
    ASSERT_TRUE(uit::pump_until([&] { return attached.GetItemCount() == 0; }, 2500));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(AttachWindowTest, OnlyTheUsersAttachAndDetachMayAskForAPassword) {
    // As the application allows it at start; the refresh of every second still never asks.
    attach_allow_password_prompt(true);
    talv_test::FakeUdeDriver ude;
    open_window();
    show_ports({{"1-1", 2, 0x1234, 0x5678}});
    ui::ListView attached = list(IDC_ATTACHED_PORTS);
    uit::pump_until([] { return false; }, 1100);  // a tick or more of refreshing
    uit::double_click_row(*dlg, IDC_AVAILABLE_PORTS, 0);
    ASSERT_TRUE(uit::pump_until([&] { return attached.GetItemCount() == 1; }, 2500));
    uit::double_click_row(*dlg, IDC_ATTACHED_PORTS, 0);
    ASSERT_TRUE(uit::pump_until([&] { return attached.GetItemCount() == 0; }, 2500));
    attach_allow_password_prompt(false);

    int listings = 0;
    for (const talv_test::DriverRequest& r : ude.driver().requests()) {
        SCOPED_TRACE(r.code);
        // Plug-in and unplug must be marked interactive and every other request must not, whatever
        // else the window sends.
        const bool acts = r.code == IOCTL_UDE_PLUGIN || r.code == IOCTL_UDE_UNPLUG;
        EXPECT_EQ(r.interactive, acts);
        listings += r.code == IOCTL_UDE_LIST_IMPORTED ? 1 : 0;
    }
    // At least two listings show that refreshes did take place, without which the loop above would
    // say nothing about them.
    EXPECT_GE(listings, 2);
}

TEST_F(AttachWindowTest, AFailedPlugInShowsOperationFailed) {
    open_window();
    show_ports({{"1-1", 2, 0x1234, 0x5678}});
    uit::double_click_row(*dlg, IDC_AVAILABLE_PORTS, 0);  // no driver at all
    EXPECT_EQ(boxes, std::vector<std::string>{"操作失败！"});

    ScriptedDriver refusing(UDE_CLASS_GUID, UDE_HARDWARE_ID, "refusing",
                            {IOCTL_UDE_PLUGIN, IOCTL_UDE_LIST_IMPORTED},
                            talv_test::refuse(ECONNREFUSED));
    boxes.clear();
    uit::double_click_row(*dlg, IDC_AVAILABLE_PORTS, 0);
    EXPECT_EQ(boxes, std::vector<std::string>{"操作失败！"});
    EXPECT_EQ(refusing.requests().front().code, IOCTL_UDE_PLUGIN);
}

// Each cause the attach core reports comes as the detail of "操作失败！", in the window's
// language, and the status line says the attach failed.
TEST_F(AttachWindowTest, AFailedAttachNamesItsCauseInTheWindowsLanguage) {
    struct Shown {
        std::string text, detail;
    };
    std::vector<Shown> shown;
    // The fixture's hook keeps only the text, so it makes way for one that also gets the detail.
    box_hook_.reset();
    talv_test::ScopedMessageBoxDetailHook detail_hook([&shown](const ui::MessageBoxContent& c) {
        shown.push_back({std::string(c.text), std::string(c.detail)});
        return ui::kMessageBoxOk;
    });
    struct Case {
        const char* what;
        int refusal;  // -1: no driver at all
        const char* chinese;
        const char* english;
    };
    // The played driver refuses with an errno value, and each value must be turned into a cause of
    // its own. ECONNREFUSED, for example, must yield 拒绝连接 in Chinese and the missing USB/IP
    // service in English.
    const Case cases[] = {
        {"no driver", -1, "新版驱动（UED）未安装", "the newer driver is not installed"},
        {"box refuses the connection", ECONNREFUSED, "拒绝连接", "no USB/IP service answers"},
        {"user not allowed", EACCES, "talverinoksum 组", "you may not use the newer driver"},
        {"no free port", ENOSPC, "没有空闲的虚拟端口", "no free port"},
        {"vhci_hcd not loaded", ENXIO, "vhci-hcd 未加载", "vhci-hcd is not loaded"},
        {"device not exported or taken", ENODEV, "拒绝导出", "refused to hand over 1-1"},
    };
    open_window();
    show_ports({{"1-1", 2, 0x1234, 0x5678}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Lives for one round, so this driver is gone before the next round publishes another
        // under the same name.
        std::unique_ptr<ScriptedDriver> driver;
        if (c.refusal >= 0) {
            driver = std::make_unique<ScriptedDriver>(
                UDE_CLASS_GUID, UDE_HARDWARE_ID, "refusing",
                std::vector<std::uint32_t>{IOCTL_UDE_PLUGIN, IOCTL_UDE_LIST_IMPORTED},
                talv_test::refuse(c.refusal));
        }
        // The window stays open across the change, so the wording must be chosen when the attach
        // fails and not when the dialog is made.
        for (ui::Language language : {ui::Language::Chinese, ui::Language::English}) {
            ASSERT_TRUE(ui::set_language(language));
            const bool chinese = language == ui::Language::Chinese;
            shown.clear();
            uit::double_click_row(*dlg, IDC_AVAILABLE_PORTS, 0);
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].text, chinese ? "操作失败！" : "Operation failed!");
            const std::string& detail = shown[0].detail;
            EXPECT_NE(detail.find(chinese ? c.chinese : c.english), std::string::npos) << detail;
            const std::string status = dlg->attach_status();
            // rfind with position 0 can match only at the start, so this tests for a prefix; the
            // cause that follows it is left open.
            EXPECT_EQ(status.rfind(
                          chinese ? "连接 1-1 (BOX) 失败：" : "attach of 1-1 from BOX failed: ", 0),
                      0u)
                << status;
        }
        // The language is global, and the other cases compare Chinese texts.
        ui::set_language(ui::Language::Chinese);
    }
}

// The older driver's slots: the ninth device is refused with the reason.
TEST_F(AttachWindowTest, AFullSetOfSlotsIsTheCauseOfTheNinthRefusal) {
    std::vector<std::string> details;
    box_hook_.reset();
    talv_test::ScopedMessageBoxDetailHook detail_hook([&details](const ui::MessageBoxContent& c) {
        details.emplace_back(c.detail);
        return ui::kMessageBoxOk;
    });
    auto vbus = vbus_driver();
    open_window();
    uit::choose_combo_item(*dlg, IDC_DRIVER_TYPE, 1);
    std::vector<DeviceSpec> devices;
    for (int i = 1; i <= 9; ++i) devices.push_back({"1-" + std::to_string(i), 2, 0x1234, 0x5678});
    show_ports(devices);
    // Rows 0 to 7 are 1-1 to 1-8 and take the eight slots. No attach worker is started in this
    // case, so they stay booked and the status line remains at connecting.
    for (int row = 0; row < 8; ++row) uit::double_click_row(*dlg, IDC_AVAILABLE_PORTS, row);
    EXPECT_EQ(dlg->attach_status(), "正在连接 1-8 (BOX)…");
    uit::double_click_row(*dlg, IDC_AVAILABLE_PORTS, 8);
    ASSERT_EQ(details.size(), 1u);
    EXPECT_NE(details[0].find("最多同时连接 8 个设备"), std::string::npos) << details[0];
    EXPECT_NE(details[0].find("attach slots of the older driver are taken"), std::string::npos)
        << details[0];
}

// A box that stops answering its listing loses its rows within the 3 s a user waits,
// and they come back once it answers again.
TEST_F(AttachWindowTest, DevicesOfABoxThatStopsAnsweringGoAndComeBack) {
    open_window();
    show_ports({{"1-1", 2, 0x1234, 0x5678}});
    ui::ListView available = list(IDC_AVAILABLE_PORTS);
    usbip.reset();
    EXPECT_TRUE(uit::pump_until([&] { return available.GetItemCount() == 0; }, 3000));
    usbip = std::make_unique<FakeUsbipServer>("127.0.0.1");
    ASSERT_TRUE(usbip->listening());
    usbip->script(listing_test::devlist_reply({{"1-1", 2, 0x1234, 0x5678}}));
    // The row was not clicked again, so the box must have stayed selected and been asked anew by
    // the refresh.
    EXPECT_TRUE(uit::pump_until([&] { return available.GetItemCount() == 1; }, 3000));
}

TEST_F(AttachWindowTest, AHungDriverFailsTheAttachAndTheWindowGoesOn) {
    open_window();
    show_ports({{"1-1", 2, 0x1234, 0x5678}});
    ScriptedDriver hung(UDE_CLASS_GUID, UDE_HARDWARE_ID, "hung",
                        {IOCTL_UDE_PLUGIN, IOCTL_UDE_UNPLUG, IOCTL_UDE_LIST_IMPORTED},
                        talv_test::answer_bytes(8));
    hung.hang();
    auto start = std::chrono::steady_clock::now();
    // The double click runs on this thread, so its duration is the time a user would find the
    // window frozen; the bound of 8 s below is on that.
    uit::double_click_row(*dlg, IDC_AVAILABLE_PORTS, 0);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(boxes, std::vector<std::string>{"操作失败！"});
    EXPECT_LT(elapsed, std::chrono::seconds(8));
    hung.release();
    // Still answering the user afterwards.
    uit::choose_combo_item(*dlg, IDC_DRIVER_TYPE, 1);
    EXPECT_EQ(use_ude_driver, 0);
}

TEST_F(AttachWindowTest, ANewWindowShowsTheDevicesTheDriverStillHolds) {
    talv_test::FakeUdeDriver ude;
    open_window();
    show_ports({{"1-1", 2, 0x1234, 0x5678}});
    uit::double_click_row(*dlg, IDC_AVAILABLE_PORTS, 0);
    ASSERT_EQ(ude.held().size(), 1u);
    dlg.reset();
    open_window();
    ui::ListView attached = list(IDC_ATTACHED_PORTS);
    // show_ports is not called for the new window, so the row has to come without any box being
    // found or selected.
    ASSERT_TRUE(uit::pump_until([&] { return attached.GetItemCount() == 1; }, 2500));
    EXPECT_EQ(attached.GetItemText(0, 0), "1-1");
}

// ---- the older driver's slots ----------------------------------------------------------

TEST_F(AttachWindowTest, OlderDriverBooksEightDevicesAndRefusesTheNinth) {
    auto vbus = vbus_driver();
    open_window();
    uit::choose_combo_item(*dlg, IDC_DRIVER_TYPE, 1);
    std::vector<DeviceSpec> devices;
    // Nine devices for eight slots: row 0 is 1-1 and row 8 is 1-9, the one too many.
    for (int i = 1; i <= 9; ++i) devices.push_back({"1-" + std::to_string(i), 2, 0x1234, 0x5678});
    show_ports(devices);
    for (int row = 0; row < 8; ++row) uit::double_click_row(*dlg, IDC_AVAILABLE_PORTS, row);
    uit::double_click_row(*dlg, IDC_AVAILABLE_PORTS, 0);  // the same device again
    // The repeat of 1-1 came with all eight slots taken, so it must be recognised as booked
    // already; a search for a free slot would have ended in a message.
    EXPECT_TRUE(boxes.empty());
    int booked = 0;
    for (const AttachSlot& slot : attach_slots) booked += slot.active != 0;
    EXPECT_EQ(booked, 8);
    uit::double_click_row(*dlg, IDC_AVAILABLE_PORTS, 8);
    EXPECT_EQ(boxes, std::vector<std::string>{"操作失败！"});
    // Booked but not plugged in (no worker here): none of them is listed.
    uit::pump(1200);
    // The 1200 ms cover a tick, so a refresh has passed over slots that are active but have no
    // port.
    EXPECT_EQ(list(IDC_ATTACHED_PORTS).GetItemCount(), 0);
}

TEST_F(AttachWindowTest, OlderDriverRowShowsOncePluggedAndDoubleClickUnplugsIt) {
    auto vbus = vbus_driver();
    open_window();
    uit::choose_combo_item(*dlg, IDC_DRIVER_TYPE, 1);
    show_ports({{"1-1", 2, 0x1234, 0x5678}, {"1-2", 3, 0x1234, 0x0a2b}});
    uit::double_click_row(*dlg, IDC_AVAILABLE_PORTS, 1);
    ASSERT_TRUE(boxes.empty());

    // What a worker leaves once the device is plugged in: the device, then the port.
    AttachSlot& slot = attach_slots[0];
    ASSERT_STREQ(slot.busid, "1-2");
    slot.imported.speed = 3;
    slot.imported.idVendor = 0x1234;
    slot.imported.idProduct = 0x0a2b;
    {
        platform::MutexGuard guard(slot.lock);
        int error = 0;
        slot.driver = devio::Device::open(vbus->path(), error);
        ASSERT_TRUE(slot.driver.valid());
    }
    EXPECT_EQ(dlg->attach_status(), "正在连接 1-2 (BOX)…");
    // The port is set last because it makes the row appear; a refresh could otherwise show a
    // device whose speed and ids are not filled in yet.
    slot.port = 9;
    ui::ListView attached = list(IDC_ATTACHED_PORTS);
    ASSERT_TRUE(uit::pump_until([&] { return attached.GetItemCount() == 1; }, 2500));
    EXPECT_EQ(dlg->attach_status(), "已连接 1-2 (BOX)，端口 9");
    EXPECT_EQ(attached.GetItemText(0, 0), "1-2");
    EXPECT_EQ(attached.GetItemText(0, 1), "高速");
    EXPECT_EQ(attached.GetItemText(0, 3), "0A2B");
    EXPECT_EQ(attached.GetItemText(0, 4), "127.0.0.1");
    // The value is the index of the slot and not port 9; with the newer driver the row carries the
    // port itself.
    EXPECT_EQ(attached.GetItemData(0), 0);

    vbus->clear_requests();
    uit::double_click_row(*dlg, IDC_ATTACHED_PORTS, 0);
    auto requests = vbus->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, IOCTL_USBVBUS_UNPLUG_HARDWARE);
    // The input is port 9 as a 32-bit integer, lowest byte first.
    EXPECT_EQ(requests[0].in, (std::vector<std::uint8_t>{9, 0, 0, 0}));
    // The slot is free again as soon as the double click returns, before the list drops its row.
    EXPECT_EQ(slot.active, 0u);
    EXPECT_EQ(dlg->attach_status(), "已断开 1-2 (BOX)，端口 9");
    ASSERT_TRUE(uit::pump_until([&] { return attached.GetItemCount() == 0; }, 2500));
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
