// The older host controller driver's contract, shared by the tool and the daemon: its
// interface class, hardware id, control codes and the byte layouts of its records
// (little-endian, fields in the order given).
#pragma once

#include <cstddef>
#include <cstdint>

// The driver's device interface class and the hardware id its device is found by
// (compared without regard to case).
inline constexpr const char* USBVBUS_CLASS_GUID = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";
inline constexpr const char* USBVBUS_HARDWARE_ID = "root\\usbipenum";

// Control codes: device type 0x2A, buffered, read access; function in bits 2 to 13.
inline constexpr std::uint32_t IOCTL_USBVBUS_PLUGIN_HARDWARE = 0x2A4000;
inline constexpr std::uint32_t IOCTL_USBVBUS_UNPLUG_HARDWARE = 0x2A4004;
inline constexpr std::uint32_t IOCTL_USBVBUS_GET_PORTS_STATUS = 0x2A400C;

// Port status: byte i describes port i, 0 free. Port 0 is never handed out.
inline constexpr std::size_t VBUS_PORT_STATUS_SIZE = 128;
inline constexpr int VBUS_FIRST_PORT = 1;
inline constexpr int VBUS_LAST_PORT = 127;

// What a plug-in tells the driver about the device, in host order. The wire form is
// 16 bytes, little-endian, fields in this order (vbus_encode_plugin).
struct vbus_plugin_record {
    std::uint32_t devid;  // busnum << 16 | devnum
    std::uint16_t vendor;
    std::uint16_t product;
    std::uint16_t version;  // bcdDevice
    std::uint8_t speed;
    std::uint8_t inum;  // interface count
    std::uint8_t int0_class;
    std::uint8_t int0_subclass;
    std::uint8_t int0_protocol;
    std::uint8_t port;
};
static_assert(sizeof(vbus_plugin_record) == 16);
static_assert(offsetof(vbus_plugin_record, vendor) == 4);
static_assert(offsetof(vbus_plugin_record, version) == 8);
static_assert(offsetof(vbus_plugin_record, speed) == 10);
static_assert(offsetof(vbus_plugin_record, int0_class) == 12);
static_assert(offsetof(vbus_plugin_record, port) == 15);
inline constexpr std::size_t VBUS_PLUGIN_RECORD_SIZE = 16;

// The unplug record: the port as a little-endian 32-bit value.
struct vbus_unplug_record {
    std::uint32_t port;
};
static_assert(sizeof(vbus_unplug_record) == 4);
inline constexpr std::size_t VBUS_UNPLUG_RECORD_SIZE = 4;

// ---- what a port holds, for any program ---------------------------------------------
// Two private requests of the driver beside the codes above (device type 0x2A, functions
// 0x902 and 0x903), little-endian records beginning with their size: the program that
// plugged a port in describes it with what the plug-in record does not carry (the bus id
// and the box), and any program reads back what a port holds.
inline constexpr std::uint32_t IOCTL_USBVBUS_DESCRIBE_PORT = 0x2A6408;
inline constexpr std::uint32_t IOCTL_USBVBUS_PORT_INFO = 0x2A640C;
inline constexpr std::size_t VBUS_DESCRIBE_SIZE = 296;  // size, port, busid[32], host[256]
inline constexpr std::size_t VBUS_PORT_INFO_SIZE = 308;
inline constexpr std::size_t VBUS_INFO_BUSID_SIZE = 32;
inline constexpr std::size_t VBUS_INFO_HOST_SIZE = 256;  // a DNS name has at most 253
