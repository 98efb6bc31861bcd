// A USB device of this machine as the kernel shows it in sysfs, and its USB/IP device
// record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kernelbox {

inline constexpr size_t kDeviceRecordSize = 312;
inline constexpr size_t kInterfaceRecordSize = 4;

struct InterfaceClass {
    uint8_t cls = 0, subclass = 0, protocol = 0;
};

struct KernelDevice {
    std::string busid;
    std::string path;  // the device's folder under /sys/devices
    uint32_t busnum = 0, devnum = 0, speed = 0;
    uint16_t id_vendor = 0, id_product = 0, bcd_device = 0;
    uint8_t dev_class = 0, dev_subclass = 0, dev_protocol = 0;
    uint8_t configuration_value = 0, num_configurations = 0;
    std::vector<InterfaceClass> interfaces;
};

// Reads the device BUSID from <sysfs>/bus/usb/devices/BUSID. The interfaces come from
// the interface folders of the active configuration, or from the configuration
// descriptor when there are none (a device held by usbip-host may show none).
std::optional<KernelDevice> read_kernel_device(const std::string& sysfs, const std::string& busid,
                                               std::string& error);

// The interfaces (alternate setting 0) of the configuration whose value is `config`, or of
// the first one when `config` is 0, from the raw bytes of the sysfs descriptors file
// (the device descriptor, then every configuration with its subordinate descriptors).
std::vector<InterfaceClass> interfaces_from_descriptors(const std::vector<uint8_t>& raw,
                                                        uint8_t config);

// The USB/IP speed code of a sysfs speed text ("1.5", "12", "480", "5000", ...).
uint32_t usbip_speed(const std::string& sysfs_speed);

std::array<uint8_t, kDeviceRecordSize> encode_device(const KernelDevice& dev);
std::array<uint8_t, kInterfaceRecordSize> encode_interface(const InterfaceClass& intf);

}  // namespace kernelbox
