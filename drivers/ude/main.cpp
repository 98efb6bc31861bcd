// usbip_ude_driver: the newer host-controller driver as a daemon. Publishes its
// interface in the device I/O registry; on plug-in it imports the device from the box
// itself and hands the connection to its host.
#include <memory>
#include <string>

#include "drivers/host/daemon.h"
#include "drivers/host/daemon_access.h"
#include "drivers/ude/ude_driver.h"
#include "drivers/ude/ude_records.h"

int main(int argc, char** argv) {
    const std::string program = "usbip_ude_driver";
    std::unique_ptr<drivers::Host> host;
    int status = drivers::start_daemon(
        argc, argv, program,
        "The newer USB/IP host controller driver (hardware id ROOT\\USBIP_WIN2\\UDE).", host);
    if (status != drivers::kGoOn) return status;
    // The server outlives the driver, whose imports answer through it; so does the gate,
    // which the driver asks before a uid unplugs another's device.
    devio::Server server;
    const std::shared_ptr<drivers::DaemonAccess> access = drivers::DaemonAccess::choose();
    // Whose each handle is, for the import workers' shares and who may unplug what; a
    // handle that is gone counts as nobody's.
    drivers::ude::UdeDriver driver(std::move(host), server, {}, [&server](devio::HandleId h) {
        return static_cast<uid_t>(server.handle_uid(h).value_or(~0u));
    });
    devio::ServerConfig config;
    config.class_guid = drivers::ude::kClassGuid;
    config.hardware_id = drivers::ude::kHardwareId;
    config.name = "usbip_ude";
    config.controls = driver.controls();
    config.callbacks = driver.callbacks();
    // Nothing is read or written through this driver's handles: its largest frame is its
    // largest request, and what a uid may make it hold is a few listings' worth.
    config.limits.max_frame = drivers::ude::kPluginSize;
    config.limits.uid_budget = devio::kMinUidBudget;
    driver.set_detach_any_check(access->detach_any_check());
    int rc = drivers::serve_until_signal(
        server, std::move(config), program, [&driver] { driver.release_gone(); },
        [&driver] { return driver.held(); }, access);
    driver.release_all();
    return rc;
}
