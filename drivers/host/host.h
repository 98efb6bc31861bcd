// What sits above a virtual port of the driver daemons: a USB host that takes over the
// connected stream carrying one imported device's USB/IP traffic (wire form, requests
// from the host, replies from the device side).
//
//   kernel    Linux's vhci_hcd through its sysfs files: the device appears on this
//             machine's own USB stack.
//   emulated  a small USB stack of our own that enumerates the device and runs data
//             workloads on request, so everything works without kernel modules.
//
// The newer driver gives a host the box connection itself; the older one gives it one
// end of a socket pair and carries the other end's traffic through its handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "drivers/host/usbip_wire.h"

namespace drivers {

// What the private query reports (host_control.h describes each field).
struct PortState {
    std::uint32_t host = 0;
    std::uint32_t state = 0;
    std::uint32_t seen = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint8_t configuration = 0;
    std::uint8_t interfaces = 0;
    std::uint8_t bulk_in = 0;
    std::uint8_t bulk_out = 0;
    std::uint32_t work_state = 0;
    std::int32_t work_result = 0;
    std::uint64_t work_bytes = 0;
    std::uint32_t work_checksum = 0;
    std::uint32_t urbs = 0;
    std::uint64_t work_micros = 0;
    std::uint64_t total_bytes = 0;
};

struct Workload {
    std::uint32_t kind = 0;
    std::uint32_t chunk = 0;
    std::uint64_t total = 0;
    std::uint32_t depth = 0;  // URBs in flight; 0: the default
};

class Host {
  public:
    virtual ~Host() = default;
    virtual const char* name() const = 0;
    // host_control::kHostKernel or kHostEmulated.
    virtual std::uint32_t kind() const = 0;
    // Takes over `fd` for `device`: the host's own number for it (>= 0), or a negative
    // errno with `fd` left to the caller (ENOSPC: no free port of the device's kind).
    virtual int attach(int fd, const ImportedDevice& device) = 0;
    // Lets the device go and closes its connection.
    virtual void detach(int id) = 0;
    virtual bool query(int id, PortState& out) = 0;
    // 0 when started, else an errno value.
    virtual int run_workload(int id, const Workload& work) = 0;
    // True when the device's connection has ended on its own (the box went away), so
    // the device is no longer there to hold. A host that cannot tell says false.
    virtual bool gone(int) { return false; }
};

struct HostOptions {
    std::string kind;        // "kernel", "emulated", or "" for the default
    std::string sysfs_root;  // "" for $TALV_VHCI_SYSFS, else /sys
};

// The sysfs root that `options` selects.
std::string sysfs_root_of(const HostOptions& options);
// The host `options` select, or null with `error` set. The default is the kernel host
// when <root>/devices/platform/vhci_hcd.0 exists, else the emulated one.
std::unique_ptr<Host> make_host(const HostOptions& options, std::string& error);

}  // namespace drivers
