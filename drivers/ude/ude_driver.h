// The newer driver's logic: plug-in (import from the box, hand the connection to the
// host), unplug, the listing of held devices, and the private host requests.
//
// Every handler runs on the device I/O server's loop thread, one at a time, so the table
// of held devices needs no lock. Devices stay held until they are unplugged, their box
// drops the connection, or the daemon ends, whatever happens to the handle that plugged
// them in.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drivers/host/box_import.h"
#include "drivers/host/host.h"
#include "platform/devio/devio_server.h"

namespace drivers::ude {

// Ports run from 1; this many devices at most are held at once.
inline constexpr int kMaxHeld = 256;

class UdeDriver {
  public:
    explicit UdeDriver(std::unique_ptr<Host> host, int import_time_limit_ms = kImportTimeLimitMs);
    ~UdeDriver();  // releases every held device
    UdeDriver(const UdeDriver&) = delete;
    UdeDriver& operator=(const UdeDriver&) = delete;

    // The control table (tool requests and private ones), bound to this object.
    std::vector<platform::devio::ControlEntry> controls();
    void release_all();
    // Lets go of devices whose connection ended on its own; the daemon calls it on a
    // timer too, so that a device the kernel dropped leaves the listing by itself.
    void release_gone();

  private:
    struct Held {
        std::string busid;
        std::string service;
        std::string host;
        ImportedDevice device;
        int host_id = -1;
    };

    int plugin(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
               std::size_t& returned);
    int unplug(std::span<const std::uint8_t> in);
    int list(std::span<std::uint8_t> out, std::size_t& returned);
    int query(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t& returned);
    int workload(std::span<const std::uint8_t> in);
    int free_port() const;

    std::unique_ptr<Host> host_;
    const int import_time_limit_ms_;
    std::map<int, Held> held_;  // by port
};

}  // namespace drivers::ude
