// usbip_vbus_driver: the older virtual bus driver as a daemon. Publishes its interface
// in the device I/O registry with 127 ports; after a plug-in the port's host sends its
// URB requests out through reads of the handle and takes the replies from its writes.
#include <cstdio>
#include <string>

#include "drivers/host/daemon.h"
#include "drivers/vbus/vbus_driver.h"
#include "drivers/vbus/vbus_records.h"

int main(int argc, char** argv) {
    const std::string program = "usbip_vbus_driver";
    drivers::block_termination_signals();
    drivers::DaemonOptions options;
    std::string error;
    if (drivers::parse_daemon_options(argc, argv, options, error) != 0) {
        std::fprintf(stderr, "%s: %s\n%s", program.c_str(), error.c_str(),
                     drivers::daemon_usage(program, "").c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(drivers::daemon_usage(program,
                                         "The older USB/IP virtual bus driver (hardware id "
                                         "root\\usbipenum), 127 ports.")
                       .c_str(),
                   stdout);
        return 0;
    }
    std::unique_ptr<drivers::Host> host = drivers::make_host(options.host, error);
    if (!host) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
        return 2;
    }
    std::fprintf(stderr, "%s: %s host\n", program.c_str(), host->name());
    platform::devio::Server server;
    drivers::vbus::VbusDriver driver(server, std::move(host));
    platform::devio::ServerConfig config;
    config.class_guid = drivers::vbus::kClassGuid;
    config.hardware_id = drivers::vbus::kHardwareId;
    config.name = "usbip_vbus";
    config.controls = driver.controls();
    config.callbacks = driver.callbacks();
    int rc = drivers::serve_until_signal(server, std::move(config), program);
    driver.release_all();
    return rc;
}
