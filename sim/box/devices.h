// The USB devices a simulated box exports, their 312-byte device records and the
// faults its USB/IP server can be told to show.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boxsim {

inline constexpr size_t kDeviceRecordSize = 312;
inline constexpr size_t kInterfaceRecordSize = 4;
inline constexpr int kMaxUsbDevices = 16;

struct UsbInterface {
    uint8_t cls, subclass, protocol;
};

struct UsbDevice {
    std::string path;
    std::string busid;
    uint32_t busnum;
    uint32_t devnum;
    uint32_t speed;
    uint16_t id_vendor, id_product, bcd_device;
    uint8_t dev_class, dev_subclass, dev_protocol;
    std::vector<UsbInterface> interfaces;
};

// Device i (0-based) of a box, in bus-id order "1-1", "1-2", ...
UsbDevice default_device(int index);
std::vector<UsbDevice> default_devices(int count);

// Big-endian record; num_interfaces overrides the announced interface count.
std::array<uint8_t, kDeviceRecordSize> encode_device(const UsbDevice& dev, uint8_t num_interfaces);
std::array<uint8_t, kInterfaceRecordSize> encode_interface(const UsbInterface& intf);

struct UsbipFault {
    enum class Kind {
        none,
        close_after,   // a = N
        no_interface,  // a = K
        bad_version,
        status,  // a = S
        silent,
        count,       // a = C
        interfaces,  // a = K, b = N
        speed,       // a = K, b = S
    };
    Kind kind = Kind::none;
    uint32_t a = 0;
    uint32_t b = 0;
};

std::optional<UsbipFault> parse_usbip_fault(std::string_view text);

}  // namespace boxsim
