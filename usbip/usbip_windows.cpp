#include "usbip/usbip_windows.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/byte_order.h"

namespace devio = platform::devio;

namespace {

bool equal_ignoring_case(const std::string& a, const char* b) {
    std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// One control request without an overlapped record; true when the driver accepted it.
bool send_request(devio::Device& driver, std::uint32_t code, std::span<const std::uint8_t> in,
                  std::span<std::uint8_t> out, std::size_t& returned) {
    returned = 0;
    if (!driver.valid()) return false;
    return driver.control(code, in, out, returned);
}

}  // namespace

vbus_plugin_record vbus_make_plugin_record(const usbip_usb_device& device, std::uint8_t int0_class,
                                           std::uint8_t int0_subclass, std::uint8_t int0_protocol,
                                           int port) {
    vbus_plugin_record r{};
    r.devid = (device.busnum << 16) | device.devnum;
    r.vendor = device.idVendor;
    r.product = device.idProduct;
    r.version = device.bcdDevice;
    r.speed = static_cast<std::uint8_t>(device.speed);
    r.inum = device.bNumInterfaces;
    r.int0_class = int0_class;
    r.int0_subclass = int0_subclass;
    r.int0_protocol = int0_protocol;
    r.port = static_cast<std::uint8_t>(port);
    return r;
}

void vbus_encode_plugin(const vbus_plugin_record& r, std::uint8_t (&out)[VBUS_PLUGIN_RECORD_SIZE]) {
    platform::store_le32(out + offsetof(vbus_plugin_record, devid), r.devid);
    platform::store_le16(out + offsetof(vbus_plugin_record, vendor), r.vendor);
    platform::store_le16(out + offsetof(vbus_plugin_record, product), r.product);
    platform::store_le16(out + offsetof(vbus_plugin_record, version), r.version);
    out[offsetof(vbus_plugin_record, speed)] = r.speed;
    out[offsetof(vbus_plugin_record, inum)] = r.inum;
    out[offsetof(vbus_plugin_record, int0_class)] = r.int0_class;
    out[offsetof(vbus_plugin_record, int0_subclass)] = r.int0_subclass;
    out[offsetof(vbus_plugin_record, int0_protocol)] = r.int0_protocol;
    out[offsetof(vbus_plugin_record, port)] = r.port;
}

void vbus_encode_unplug(const vbus_unplug_record& r, std::uint8_t (&out)[VBUS_UNPLUG_RECORD_SIZE]) {
    platform::store_le32(out, r.port);
}

char* usbip_vbus_dev_node_name(char* buffer, std::size_t size) {
    std::vector<devio::InterfaceInfo> interfaces;
    if (devio::list_interfaces(USBVBUS_CLASS_GUID, interfaces) < 0) {
        usbip_err("SetupDiGetClassDevs failed: %ld\n\n", static_cast<long>(errno));
        return nullptr;
    }
    const devio::InterfaceInfo* found = nullptr;
    for (const auto& info : interfaces) {
        if (equal_ignoring_case(info.hardware_id, USBVBUS_HARDWARE_ID)) {
            found = &info;
            break;
        }
    }
    if (found == nullptr) {
        usbip_err("usbvbus interface is not registered\n\n");
        return nullptr;
    }
    if (found->path.empty()) {
        usbip_err("Error in SetupDiGetDeviceInterfaceDetail\n\n");
        return nullptr;
    }
    if (buffer == nullptr || size == 0) return nullptr;
    std::size_t copied = std::min(found->path.size(), size - 1);
    std::memcpy(buffer, found->path.data(), copied);
    buffer[copied] = '\0';
    // A cut path would name another device, or none.
    if (found->path.size() >= size) return nullptr;
    return buffer;
}

devio::Device open_vbus_driver() {
    char path[256] = {};
    if (usbip_vbus_dev_node_name(path, sizeof path) == nullptr) return {};
    int error = 0;
    return devio::Device::open(path, error);
}

int vbus_get_free_port(devio::Device& driver) {
    std::uint8_t status[VBUS_PORT_STATUS_SIZE] = {};
    std::size_t returned = 0;
    if (!send_request(driver, IOCTL_USBVBUS_GET_PORTS_STATUS, {}, status, returned)) return -1;
    if (returned != sizeof status) return -1;
    for (int port = VBUS_FIRST_PORT; port <= VBUS_LAST_PORT; ++port) {
        if (status[port] == 0) return port;
    }
    return -1;
}

int vbus_plugin(devio::Device& driver, const usbip_usb_device& device, std::uint8_t int0_class,
                std::uint8_t int0_subclass, std::uint8_t int0_protocol, int port) {
    std::uint8_t record[VBUS_PLUGIN_RECORD_SIZE];
    vbus_encode_plugin(
        vbus_make_plugin_record(device, int0_class, int0_subclass, int0_protocol, port), record);
    std::size_t returned = 0;
    return send_request(driver, IOCTL_USBVBUS_PLUGIN_HARDWARE, record, {}, returned) ? 0 : -1;
}

int vbus_unplug(devio::Device& driver, int port) {
    std::uint8_t record[VBUS_UNPLUG_RECORD_SIZE];
    vbus_encode_unplug({static_cast<std::uint32_t>(port)}, record);
    std::size_t returned = 0;
    return send_request(driver, IOCTL_USBVBUS_UNPLUG_HARDWARE, record, {}, returned) ? 0 : -1;
}
