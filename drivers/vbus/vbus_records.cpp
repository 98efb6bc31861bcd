#include "drivers/vbus/vbus_records.h"

#include <cerrno>

#include "platform/byte_order.h"

namespace drivers::vbus {

int parse_plugin(std::span<const std::uint8_t> in, PluginRecord& r) {
    if (in.size() != kPluginSize) return EINVAL;
    const std::uint8_t* p = in.data();
    r.devid = platform::load_le32(p);
    r.vendor = platform::load_le16(p + 4);
    r.product = platform::load_le16(p + 6);
    r.bcd_device = platform::load_le16(p + 8);
    r.speed = p[10];
    r.interfaces = p[11];
    r.interface_class = p[12];
    r.interface_subclass = p[13];
    r.interface_protocol = p[14];
    r.port = p[15];
    return r.port >= 1 && r.port <= kPorts ? 0 : EINVAL;
}

int parse_unplug(std::span<const std::uint8_t> in, int& port) {
    if (in.size() != kUnplugSize) return EINVAL;
    std::uint32_t value = platform::load_le32(in.data());
    if (value < 1 || value > static_cast<std::uint32_t>(kPorts)) return EINVAL;
    port = static_cast<int>(value);
    return 0;
}

}  // namespace drivers::vbus
