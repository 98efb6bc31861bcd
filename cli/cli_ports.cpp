#include "cli/cli_ports.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "attach/vhci.h"
#include "names/usb_ids.h"
#include "platform/net/tcp.h"
#include "usbip/usbip_network.h"
#include "usbip/usbip_windows.h"

namespace net = platform::net;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr const char* kService = "3240";

template <std::size_t N>
std::string field_text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

std::string hex4(std::uint16_t id) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(id));
    return text;
}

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

int ude_present(std::string& error) {
    std::string path;
    if (ude_dev_interface_path(path) == 0) return 0;
    error =
        "the newer driver is not installed (install it with the window's \"安装驱动\", or "
        "start its service: systemctl start talverinoksum-ude)";
    return -1;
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
    if (ude_present(error) != 0) return -1;
    std::uint8_t reply[UDE_LIST_BUFFER_SIZE];
    std::size_t length = 0;
    if (ude_list_imported(reply, length) < 0) {
        error = "the newer driver did not list its devices";
        return -1;
    }
    for (std::size_t at = UDE_LIST_HEADER_SIZE; at + UDE_IMPORTED_RECORD_SIZE <= length;
         at += UDE_IMPORTED_RECORD_SIZE) {
        ude_imported_record record;
        ude_decode_imported(reply + at, record);
        const std::string busid = field_text(record.busid);
        // Still importing: the window does not show these either.
        if (record.speed == 0 || busid.empty()) continue;
        out.push_back(CliDevice{record.port, busid, record.speed, record.vendor, record.product,
                                field_text(record.host)});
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
        case EHOSTDOWN:
            return "the box at " + host + " did not answer the driver's import of " + busid +
                   " in time";
        case ECONNREFUSED:
            return "no USB/IP service answers the driver at " + host + ":" + kService;
        case ECONNRESET:
            return "the box at " + host + " closed the connection during the import of " + busid;
        case EPROTO:
            return "the box at " + host + " answered the import of " + busid +
                   " with something the driver does not understand";
        case EHOSTUNREACH:
            return "the driver cannot resolve '" + host + "'";
        case platform::devio::kErrDenied:
            return "the newer driver refuses this user (add it to the group talverinoksum)";
        case platform::devio::kErrTimedOut:
            return "the newer driver did not answer the plug-in of " + what + " in time";
        case 0:
            return "the newer driver gave no answer to the plug-in of " + what;
        default:
            return "the newer driver refused " + what + ": " + std::strerror(code);
    }
}

int attach_ude(const std::string& host, const std::string& busid, int wait_ms, CliDevice& out,
               std::string& error) {
    if (ude_present(error) != 0) return -1;
    use_ude_driver = 1;
    std::int32_t port = -1;
    int code = 0;
    if (ude_plugin_port(host, kService, busid, port, code) < 0) {
        error = plugin_refusal_text(code, host, busid);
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
    use_ude_driver = 1;
    if (detach_port(port) != 0) {
        error = "the newer driver refused to detach port " + std::to_string(port);
        return -1;
    }
    return 0;
}

int list_attached_vhci(std::vector<CliDevice>& out, std::string& error) {
    out.clear();
    platform::devio::Device driver = open_vbus_driver();
    if (!driver.valid()) {
        error = "the older driver is not installed (or refuses this user)";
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
        if (status[port] != 0) out.push_back(CliDevice{port, "", 0, 0, 0, ""});
    }
    return 0;
}

int attach_vhci_until(const std::string& host, const std::string& busid, int wait_ms,
                      const std::function<bool()>& stop,
                      const std::function<void(const CliDevice&)>& on_attached,
                      std::string& error) {
    use_ude_driver = 0;
    if (attach_port(host, kService, busid) < 0) {
        error = "the older driver is not installed, or all its attach slots are taken";
        return -1;
    }
    int index = -1;
    for (int i = 0; i < ATTACH_SLOT_COUNT && index < 0; ++i) {
        const AttachSlot& s = attach_slots[i];
        if (field_text(s.host) == host && field_text(s.service) == kService &&
            field_text(s.busid) == busid)
            index = i;
    }
    if (index < 0) {
        error = "the attach slot was lost";
        return -1;
    }
    AttachSlot& slot = attach_slots[index];
    // Attached once the slot holds a port; failed once its first attempt has failed.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (slot.port.load() < 0) {
        const bool stopped = stop();
        if (stopped || slot.failure_count.load() > 0 || Clock::now() >= deadline) {
            detach_port(index);
            error = stopped ? "interrupted before the device was attached"
                            : "could not attach " + busid + " from " + host +
                                  " through the older driver";
            return -1;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    on_attached(CliDevice{slot.port.load(), busid, slot.imported.speed, slot.imported.idVendor,
                          slot.imported.idProduct, host});
    while (!stop()) std::this_thread::sleep_for(kPollInterval);
    detach_port(index);
    return 0;
}
