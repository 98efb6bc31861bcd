#include <cstdio>
#include <cstring>

#include "app/config_app.h"
#include "usbip/usbip_network.h"

namespace {

constexpr const char kUsage[] =
    "Usage: talverinoksum [--help | --version]\n"
    "Opens the window for the USB/IP boxes on the local network: lists them, reads and\n"
    "writes their settings, and attaches their USB devices to this computer.\n"
    "\n"
    "  --help      show this text and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "Environment: TALV_LANG=zh|en chooses the window's language (otherwise Chinese for\n"
    "zh_* locales and English for every other one). The command line for machines\n"
    "without a screen is talverinoksum-cli.\n";

// The window takes no arguments; these two answer without a display. Returns the exit
// status when the program is to end here, or -1 to go on to the window.
int handle_arguments(int argc, char** argv) {
    if (argc <= 1) return -1;
    const char* arg = argv[1];
    if (argc == 2 && (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(arg, "--version") == 0) {
        std::printf("talverinoksum %s\n", TALV_VERSION);
        return 0;
    }
    if (argc > 2) {
        std::fprintf(stderr, "talverinoksum: too many arguments\n%s", kUsage);
    } else {
        std::fprintf(stderr, "talverinoksum: unknown argument: %s\n%s", arg, kUsage);
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int status = handle_arguments(argc, argv); status >= 0) return status;
    usbip_log_set_level(usbip_log_level_from_env());
    return theApp.run(argc, argv);
}
