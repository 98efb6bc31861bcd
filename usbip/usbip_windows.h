// The older virtual bus driver (usbvbus): finding and opening its device, its port
// status, plug-in and unplug requests with their records.
//
// Every failure is a return value plus, when the error log switch is on, an error line
// of the diagnostic log (usbip_network.h); nothing is shown to the user.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/devio/devio.h"
#include "usbip/usbip_network.h"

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

// The plug-in record for an imported device (host order) and its first interface.
vbus_plugin_record vbus_make_plugin_record(const usbip_usb_device& device, std::uint8_t int0_class,
                                           std::uint8_t int0_subclass, std::uint8_t int0_protocol,
                                           int port);
void vbus_encode_plugin(const vbus_plugin_record& record,
                        std::uint8_t (&out)[VBUS_PLUGIN_RECORD_SIZE]);
void vbus_encode_unplug(const vbus_unplug_record& record,
                        std::uint8_t (&out)[VBUS_UNPLUG_RECORD_SIZE]);

// Fills `buffer` (of `size` bytes) with the device path of the first present device of
// the driver's class whose hardware id matches, and returns `buffer`; returns nullptr
// when the driver is not found or its path (with its NUL) does not fit in `size`.
char* usbip_vbus_dev_node_name(char* buffer, std::size_t size);

// An open handle on the driver, or an invalid Device when it is absent or refuses.
platform::devio::Device open_vbus_driver();

// The lowest free port, 1 to 127, or -1 (request failed, short status, all in use).
int vbus_get_free_port(platform::devio::Device& driver);

// Plugs the device (host order) into `port`. 0 or -1.
int vbus_plugin(platform::devio::Device& driver, const usbip_usb_device& device,
                std::uint8_t int0_class, std::uint8_t int0_subclass, std::uint8_t int0_protocol,
                int port);

// Unplugs the device on `port`. 0 or -1.
int vbus_unplug(platform::devio::Device& driver, int port);
