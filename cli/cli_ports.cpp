#include "cli/cli_ports.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "attach/attach_manager.h"
#include "names/usb_ids.h"
#include "platform/net/tcp.h"
#include "platform/text.h"
#include "usbip/usbip_network.h"
#include "usbip/usbip_windows.h"

namespace net = platform::net;

namespace {

using platform::text::field_text;
using platform::text::hex4;

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr const char* kService = "3240";

// Resolving first gives the resolver's own reason for a bad name.
int connect_box(const std::string& host, const std::atomic<std::int32_t>& stop,
                std::string& error) {
    std::vector<net::StreamAddress> addresses;
    if (const int code = net::resolve_stream(host, kService, addresses); code != 0) {
        error = "cannot resolve '" + host + "': " + net::resolver_error_text(code);
        return -1;
    }
    const int sock = tcp_connect(host, kService, kCliConnectMs, &stop);
    if (sock < 0) {
        error = "no USB/IP service answers at " + host + ":" + kService + " within " +
                std::to_string(kCliConnectMs) + " ms";
        return -1;
    }
    net::set_nonblocking(sock, false);
    return sock;
}

// The device-list exchange shared with the window, with its bounds on what a box may
// make it read.
int query_devices(int sock, const std::string& host, const std::atomic<std::int32_t>& stop,
                  std::vector<CliDevice>& out, std::string& error) {
    usbip_devlist list;
    if (usbip_query_devlist(sock, stop, list) != 0) {
        error = "the box at " + host + " did not answer the device list request";
        return -1;
    }
    if (list.failed_device >= 0) {
        error = "the box's device list broke off at device " + std::to_string(list.failed_device);
        return -1;
    }
    for (const usbip_exported_device& d : list.devices) {
        out.push_back(CliDevice{-1, field_text(d.udev.busid), d.udev.speed, d.udev.idVendor,
                                d.udev.idProduct, host});
    }
    return 0;
}

constexpr const char* kUdeAbsent =
    "the newer driver is not installed (install it with the window's \"安装驱动\", or "
    "start its service: systemctl start talverinoksum-ude)";

// What a failed request to the newer driver says, other than a plug-in's refusal.
std::string ude_failure_text(const DriverReason& why, const std::string& asked) {
    switch (why.fault) {
        case DriverFault::Absent:
            return kUdeAbsent;
        case DriverFault::OpenFailed:
            if (why.error == devio::kErrVersion) {
                return devio::version_mismatch_text(devio::refused_peer_version());
            }
            if (why.error == devio::kErrDenied) {
                return "the newer driver refuses this user (add it to the group talverinoksum)";
            }
            return "cannot open the newer driver (" + std::string(std::strerror(why.error)) + ")";
        case DriverFault::Refused:
            if (why.error == devio::kErrTimedOut) {
                return "the newer driver did not answer " + asked + " in time";
            }
            return "the newer driver refused " + asked + " (" + std::strerror(why.error) + ")";
        case DriverFault::BadAnswer:
            return "the newer driver answered " + asked + " with a reply of the wrong length";
        default:
            return "the newer driver failed " + asked;
    }
}

}  // namespace

std::string vendor_text(std::uint16_t vendor) {
    const char* name = lookup_vendor_name(vendor);
    return name != nullptr ? std::string(name) : hex4(vendor);
}

std::string product_text(std::uint16_t vendor, std::uint16_t product) {
    const char* name = lookup_product_name(vendor, product);
    return name != nullptr ? std::string(name) : hex4(product);
}

int list_box_devices(const std::string& host, std::vector<CliDevice>& out, std::string& error) {
    out.clear();
    const std::atomic<std::int32_t> stop{0};
    const int sock = connect_box(host, stop, error);
    if (sock < 0) return -1;
    const int result = query_devices(sock, host, stop, out, error);
    net::close_socket(sock);
    return result;
}

int list_attached_ude(std::vector<CliDevice>& out, std::string& error) {
    out.clear();
    std::vector<AttachedRow> rows;
    DriverReason why;
    if (attached_rows(AttachDriver::Ude, rows, why) != 0) {
        error = ude_failure_text(why, "the request for its devices");
        return -1;
    }
    for (AttachedRow& r : rows) {
        out.push_back(CliDevice{static_cast<int>(r.item), std::move(r.busid), r.speed, r.vendor,
                                r.product, std::move(r.host)});
    }
    return 0;
}

