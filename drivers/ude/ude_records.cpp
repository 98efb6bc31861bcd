/*
 * Turns the newer driver's fixed-layout byte records into structs and back. Parsing accepts a
 * record only when both its real length and its leading size word equal the expected size, then
 * copies the fields out; writing zeroes the whole record before filling it. Bad input comes back
 * as EINVAL.
 */
#include "drivers/ude/ude_records.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/byte_order.h"
#include "usbip/usbip_codec.h"

namespace drivers::ude {
namespace {

bool read_text(std::span<const std::uint8_t> field, std::string& out) {
    bool terminated = false;
    out = usbip::field_text(field, &terminated);
    return terminated;
}

void put_text(std::uint8_t* field, std::size_t size, const std::string& text) {
    // At most size - 1 bytes are copied and no NUL is written here: put_imported has zeroed the
    // record beforehand, and that supplies the terminator.
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

int parse_plugin(std::span<const std::uint8_t> in, PluginRequest& out) {
    // Length first: the short-circuit keeps load_le32 from reading past a span of under four
    // bytes.
    if (in.size() != kPluginSize || platform::load_le32(in.data()) != kPluginSize) return EINVAL;
    if (!read_text(in.subspan(kPluginBusid, kBusidField), out.busid) ||
        !read_text(in.subspan(kPluginService, kServiceField), out.service) ||
        !read_text(in.subspan(kPluginHost, kHostField), out.host))
        return EINVAL;
    if (out.busid.empty() || out.service.empty() || out.host.empty()) return EINVAL;
    return 0;
}

int parse_unplug(std::span<const std::uint8_t> in, std::int32_t& port) {
    if (in.size() != kUnplugSize || platform::load_le32(in.data()) != kUnplugSize) return EINVAL;
    port = static_cast<std::int32_t>(platform::load_le32(in.data() + 4));
    return 0;
}

void put_imported(const ImportedRecord& r, std::uint8_t* out) {
    std::memset(out, 0, kImportedSize);
    platform::store_le32(out, static_cast<std::uint32_t>(r.port));
    put_text(out + kImportedBusid, kBusidField, r.busid);
    put_text(out + kImportedService, kServiceField, r.service);
    put_text(out + kImportedHost, kImportedHostField, r.host);
    platform::store_le32(out + kImportedSpeed, r.speed);
    platform::store_le16(out + kImportedVendor, r.vendor);
    platform::store_le16(out + kImportedProduct, r.product);
}

}  // namespace drivers::ude
