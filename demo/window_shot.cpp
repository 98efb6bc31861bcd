// Opens the main window, lets it find the boxes of the network it runs on, reads the
// first box's settings and lists its USB devices, then saves a picture of the window,
// in the language the environment chooses (TALV_LANG=zh|en, else the locale).
//   window_shot OUT.png [PASSWORD]
#include <cstdio>
#include <memory>
#include <string>

#include "app/config_app.h"
#include "app/config_dlg.h"
#include "attach/vhci.h"
#include "platform/ui/testing.h"

namespace uit = platform::ui::testing;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: window_shot OUT.png [PASSWORD]\n");
        return 2;
    }
    uit::ensure_app();
    register_app_translations();
    platform::ui::set_language(platform::ui::language_from_environment());
    attach_manager_start();
    int status = 1;
    {
        auto window = std::make_unique<ConfigDlg>();
        if (window->Create()) {
            uit::pump_until([&] { return window->row_count() >= 3; }, 5000);
            if (window->row_count() > 0) {
                if (argc > 2) uit::type_text(*window, IDC_PASSWORD, argv[2]);
                uit::click_row(*window, IDC_DEVICE_LIST, 0);
                uit::double_click_row(*window, IDC_DEVICE_LIST, 0);
                uit::pump_until(
                    [&] { return !window->GetDlgItem(IDC_RESULT).GetWindowText().empty(); }, 3000);
            }
            uit::pump(1200);
            status = uit::save_screenshot(*window, argv[1]) ? 0 : 1;
            uit::click(*window, platform::ui::IDCANCEL);
        }
    }
    attach_manager_stop();
    if (status != 0) std::fprintf(stderr, "window_shot: could not save %s\n", argv[1]);
    return status;
}