std::string plugin_refusal_text(int code, const std::string& host, const std::string& busid) {
    const std::string what = busid + " from " + host;
    switch (code) {
        case ENOSPC:
            return "no free port for " + what +
                   ": every vhci_hcd port of the device's speed is in use on all controllers "
                   "(detach a device), or the driver holds as many devices as it can";
        case EBUSY:
            return "the kernel refused to attach " + what +
                   ": the port was taken meanwhile (EBUSY); try again";
        case EINVAL:
            return "the driver or the kernel refused to attach " + what +
                   " as invalid (EINVAL); the driver's log says which";
        case ENXIO:
            return "the driver cannot read vhci_hcd's ports: the kernel module vhci-hcd is not "
                   "loaded any more (modprobe vhci-hcd, then restart the driver)";
        case ENODEV:
            return "the box at " + host + " refused to hand over " + busid +
                   " (it does not export it, or another client holds it)";
        // The driver leaves nothing attached when the plug-in times out, whichever side's
        // limit ran out.
        case EHOSTDOWN:
            return "the newer driver timed out attaching " + host + " " + busid +
                   " (the box did not answer in time)";
        case ECONNREFUSED:
            return "no USB/IP service answers the driver at " + host + ":" + kService;
        case ECONNRESET:
            return "the box at " + host + " closed the connection during the import of " + busid;
        case EPROTO:
            return "the box at " + host + " answered the import of " + busid +
                   " with something the driver does not understand";
        case EHOSTUNREACH:
            return "the driver cannot resolve '" + host + "'";
        case devio::kErrDenied:
            return "the newer driver refuses this user (add it to the group talverinoksum)";
        case devio::kErrVersion:
            return devio::version_mismatch_text(devio::refused_peer_version());
        case devio::kErrTimedOut:
            return "the newer driver timed out attaching " + host + " " + busid +
                   " (the driver did not answer in time)";
        case 0:
            return "the newer driver gave no answer to the plug-in of " + what;
        default:
            return "the newer driver refused " + host + " " + busid + " (" + std::strerror(code) +
                   ")";
    }
}

