/*
 * Brings up what the window depends on in a fixed order: code page check, sockets, attach manager,
 * then the modal window. A failed check ends the start before the attach manager runs, so those
 * early returns have nothing to stop.
 */
#include "app/config_app.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/config_dlg.h"
#include "app_translation_en.h"
#include "attach/vhci.h"
#include "platform/net/socket_library.h"
#include "platform/text.h"

namespace ui = platform::ui;
namespace net = platform::net;

ConfigApp theApp;

ConfigApp::ConfigApp() : ui::WinApp("talverinoksum") {
    register_app_translations();
}

void register_app_translations() {
    ui::register_translation(ui::Language::English, {app_translation_en, app_translation_en_size});
}

namespace {

bool start_socket_library() {
    net::LibraryVersion granted;
    if (net::library_startup({1, 1}, granted) != 0) return false;
    // Only version 1.1 exactly is accepted; a startup that granted another version must still be
    // paired with a cleanup.
    if (granted.major != 1 || granted.minor != 1) {
        net::library_cleanup();
        return false;
    }
    // Registered only after success, so the cleanup at exit matches one successful startup.
    std::atexit(net::library_cleanup);
    return true;
}

}  // namespace

bool ConfigApp::InitInstance() {
    ui::InitCommonControls(ui::ICC_WIN95_CLASSES);
    ui::WinApp::InitInstance();
    // Texts travel to the boxes in the code page: without one, nothing may be sent.
    const std::string code_page_problem = platform::text::ansi_code_page_problem();
    if (!code_page_problem.empty()) {
        std::fprintf(stderr, "%s: %s\n", name().c_str(), code_page_problem.c_str());
        ui::MessageBox(nullptr, code_page_problem, ui::MB_OK | ui::MB_ICONERROR);
        return false;
    }
    if (!start_socket_library()) {
        ui::MessageBox(nullptr, ui::tr("Windows 套接字初始化失败。"),
                       ui::MB_OK | ui::MB_ICONWARNING);
        return false;
    }
    attach_manager_start();
    // The desktop's agent asks for a password when polkit wants one for an attach.
    attach_allow_password_prompt(true);
    ui::EnableControlContainer();

    auto window = std::make_unique<ConfigDlg>();
    main_window = window.get();
    window->DoModal();

    attach_manager_stop();
    // Cleared before the window is destroyed, so the global never points at a dead object.
    main_window = nullptr;
    window.reset();
    return false;
}
