// usbip_ude_driver: the newer host-controller driver as a daemon. Publishes its
// interface in the device I/O registry; on plug-in it imports the device from the box
// itself and hands the connection to its host.
#include <cstdio>
#include <string>

#include "drivers/host/daemon.h"
#include "drivers/ude/ude_driver.h"
#include "drivers/ude/ude_records.h"

int main(int argc, char** argv) {
    const std::string program = "usbip_ude_driver";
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
                                         "The newer USB/IP host controller driver (hardware id "
                                         "ROOT\\USBIP_WIN2\\UDE).")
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
    drivers::ude::UdeDriver driver(std::move(host));
    platform::devio::ServerConfig config;
    config.class_guid = drivers::ude::kClassGuid;
    config.hardware_id = drivers::ude::kHardwareId;
    config.name = "usbip_ude";
    config.controls = driver.controls();
    platform::devio::Server server;
    int rc = drivers::serve_until_signal(server, std::move(config), program);
    driver.release_all();
    return rc;
}
