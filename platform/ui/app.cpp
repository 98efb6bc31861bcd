/*
 * Brings up the toolkit for a program and hands control to its start-up code: run() makes sure an
 * application object exists, sets the display name and language, then calls InitInstance(). The
 * first WinApp constructed is kept in a file-level pointer until it is destroyed, and app_name()
 * answers from it.
 */
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/ui/ui.h"

namespace platform::ui {

namespace {

WinApp* g_app = nullptr;

// The toolkit keeps a reference to argc for the application's whole life.
int g_argc = 0;

bool display_available() {
    const char* names[] = {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"};
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

}  // namespace

WinApp::WinApp(std::string_view app_name) : name_(app_name) {
    if (!g_app) g_app = this;
}

WinApp::~WinApp() {
    if (g_app == this) g_app = nullptr;
}

int WinApp::run(int argc, char** argv) {
    std::unique_ptr<QApplication> owned;
    // An application object that already exists is used as it is and outlives this call; one made
    // here is destroyed on return.
    if (!QCoreApplication::instance()) {
        if (!display_available()) {
            std::fprintf(stderr, "%s: no display to show the window on\n", name_.c_str());
            return 1;
        }
        g_argc = argc;
        owned = std::make_unique<QApplication>(g_argc, argv);
    }
    QGuiApplication::setApplicationDisplayName(QString::fromStdString(name_));
    set_language(language_from_environment());
    // Windows come and go under the dialogs' own control, never by closing the last one.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // No event loop is started here and the returned bool is ignored, so the exit code is 0.
    InitInstance();
    return 0;
}

bool WinApp::InitInstance() {
    return true;
}

const std::string& WinApp::name() const {
    return name_;
}

WinApp* WinApp::instance() {
    return g_app;
}

bool InitCommonControls(unsigned) {
    return true;
}

void EnableControlContainer() {}

std::string app_name() {
    return g_app ? g_app->name() : std::string();
}

}  // namespace platform::ui
