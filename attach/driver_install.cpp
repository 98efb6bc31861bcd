#include "attach/driver_install.h"

#include <cerrno>
#include <cstdio>

#include "platform/shell.h"

namespace {

// The installer being followed; only the window thread starts and polls it.
platform::shell::WatchedRun g_installer;
platform::ErrorDriver g_installer_driver = platform::ErrorDriver::None;
std::chrono::milliseconds g_installer_wait{0};

// What the installer printed, fit for a message box: its bytes but the terminal's
// control characters (colours, cursor moves), without the blank end.
std::string installer_words(const platform::shell::WatchOutcome& outcome) {
    std::string words;
    if (outcome.output_cut) words = "…";
    for (const char c : outcome.output) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            words.push_back(c);
        } else if (c == '\n' || c == '\t') {
            words.push_back(c);
        }
    }
    while (!words.empty() && (words.back() == '\n' || words.back() == ' ' || words.back() == '\t'))
        words.pop_back();
    return words;
}

}  // namespace

int install_driver_for(AttachDriver driver, const std::string& dir_text,
                       std::chrono::milliseconds wait) {
    char program[1024];
    char arguments[1024];
    const char* dir = dir_text.c_str();
    const bool ude = driver == AttachDriver::Ude;
    const char* inf = ude ? "driver/ude/usbip2_ude.inf" : "driver/vhci/USBIPEnum.inf";
    const char* hardware_id = ude ? UDE_HARDWARE_ID : USBVBUS_HARDWARE_ID;
    int n = std::snprintf(program, sizeof program, "%sdriver/devcon", dir);
    int m =
        std::snprintf(arguments, sizeof arguments, " install \"%s%s\"  %s ", dir, inf, hardware_id);
    // A cut text would start another program or name another package.
    platform::Error why{platform::ErrorStep::Install, ENAMETOOLONG};
    why.driver = ude ? platform::ErrorDriver::Newer : platform::ErrorDriver::Older;
    if (n < 0 || m < 0 || n >= static_cast<int>(sizeof program) ||
        m >= static_cast<int>(sizeof arguments)) {
        set_last_attach_error(why);
        return -1;
    }
    // The text's three words reach the installer as three arguments, never as the text
    // itself: a double quote or a blank in the folder's name cannot regroup them. Its
    // result is kept for the window to tell, not returned; how it ends is followed
    // without waiting for it.
    platform::shell::WatchLimits limits;
    limits.max_wait = wait;
    const int started = platform::shell::execute_watched(platform::shell::Verb::RunAs, program,
                                                         {"install", dir_text + inf, hardware_id},
                                                         dir_text, limits, g_installer);
    g_installer_driver = why.driver;
    g_installer_wait = wait;
    if (started == 0) {
        set_last_attach_error({});
    } else {
        why.code = errno;
        set_last_attach_error(why);
    }
    return 0;
}

int install_driver() {
    return install_driver_for(chosen_driver(), module_dir);
}

int installer_outcome(platform::Error& why) {
    why = {};
    if (!g_installer.watching()) return -1;
    platform::shell::WatchOutcome outcome;
    if (!g_installer.poll(outcome)) return 0;
    if (outcome.exit_status == 0 || outcome.elevation_dismissed) return 1;
    why.step = platform::ErrorStep::InstallerFailed;
    why.driver = g_installer_driver;
    if (outcome.timed_out) {
        why.code = ETIMEDOUT;
        why.number = static_cast<int>(g_installer_wait.count());
    } else {
        why.number = outcome.exit_status;
    }
    why.detail = installer_words(outcome);
    return 1;
}