int attach_ude(const std::string& host, const std::string& busid, int wait_ms, CliDevice& out,
               std::string& error) {
    std::int32_t port = -1;
    DriverReason why;
    if (ude_plugin_device(host, kService, busid, port, why) < 0) {
        error = why.fault == DriverFault::Absent ? kUdeAbsent
                                                 : plugin_refusal_text(why.error, host, busid);
        return -1;
    }
    // The port the driver gave this plug-in names the device: another row of the same bus
    // id and host may be a stale one.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    std::vector<CliDevice> attached;
    while (Clock::now() < deadline) {
        std::string ignored;
        if (list_attached_ude(attached, ignored) == 0) {
            for (const CliDevice& d : attached) {
                if (d.port != port) continue;
                out = d;
                return 0;
            }
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    // Nothing is left half attached.
    ude_unplug(port);
    error = "the newer driver took " + busid + " on port " + std::to_string(port) +
            " but did not list it within " + std::to_string(wait_ms / 1000) +
            " s (the box or the kernel let it go; the driver's log says which); unplugged it";
    return -1;
}

int detach_ude(int port, std::string& error) {
    std::vector<CliDevice> attached;
    if (list_attached_ude(attached, error) != 0) return -1;
    bool known = false;
    for (const CliDevice& d : attached) known = known || d.port == port;
    if (!known) {
        error = "the newer driver holds no device on port " + std::to_string(port);
        return -1;
    }
    DriverReason why;
    if (detach_device(AttachDriver::Ude, port, why) != 0) {
        error = ude_failure_text(why, "the detach of port " + std::to_string(port));
        return -1;
    }
    return 0;
}

std::string vbus_open_failure_text(int why) {
    switch (why) {
        case devio::kErrNotFound:
            return "the older driver is not installed";
        case devio::kErrVersion:
            return devio::version_mismatch_text(devio::refused_peer_version());
        case devio::kErrDenied:
            return "the older driver refuses this user (add it to the group talverinoksum)";
        default:
            return std::string("cannot open the older driver (") + std::strerror(why) + ")";
    }
}

std::string vbus_attempt_text(const AttachFailure& why, const std::string& host,
                              const std::string& busid) {
    const std::string what = busid + " from " + host;
    switch (why.step) {
        case AttachStep::None:
            return "";
        case AttachStep::Connect:
            return "no USB/IP service answers at " + host + ":" + kService;
        case AttachStep::DeviceList:
            return "the box at " + host + " did not answer the device list request";
        case AttachStep::NotListed:
            return "the box at " + host + " does not list " + busid;
        case AttachStep::ImportClosed:
            return plugin_refusal_text(ECONNRESET, host, busid);
        case AttachStep::ImportRefused:
            return plugin_refusal_text(ENODEV, host, busid);
        case AttachStep::ImportOtherBusid:
            return "the box at " + host + " answered the import of " + busid +
                   " with another device";
        case AttachStep::ImportBadReply:
            return "the box at " + host + " answered the import of " + busid +
                   " with something this program does not understand";
        case AttachStep::DriverOpen:
            return vbus_open_failure_text(why.error);
        case AttachStep::NoFreePort:
            if (why.error == ENOSPC) {
                return "no free port for " + what +
                       ": every port of the older driver is in use (detach a device)";
            }
            return "the older driver did not report its ports";
        case AttachStep::PluginRefused:
            if (why.error == EBUSY || why.error == EINVAL) {
                return plugin_refusal_text(why.error, host, busid);
            }
            if (why.error == devio::kErrGone) {
                return "the older driver went away while attaching " + what;
            }
            if (why.error == devio::kErrTimedOut) {
                return "the older driver did not answer the plug-in of " + what + " in time";
            }
            return "the older driver refused to attach " + what + " (" + std::strerror(why.error) +
                   ")";
    }
    return "";
}

int list_attached_vhci(std::vector<CliDevice>& out, std::string& error) {
    out.clear();
    char path[256] = {};
    if (usbip_vbus_dev_node_name(path, sizeof path) == nullptr) {
        error = vbus_open_failure_text(devio::kErrNotFound);
        return -1;
    }
    int why = 0;
    devio::Device driver = devio::Device::open(path, why);
    if (!driver.valid()) {
        error = vbus_open_failure_text(why);
        return -1;
    }
    std::uint8_t status[VBUS_PORT_STATUS_SIZE] = {};
    std::size_t returned = 0;
    if (!driver.control(IOCTL_USBVBUS_GET_PORTS_STATUS, {}, status, returned) ||
        returned != sizeof status) {
        error = "the older driver did not report its ports";
        return -1;
    }
    for (int port = 1; port < static_cast<int>(sizeof status); ++port) {
        if (status[port] == 0) continue;
        // What the driver kept of the plug-in, so that any process lists the device.
        vbus_port_info info;
        if (vbus_get_port_info(driver, port, info) != 0 ||
            info.port != static_cast<std::uint32_t>(port)) {
            out.push_back(CliDevice{port, "", 0, 0, 0, ""});
            continue;
        }
        out.push_back(CliDevice{port, field_text(info.busid), info.speed, info.vendor, info.product,
                                field_text(info.host)});
    }
    return 0;
}

namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(1000);

std::string where(const std::string& busid, const std::string& host) {
    return busid + " from " + host;
}

// Sleeps `ms` in poll-sized steps; false when `stop` answered true meanwhile.
bool pause_unless_stopped(int ms, const std::function<bool()>& stop) {
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        if (stop()) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return !stop();
}

bool box_lists(const std::string& host, const std::string& busid) {
    std::vector<CliDevice> exported;
    std::string ignored;
    if (list_box_devices(host, exported, ignored) != 0) return false;
    for (const CliDevice& d : exported) {
        if (d.busid == busid) return true;
    }
    return false;
}

CliDevice slot_device(const SlotState& slot, const std::string& host, const std::string& busid) {
    return CliDevice{
        slot.port, busid, slot.imported.speed, slot.imported.idVendor, slot.imported.idProduct,
        host};
}

// ": " and the cause of a failed attempt, or nothing when none is recorded.
std::string with_cause(const AttachFailure& why, const std::string& host,
                       const std::string& busid) {
    const std::string cause = vbus_attempt_text(why, host, busid);
    return cause.empty() ? "" : ": " + cause;
}

std::string vbus_failure_text(const DriverReason& why) {
    if (why.fault == DriverFault::NoFreeSlot) {
        return "all " + std::to_string(ATTACH_SLOT_COUNT) +
               " attach slots of the older driver are taken (detach a device first)";
    }
    return "the older driver is not installed (its device node is missing)";
}

}  // namespace

CliHoldEnd attach_vhci_until(const std::string& host, const std::string& busid, int wait_ms,
                             bool keep, const std::function<bool()>& stop,
                             const CliHoldEvents& events, std::string& error) {
    DriverReason why;
    const int index = book_vbus_slot(host, kService, busid, why);
    if (index < 0) {
        error = vbus_failure_text(why);
        return CliHoldEnd::NotAttached;
    }
    const auto release = [index] {
        DriverReason ignored;
        detach_device(AttachDriver::Vbus, index, ignored);
    };
    // Attached once the slot holds a port; without keep, failed once its first attempt
    // has failed.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    SlotState slot = slot_state(index);
    for (; slot.port < 0; slot = slot_state(index)) {
        const bool stopped = stop();
        const bool failed_once = slot.failures > 0 || Clock::now() >= deadline;
        if (stopped || (!keep && failed_once)) {
            release();
            if (stopped) {
                error = "interrupted before " + where(busid, host) + " was attached";
                return CliHoldEnd::InterruptedLost;
            }
            error = "could not attach " + where(busid, host) + " through the older driver" +
                    with_cause(slot.last_failure, host, busid);
            return CliHoldEnd::NotAttached;
        }
        if (keep && failed_once) break;
        std::this_thread::sleep_for(kPollInterval);
    }
    bool attached = slot.port >= 0;
    if (attached) {
        events.attached(slot_device(slot, host, busid));
    } else {
        events.not_yet("could not attach " + where(busid, host) + " yet" +
                       with_cause(slot.last_failure, host, busid) + "; trying again");
    }
    bool ever_attached = attached;
    CliBackoff backoff;
    Clock::time_point next_booking{};
    for (;;) {
        if (stop()) {
            release();
            if (attached) return CliHoldEnd::Detached;
            error = "interrupted while " + where(busid, host) + " was not attached";
            return CliHoldEnd::InterruptedLost;
        }
        slot = slot_state(index);
        const bool holds = slot.port >= 0;
        if (attached && !holds) {
            attached = false;
            events.lost("lost " + where(busid, host) + "; attaching it again");
        } else if (!attached && holds) {
            attached = true;
            backoff.reset();
            if (ever_attached) {
                events.attached_again(slot_device(slot, host, busid));
            } else {
                events.attached(slot_device(slot, host, busid));
            }
            ever_attached = true;
        } else if (!attached && !slot.active) {
            // The worker has given up after its failure limit.
            if (!keep) {
                error = "gave up on " + where(busid, host) + " after " +
                        std::to_string(ATTACH_FAILURE_LIMIT + 1) + " failed attempts" +
                        with_cause(slot.last_failure, host, busid);
                return CliHoldEnd::GaveUp;
            }
            if (Clock::now() >= next_booking) {
                if (!box_lists(host, busid) ||
                    book_vbus_slot(host, kService, busid, why) != index) {
                    next_booking = Clock::now() + std::chrono::milliseconds(backoff.next());
                }
            }
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

namespace {

// The driver's listing of the device it holds on `port`: 1 listed (`out` filled), 0 not
// listed, -1 the driver could not be asked.
int ude_lists(int port, CliDevice& out) {
    std::vector<CliDevice> attached;
    std::string ignored;
    if (list_attached_ude(attached, ignored) != 0) return -1;
    for (const CliDevice& d : attached) {
        if (d.port != port) continue;
        out = d;
        return 1;
    }
    return 0;
}

}  // namespace

CliHoldEnd keep_ude_until(const std::string& host, const std::string& busid, int wait_ms,
                          const std::function<bool()>& stop, const CliHoldEvents& events,
                          std::string& error) {
    CliDevice device;
    bool attached = attach_ude(host, busid, wait_ms, device, error) == 0;
    if (attached) {
        events.attached(device);
    } else {
        events.not_yet(error + "; trying again");
    }
    bool ever_attached = attached;
    CliBackoff backoff;
    int wait_before_try = attached ? 0 : backoff.next();
    for (;;) {
        if (attached) {
            if (!pause_unless_stopped(static_cast<int>(kWatchInterval.count()), stop)) break;
            CliDevice now;
            const int listed = ude_lists(device.port, now);
            if (listed == 1) {
                device = now;
                continue;
            }
            attached = false;
            events.lost("lost " + where(busid, host) +
                        (listed < 0 ? " (the newer driver is gone)" : "") +
                        "; attaching it again when the box lists it");
            wait_before_try = 0;
            continue;
        }
        if (!pause_unless_stopped(wait_before_try, stop)) break;
        std::string why;
        if (box_lists(host, busid) && attach_ude(host, busid, wait_ms, device, why) == 0) {
            attached = true;
            backoff.reset();
            if (ever_attached) {
                events.attached_again(device);
            } else {
                events.attached(device);
            }
            ever_attached = true;
        } else {
            wait_before_try = backoff.next();
        }
    }
    if (!attached) {
        error = "interrupted while " + where(busid, host) + " was not attached";
        return CliHoldEnd::InterruptedLost;
    }
    std::string ignored;
    detach_ude(device.port, ignored);
    return CliHoldEnd::Detached;
}
