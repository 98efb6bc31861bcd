// USB devices from the command line: what a box exports, and attach, detach and the
// attached list through either host controller driver.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"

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
int list_box_devices(const std::string& host, std::vector<CliDevice>& out, platform::Error& error);

// The newer driver: its imported devices (those it has finished importing), a plug-in,
// and an unplug. 0, or -1 with `error` set.
int list_attached_ude(std::vector<CliDevice>& out, platform::Error& error);
// Plugs the device in and waits up to `wait_ms` until the driver lists the port it gave
// it; `out` is that listing. A device not listed by then is unplugged again.
int attach_ude(const std::string& host, const std::string& busid, int wait_ms, CliDevice& out,
               platform::Error& error);
int detach_ude(int port, platform::Error& error);

// The older driver: the ports it has in use, each with what the driver was told of its
// device (only the port number from a driver that keeps nothing).
int list_attached_vhci(std::vector<CliDevice>& out, platform::Error& error);
// How an attach that holds its device ended.
enum class CliHoldEnd {
    Detached,         // interrupted while attached: detached
    NotAttached,      // the first attempt failed (without keep): nothing attached
    GaveUp,           // lost, and the older driver's slot gave up after its failure limit
    InterruptedLost,  // interrupted while the device was lost (or not attached yet)
};

// What a held attachment says as it goes: the first attach, each loss with what was
// seen, each attach after a loss, and the first failure of a kept one.
struct CliHoldEvents {
    std::function<void(const CliDevice&)> attached;
    std::function<void(const std::string& why)> lost;
    std::function<void(const CliDevice&)> attached_again;
    std::function<void(const std::string& why)> not_yet;
};

// Waits after a failed attach under keep: 1 s, doubling up to 30 s; a success starts it
// over.
class CliBackoff {
  public:
    static constexpr int kFirstMs = 1000;
    static constexpr int kLongestMs = 30000;
    int delay_ms() const { return delay_ms_; }
    // The delay to wait now; the next one doubles.
    int next() {
        const int now = delay_ms_;
        delay_ms_ = delay_ms_ >= kLongestMs / 2 ? kLongestMs : 2 * delay_ms_;
        return now;
    }
    void reset() { delay_ms_ = kFirstMs; }

  private:
    int delay_ms_ = kFirstMs;
};

// Attaches through the older driver and carries the device's traffic until `stop`
// answers true (asked every 50 ms), then detaches. The attach manager's worker attaches
// the device again after it drops; `keep` also books it again, once the box lists it,
// after the worker has given up, and does not give up on a first attempt that fails.
// `error` says why when the end is not Detached.
CliHoldEnd attach_vhci_until(const std::string& host, const std::string& busid, int wait_ms,
                             bool keep, const std::function<bool()>& stop,
                             const CliHoldEvents& events, std::string& error);

// The newer driver kept attached: plugs the device in, watches the driver's listing, and
// after a loss (box gone, driver restarted) plugs it in again as soon as the box lists
// it, waiting by CliBackoff between tries, until `stop` answers true; then unplugs it.
CliHoldEnd keep_ude_until(const std::string& host, const std::string& busid, int wait_ms,
                          const std::function<bool()>& stop, const CliHoldEvents& events,
                          std::string& error);

// Names from usb.ids (loaded by the caller), or the ids as four hex digits.
std::string vendor_text(std::uint16_t vendor);
std::string product_text(std::uint16_t vendor, std::uint16_t product);
