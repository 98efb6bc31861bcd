/*
 * Converts between the little-endian byte records of the control requests and the driver's
 * structs. The parsers check the record's size before reading it and refuse ports outside 1 to
 * kPorts, which lets the driver index its table with the result directly. On EINVAL an output may
 * be partly filled and must not be used.
 */
#include "drivers/vbus/vbus_records.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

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
    // Compared while still unsigned: 0xFFFFFFFF is refused here instead of turning into -1 as an
    // int.
    if (value < 1 || value > static_cast<std::uint32_t>(kPorts)) return EINVAL;
    port = static_cast<int>(value);
    return 0;
}

namespace {

// The text of a field up to its NUL; false when the field holds none.
bool field_text(const std::uint8_t* field, std::size_t size, std::string& out) {
    // The search stops at the field's end, so text without a NUL cannot run into the next field.
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(field, 0, size));
    if (end == nullptr) return false;
    out.assign(reinterpret_cast<const char*>(field), static_cast<std::size_t>(end - field));
    return true;
}

void put_field(const std::string& text, std::uint8_t* field, std::size_t size) {
    std::memset(field, 0, size);
    // At most size - 1 bytes are copied, so the last stays NUL: "abcdef" in a 4-byte field becomes
    // "abc". size must be at least 1.
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

int parse_describe(std::span<const std::uint8_t> in, PortDescription& out) {
    // The record's first word must repeat its own size; it is loaded only once the real size is
    // known to match.
    if (in.size() != kDescribeSize || platform::load_le32(in.data()) != kDescribeSize)
        return EINVAL;
    const std::uint32_t port = platform::load_le32(in.data() + 4);
    if (port < 1 || port > static_cast<std::uint32_t>(kPorts)) return EINVAL;
    out.port = static_cast<int>(port);
    if (!field_text(in.data() + 8, kBusidField, out.busid)) return EINVAL;
    if (!field_text(in.data() + 8 + kBusidField, kHostField, out.host)) return EINVAL;
    return 0;
}

void put_port_info(int port, const PluginRecord& r, const std::string& busid,
                   const std::string& host, std::span<std::uint8_t, kPortInfoSize> out) {
    std::uint8_t* p = out.data();
    std::memset(p, 0, kPortInfoSize);
    // The size is written even for port 0, where everything after it stays zero.
    platform::store_le32(p, kPortInfoSize);
    if (port == 0) return;
    platform::store_le32(p + 4, static_cast<std::uint32_t>(port));
    platform::store_le32(p + 8, r.devid);
    platform::store_le16(p + 12, r.vendor);
    platform::store_le16(p + 14, r.product);
    platform::store_le16(p + 16, r.bcd_device);
    p[18] = r.speed;
    p[19] = r.interfaces;
    put_field(busid, p + 20, kBusidField);
    put_field(host, p + 20 + kBusidField, kHostField);
}

}  // namespace drivers::vbus
