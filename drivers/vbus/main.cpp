// usbip_vbus_driver: the older virtual bus driver as a daemon. Publishes its interface
// in the device I/O registry with 127 ports; after a plug-in the port's host sends its
// URB requests out through reads of the handle and takes the replies from its writes.
#include <cstdlib>
#include <memory>
#include <string>

#include "drivers/host/daemon.h"
#include "drivers/host/daemon_access.h"
#include "drivers/vbus/urb_relay.h"
#include "drivers/vbus/vbus_driver.h"
#include "drivers/vbus/vbus_records.h"
#include "usbip/usbip_codec.h"

int main(int argc, char** argv) {
    const std::string program = "usbip_vbus_driver";
    std::unique_ptr<drivers::Host> host;
    int status = drivers::start_daemon(
        argc, argv, program,
        "The older USB/IP virtual bus driver (hardware id root\\usbipenum), 127 ports.", host);
    if (status != drivers::kGoOn) return status;
    devio::Server server;
    // Outlives the driver, which asks it before a uid unplugs another's port.
    const std::shared_ptr<drivers::DaemonAccess> access = drivers::DaemonAccess::choose();
    // Whose each handle is, for who may unplug what; a handle that is gone counts as
    // nobody's.
    drivers::vbus::VbusDriver driver(server, std::move(host), [&server](devio::HandleId h) {
        return static_cast<uid_t>(server.handle_uid(h).value_or(~0u));
    });
    devio::ServerConfig config;
    config.class_guid = drivers::vbus::kClassGuid;
    config.hardware_id = drivers::vbus::kHardwareId;
    config.name = "usbip_vbus";
    config.controls = driver.controls();
    config.callbacks = driver.callbacks();
    driver.set_detach_any_check(access->detach_any_check());
    // Handles may share a ring with the daemon; TALV_NO_SHARED_RING keeps every handle
    // on frames (to compare the two).
    const char* no_ring = std::getenv("TALV_NO_SHARED_RING");
    config.shared_ring = no_ring == nullptr || *no_ring == '\0';
    // A reply's header is all the relay decides on; its data goes on from the ring.
    config.private_write_head = usbip::kUrbHeaderSize;
    // A frame carries one URB message at most; a uid may have a few of them on their way
    // at once.
    config.limits.max_frame = drivers::vbus::UrbRelay::kMaxMessage;
    config.limits.uid_budget = devio::kBudgetFrames * drivers::vbus::UrbRelay::kMaxMessage;
    int rc = drivers::serve_until_signal(
        server, std::move(config), program, {}, [&driver] { return driver.held(); }, access);
    driver.release_all();
    return rc;
}
