// The older driver's control codes and records, byte by byte (little-endian, packed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "contract/vbus_contract.h"

namespace drivers::vbus {

// The codes and sizes are read from the contract the tool is built with.
inline constexpr const char* kClassGuid = USBVBUS_CLASS_GUID;
inline constexpr const char* kHardwareId = USBVBUS_HARDWARE_ID;

inline constexpr std::uint32_t kPlugin = IOCTL_USBVBUS_PLUGIN_HARDWARE;
inline constexpr std::uint32_t kUnplug = IOCTL_USBVBUS_UNPLUG_HARDWARE;
inline constexpr std::uint32_t kPortStatus = IOCTL_USBVBUS_GET_PORTS_STATUS;

inline constexpr int kPorts = VBUS_LAST_PORT;  // 1..127; port 0 is never handed out
inline constexpr std::size_t kPortStatusSize = VBUS_PORT_STATUS_SIZE;
inline constexpr std::size_t kPluginSize = VBUS_PLUGIN_RECORD_SIZE;
inline constexpr std::size_t kUnplugSize = VBUS_UNPLUG_RECORD_SIZE;
static_assert(kPortStatusSize == kPorts + 1);

// Private requests beside the driver's own codes (device type 0x2A, functions 0x902 and
// 0x903), so that any program can list what a port holds, not only the one that
// plugged it in. Little-endian, fixed offsets, beginning with a u32 size word.
//
// Describe port (in: kDescribeSize bytes, no output): what the plug-in record does not
// carry, told by the handle that plugged the port in (EPERM from any other, ENODEV for
// a free port, EINVAL for a text without its NUL).
//    0 u32 size = 296
//    4 u32 port (1..127)
//    8 char busid[32], NUL-terminated
//   40 char host[256], NUL-terminated
//
// Port info (in: u32 port, out: kPortInfoSize bytes): what the port holds; port 0 and
// the rest zero when it is free.
//    0 u32 size = 308
//    4 u32 port
//    8 u32 devid, 12 u16 vendor, 14 u16 product, 16 u16 bcdDevice, 18 u8 speed,
//   19 u8 interfaces (as plugged in)
//   20 char busid[32], 52 char host[256] (as described; empty when not)
inline constexpr std::uint32_t kDescribePort = IOCTL_USBVBUS_DESCRIBE_PORT;
inline constexpr std::uint32_t kPortInfo = IOCTL_USBVBUS_PORT_INFO;
inline constexpr std::size_t kDescribeSize = VBUS_DESCRIBE_SIZE;
inline constexpr std::size_t kPortInfoIn = 4;
inline constexpr std::size_t kPortInfoSize = VBUS_PORT_INFO_SIZE;
inline constexpr std::size_t kBusidField = VBUS_INFO_BUSID_SIZE;
inline constexpr std::size_t kHostField = VBUS_INFO_HOST_SIZE;
static_assert(kDescribeSize == 8 + kBusidField + kHostField);
static_assert(kPortInfoSize == 20 + kBusidField + kHostField);

struct PluginRecord {
    std::uint32_t devid = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t bcd_device = 0;
    std::uint8_t speed = 0;
    std::uint8_t interfaces = 0;
    std::uint8_t interface_class = 0;
    std::uint8_t interface_subclass = 0;
    std::uint8_t interface_protocol = 0;
    std::uint8_t port = 0;
};

// 0, or EINVAL for a wrong size or a port outside 1..127.
int parse_plugin(std::span<const std::uint8_t> in, PluginRecord& out);
// 0 with the port (1..127), or EINVAL.
int parse_unplug(std::span<const std::uint8_t> in, int& port);

struct PortDescription {
    int port = 0;
    std::string busid;
    std::string host;
};
// 0, or EINVAL for a wrong size word, a port outside 1..127 or a text without its NUL.
int parse_describe(std::span<const std::uint8_t> in, PortDescription& out);
// The port info record of a port in use (`record` as plugged in) or, with port 0, of a
// free one.
void put_port_info(int port, const PluginRecord& record, const std::string& busid,
                   const std::string& host, std::span<std::uint8_t, kPortInfoSize> out);

}  // namespace drivers::vbus
