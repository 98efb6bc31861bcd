/*
 * Converts USB/IP records between their fixed byte layouts and host-order structs. The URB header
 * has one layout, written once as a pair of templates, and the caller picks big-endian or host
 * byte order; a decoded header then tells how many payload bytes follow it. Nothing here keeps
 * state or checks a buffer's length, so a raw pointer must already cover the whole record.
 */
#include "usbip/usbip_codec.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"

namespace usbip {

using platform::load_be16;
using platform::load_be32;
using platform::store_be16;
using platform::store_be32;

std::string field_text(std::span<const std::uint8_t> field, bool* terminated) {
    auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    if (terminated != nullptr) *terminated = end != field.end();
    // Without a NUL, `end` is the field's end and the full width is returned: 32 characters for a
    // busid field.
    return std::string(field.begin(), end);
}

void put_op_common(std::uint8_t* out, std::uint16_t code, std::uint32_t status) {
    store_be16(out, kUsbipVersion);
    store_be16(out + 2, code);
    store_be32(out + 4, status);
}

OpCommon parse_op_common(const std::uint8_t* in) {
    // Filled by position, so the member order of OpCommon must stay version, code, status.
    return OpCommon{load_be16(in), load_be16(in + 2), load_be32(in + 4)};
}

void put_import_request(std::uint8_t (&out)[kOpCommonSize + kBusidSize], const std::string& busid) {
    // Zeroing first supplies the padding and the final NUL: a 40-character busid has 31 characters
    // copied to bytes 8 to 38, and byte 39 stays 0.
    std::memset(out, 0, sizeof out);
    put_op_common(out, kOpReqImport, 0);
    std::memcpy(out + kOpCommonSize, busid.data(), std::min(busid.size(), kBusidSize - 1));
}

ImportedDevice parse_usb_device(const std::uint8_t (&r)[kUsbDeviceSize]) {
    ImportedDevice d;
    d.path = field_text({r, 256});
    d.busid = field_text({r + 256, kBusidSize});
    d.busnum = load_be32(r + 288);
    d.devnum = load_be32(r + 292);
    d.speed = load_be32(r + 296);
    d.vendor = load_be16(r + 300);
    d.product = load_be16(r + 302);
    d.bcd_device = load_be16(r + 304);
    d.device_class = r[306];
    d.device_subclass = r[307];
    d.device_protocol = r[308];
    d.configuration_value = r[309];
    d.num_configurations = r[310];
    d.num_interfaces = r[311];
    return d;
}

namespace {

// `store` alone decides the byte order. The words fill bytes 0 to 39; the setup bytes are copied
// unswapped to 40 to 47.
template <typename Store>
void encode_header(const UrbHeader& h, std::uint8_t* out, Store store) {
    store(out, h.command);
    store(out + 4, h.seqnum);
    store(out + 8, h.devid);
    store(out + 12, h.direction);
    store(out + 16, h.ep);
    for (std::size_t i = 0; i < 5; ++i) store(out + 20 + 4 * i, h.words[i]);
    std::memcpy(out + 40, h.setup, sizeof h.setup);
}

template <typename Load>
UrbHeader decode_header(const std::uint8_t* in, Load load) {
    UrbHeader h;
    h.command = load(in);
    h.seqnum = load(in + 4);
    h.devid = load(in + 8);
    h.direction = load(in + 12);
    h.ep = load(in + 16);
    for (std::size_t i = 0; i < 5; ++i) h.words[i] = load(in + 20 + 4 * i);
    std::memcpy(h.setup, in + 40, sizeof h.setup);
    return h;
}

std::size_t iso_bytes(const UrbHeader& h) {
    // has_iso() rules out 0 and the 0xFFFFFFFF marker, which must not be multiplied as a count.
    // Three packets give 48 bytes.
    return h.has_iso() ? std::size_t{h.packets()} * kIsoDescriptorSize : 0;
}

}  // namespace

void encode_header_be(const UrbHeader& h, std::uint8_t* out) {
    encode_header(h, out, [](std::uint8_t* p, std::uint32_t v) { store_be32(p, v); });
}
UrbHeader decode_header_be(const std::uint8_t* in) {
    return decode_header(in, [](const std::uint8_t* p) { return load_be32(p); });
}
void encode_header_host(const UrbHeader& h, std::uint8_t* out) {
    // memcpy keeps the native order and works at any alignment of `p`.
    encode_header(h, out, [](std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); });
}
UrbHeader decode_header_host(const std::uint8_t* in) {
    return decode_header(in, [](const std::uint8_t* p) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    });
}

void encode_iso_be(const IsoDescriptor& d, std::uint8_t* out) {
    store_be32(out, d.offset);
    store_be32(out + 4, d.length);
    store_be32(out + 8, d.actual_length);
    store_be32(out + 12, d.status);
}

IsoDescriptor decode_iso_be(const std::uint8_t* in) {
    return IsoDescriptor{load_be32(in), load_be32(in + 4), load_be32(in + 8), load_be32(in + 12)};
}

std::size_t request_payload(const UrbHeader& h) {
    if (h.command != kCmdSubmit) return 0;
    // An IN request only announces a length in words[1]; no data follows it. An OUT of 512 bytes
    // with 2 packets gives 512 + 32 = 544.
    std::size_t data = h.direction == kDirOut ? h.words[1] : 0;
    return data + iso_bytes(h);
}

std::size_t reply_payload(const UrbHeader& h, bool reply_to_in) {
    if (h.command != kRetSubmit) return 0;
    // A reply to an OUT may report a nonzero actual_length although no data follows, so it is not
    // counted.
    std::size_t data = reply_to_in ? h.actual_length() : 0;
    return data + iso_bytes(h);
}

}  // namespace usbip
