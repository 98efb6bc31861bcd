// USB devices from the command line: what a box exports, and attach, detach and the
// attached list through either host controller driver.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct CliDevice {
    int port = -1;  // the driver's port (attached list), -1 for an exported device
    std::string busid;
    std::uint32_t speed = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::string host;
};

// The time limits the window keeps: 300 ms to connect, 3000 ms for each receive.
inline constexpr int kCliConnectMs = 300;
inline constexpr int kCliReceiveMs = 3000;

// The devices box `host` exports on port 3240, in the box's order. 0, or -1 with
// `error` set (unresolvable name, no connection, refused or broken reply).
int list_box_devices(const std::string& host, std::vector<CliDevice>& out, std::string& error);

// The newer driver: its imported devices (those it has finished importing), a plug-in,
// and an unplug. 0, or -1 with `error` set.
int list_attached_ude(std::vector<CliDevice>& out, std::string& error);
// Plugs the device in and waits up to `wait_ms` until the driver lists the port it gave
// it; `out` is that listing. A device not listed by then is unplugged again.
int attach_ude(const std::string& host, const std::string& busid, int wait_ms, CliDevice& out,
               std::string& error);
int detach_ude(int port, std::string& error);
// What the user reads when the newer driver refuses a plug-in with `code` (an errno
// value; 0 for no answer).
std::string plugin_refusal_text(int code, const std::string& host, const std::string& busid);

// The older driver: the ports it has in use (port numbers only: the devices belong to
// the programs that carry their traffic).
int list_attached_vhci(std::vector<CliDevice>& out, std::string& error);
// Attaches through the older driver and carries the device's traffic until `stop`
// answers true (asked every 50 ms), then detaches. `on_attached` is called once the
// device holds a port. 0 after a clean detach, -1 with `error` set when the device could
// not be attached within `wait_ms` (then nothing stays attached).
int attach_vhci_until(const std::string& host, const std::string& busid, int wait_ms,
                      const std::function<bool()>& stop,
                      const std::function<void(const CliDevice&)>& on_attached, std::string& error);

// Names from usb.ids (loaded by the caller), or the ids as four hex digits.
std::string vendor_text(std::uint16_t vendor);
std::string product_text(std::uint16_t vendor, std::uint16_t product);
