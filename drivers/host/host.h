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
#include <vector>

#include "usbip/usbip_codec.h"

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

// A device that a host found still attached when it started (a daemon started again
// while the kernel kept what the daemon had attached before), with what is known of it.
struct RecoveredDevice {
    int id = -1;          // the host's number for it, as attach() would have returned
    int owner_port = -1;  // what describe() told, or -1
    std::string host;
    std::string service;
    std::uint32_t attached_by = 0;  // the uid describe() told, or 0
    usbip::ImportedDevice device;   // bus id, devid, speed, ids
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
    virtual int attach(int fd, const usbip::ImportedDevice& device) = 0;
    // Lets the device go and closes its connection.
    virtual void detach(int id) = 0;
    virtual bool query(int id, PortState& out) = 0;
    // 0 when started, else an errno value.
    virtual int run_workload(int id, const Workload& work) = 0;
    // True when the device's connection has ended on its own (the box went away, or the
    // kernel let the port go), so the device is no longer there to hold; the caller then
    // detaches it, which only closes what is left. A host that cannot tell says false.
    virtual bool gone(int) { return false; }
    // Those of `ids` that are gone, as gone() tells; a host whose state costs a read of
    // the system's answers for all of them from one read.
    virtual std::vector<int> gone_among(const std::vector<int>& ids) {
        std::vector<int> out;
        for (int id : ids)
            if (gone(id)) out.push_back(id);
        return out;
    }
    // What the driver calls the device and where it came from, kept by a host that can
    // outlive its daemon so that recovered() can tell it again.
    virtual void describe(int /*id*/, int /*owner_port*/, const std::string& /*host*/,
                          const std::string& /*service*/, std::uint32_t /*attached_by*/) {}
    // The devices found attached at start. A driver that takes them over lists them and
    // detaches them like its own; the host releases the others when it ends.
    virtual std::vector<RecoveredDevice> recovered() { return {}; }
};

struct HostOptions {
    std::string kind;        // "kernel", "emulated", or "" for the default (kernel)
    std::string sysfs_root;  // "" for $TALV_VHCI_SYSFS, else /sys
    // Who keeps the records of the kernel's ports (the daemon's name); "" keeps none.
    std::string owner;
    std::string records_dir;  // "" for the folder beside the device I/O registry
};

// The sysfs root that `options` selects.
std::string sysfs_root_of(const HostOptions& options);
// The host `options` select, or null with `error` set. The kernel host, the default,
// needs vhci_hcd loaded; the emulated host is made only when asked for.
std::unique_ptr<Host> make_host(const HostOptions& options, std::string& error);

}  // namespace drivers
