// The older driver's logic: 127 ports, port status, plug-in and unplug, a host per
// plugged port, and the URB traffic of each port through the handle that plugged it in
// (urb_relay.h). A port is unplugged as soon as its path ends: the handle that plugged it
// in closes, the driver refuses one of that handle's replies, or the relay finds the
// port's traffic ended. What each port holds can be read by any handle (port info); a
// port is unplugged only through the handle that plugged it in, by another handle of the
// same uid, by root, or by a uid the daemon's gate allows to detach any
// (set_detach_any_check).
//
// Every callback runs on the device I/O server's loop thread, so nothing here is locked.
#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "devio/server/devio_server.h"
#include "drivers/host/daemon.h"
#include "drivers/host/host.h"
#include "drivers/vbus/urb_relay.h"
#include "drivers/vbus/vbus_records.h"

namespace drivers::vbus {

class VbusDriver {
  public:
    using HandleId = devio::HandleId;

    // Who opened a handle; without it every handle counts as root's.
    using UidOf = std::function<uid_t(HandleId)>;

    VbusDriver(devio::Server& server, std::unique_ptr<Host> host, UidOf uid_of = {});
    ~VbusDriver();  // releases every port
    VbusDriver(const VbusDriver&) = delete;
    VbusDriver& operator=(const VbusDriver&) = delete;

    std::vector<devio::ControlEntry> controls();
    devio::ServerCallbacks callbacks();
    void release_all();
    // Who besides root may unplug a port another uid plugged in; without it nobody.
    void set_detach_any_check(DetachAnyCheck check) { detach_any_ = std::move(check); }
    // How many ports hold a device.
    std::size_t held() const;

  private:
    struct Port {
        bool used = false;
        HandleId owner = 0;
        uid_t owner_uid = 0;
        int host_id = -1;
        int fd = -1;  // the daemon's end of the socket pair the host talks on
        PluginRecord record;
        std::string busid;  // as the plugging handle described it
        std::string host;
    };

    int port_status(std::span<std::uint8_t> out, std::size_t& returned);
    int plugin(HandleId handle, std::span<const std::uint8_t> in);
    int unplug(HandleId handle, std::span<const std::uint8_t> in);
    int describe(HandleId handle, std::span<const std::uint8_t> in);
    int port_info(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                  std::size_t& returned);
    int take_reply(HandleId handle, const devio::WrittenMessage& message);
    void release_owned(HandleId handle);
    int query(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t& returned);
    int workload(std::span<const std::uint8_t> in);
    bool by_root(HandleId handle) const { return !uid_of_ || uid_of_(handle) == 0; }
    void release(int port);
    void handle_closed(HandleId handle);

    std::unique_ptr<Host> host_;
    UidOf uid_of_;
    DetachAnyCheck detach_any_;
    UrbRelay relay_;
    std::array<Port, kPorts + 1> ports_{};
};

}  // namespace drivers::vbus
