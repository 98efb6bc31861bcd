#include "attach/driver_install.h"

#include <cerrno>
#include <cstdio>

#include "platform/shell.h"

int install_driver_for(AttachDriver driver, const std::string& dir_text) {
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
    // result is kept for the window to tell, not returned: the outcome shows in later
    // presence checks.
    const int started = platform::shell::execute(
        platform::shell::Verb::RunAs, program, {"install", dir_text + inf, hardware_id}, dir_text);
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
