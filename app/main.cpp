#include "app/config_app.h"
#include "usbip/usbip_network.h"

int main(int argc, char** argv) {
    usbip_log_set_level(usbip_log_level_from_env());
    return theApp.run(argc, argv);
}
