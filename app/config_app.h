// ConfigApp: the application object. It prepares the process-wide services, runs the
// main window modally, and stops the services again.
#pragma once

#include "platform/ui/ui.h"

constexpr int IDS_SOCKETS_INIT_FAILED = 103;
constexpr int ID_HELP_COMMAND = platform::ui::ID_HELP;

class ConfigApp : public platform::ui::WinApp {
  public:
    ConfigApp();
    // Always false: the program ends when the main window has closed.
    bool InitInstance() override;
};

extern ConfigApp theApp;

// Registers the window's translations with the dialog framework (the application object
// does it when it is constructed; programs that show the window without it call this).
void register_app_translations();
