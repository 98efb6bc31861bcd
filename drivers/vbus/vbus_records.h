// The older driver's control codes and records, byte by byte (little-endian, packed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace drivers::vbus {

inline constexpr char kClassGuid[] = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";
inline constexpr char kHardwareId[] = "root\\usbipenum";

inline constexpr std::uint32_t kPlugin = 0x2A4000;
inline constexpr std::uint32_t kUnplug = 0x2A4004;
inline constexpr std::uint32_t kPortStatus = 0x2A400C;

inline constexpr int kPorts = 127;  // 1..127; port 0 is never handed out
inline constexpr std::size_t kPortStatusSize = 128;
inline constexpr std::size_t kPluginSize = 16;
inline constexpr std::size_t kUnplugSize = 4;
static_assert(kPortStatusSize == kPorts + 1);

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

}  // namespace drivers::vbus
