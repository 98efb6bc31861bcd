/*
 * Builds the made-up USB devices of a box from an index alone, packs them into fixed-size wire
 * records and parses the text form of a server fault. default_devices asks default_device for each
 * index, which fills in the common fields through base_device and then the identity; the encoders
 * turn the result into bytes. Fault parsing stands apart from the devices. The functions share no
 * state, so equal input gives equal output.
 */
#include "sim/box/devices.h"

#include <charconv>
#include <cstring>

#include "sim/box/wire_bytes.h"

namespace boxsim {
namespace {

constexpr uint32_t kFullSpeed = 2;
constexpr uint32_t kHighSpeed = 3;

// Index 0 gives busid "1-1" and devnum 2, index 1 gives "1-2" and 3. Value initialisation leaves
// the class triple at zero, which in USB means that the interfaces carry the class.
UsbDevice base_device(int index) {
    UsbDevice d{};
    d.busid = "1-" + std::to_string(index + 1);
    d.path = "/sys/devices/pci0000:00/0000:00:1d.0/usb1/" + d.busid;
    d.busnum = 1;
    d.devnum = static_cast<uint32_t>(index + 2);
    return d;
}

void copy_text(uint8_t* dst, size_t size, const std::string& text) {
    // Always leaves a terminating NUL in the field.
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    // Bytes after the text are not written, so dst must already be zeroed, as the record in
    // encode_device is.
    std::memcpy(dst, text.data(), n);
}

bool parse_u32(std::string_view s, uint32_t& out) {
    if (s.empty()) return false;
    // from_chars takes no sign or leading space for unsigned types and reports overflow in ec; the
    // pointer check turns away trailing text such as "12x".
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size();
}

// Splits "a:b" style arguments into exactly `want` unsigned numbers.
bool parse_numbers(std::string_view s, size_t want, uint32_t* out) {
    for (size_t i = 0; i < want; ++i) {
        size_t colon = s.find(':');
        bool last = i + 1 == want;
        // A colon must follow each number but the last. With want 2, "3:7" passes, "3" fails in
        // the first round and "3:7:9" in the second.
        if (last != (colon == std::string_view::npos)) return false;
        if (!parse_u32(s.substr(0, colon), out[i])) return false;
        if (!last) s.remove_prefix(colon + 1);
    }
    return true;
}

}  // namespace

UsbDevice default_device(int index) {
    UsbDevice d = base_device(index);
    switch (index) {
        case 0:  // HID mouse
            d.speed = kFullSpeed;
            d.id_vendor = 0x046d, d.id_product = 0xc077, d.bcd_device = 0x7200;
            d.interfaces = {{0x03, 0x01, 0x02}};
            break;
        case 1:  // mass storage
            d.speed = kHighSpeed;
            d.id_vendor = 0x0781, d.id_product = 0x5567, d.bcd_device = 0x0126;
            d.interfaces = {{0x08, 0x06, 0x50}};
            break;
        case 2:  // camera with an interface association
            d.speed = kHighSpeed;
            d.id_vendor = 0x046d, d.id_product = 0x0825, d.bcd_device = 0x0012;
            d.dev_class = 0xef, d.dev_subclass = 0x02, d.dev_protocol = 0x01;
            d.interfaces = {{0x0e, 0x01, 0x00}, {0x0e, 0x02, 0x00}};
            break;
        // Index 3 gives f0f0:0001, index 4 gives 8086:0001 and index 5 gives f0f0:0002, so vendor
        // and product together stay distinct.
        default: {
            // Alternate ids the name database does not know with ones it does.
            uint16_t serial = static_cast<uint16_t>((index - 3) / 2 + 1);
            bool unnamed = (index - 3) % 2 == 0;
            d.speed = unnamed ? kFullSpeed : kHighSpeed;
            d.id_vendor = unnamed ? 0xf0f0 : 0x8086;
            d.id_product = serial;
            d.bcd_device = 0x0100;
            d.interfaces = {{0xff, 0x00, 0x00}};
            break;
        }
    }
    return d;
}

std::vector<UsbDevice> default_devices(int count) {
    std::vector<UsbDevice> out;
    for (int i = 0; i < count && i < kMaxUsbDevices; ++i) out.push_back(default_device(i));
    return out;
}

// The fields add up to 312 bytes: 256 + 32 of text, three 4-byte numbers, three 2-byte ids and six
// single bytes.
std::array<uint8_t, kDeviceRecordSize> encode_device(const UsbDevice& dev, uint8_t num_interfaces) {
    std::array<uint8_t, kDeviceRecordSize> r{};
    copy_text(r.data(), 256, dev.path);
    copy_text(r.data() + 256, 32, dev.busid);
    put_be32(r.data() + 288, dev.busnum);
    put_be32(r.data() + 292, dev.devnum);
    put_be32(r.data() + 296, dev.speed);
    put_be16(r.data() + 300, dev.id_vendor);
    put_be16(r.data() + 302, dev.id_product);
    put_be16(r.data() + 304, dev.bcd_device);
    r[306] = dev.dev_class;
    r[307] = dev.dev_subclass;
    r[308] = dev.dev_protocol;
    r[309] = 1;  // bConfigurationValue
    r[310] = 1;  // bNumConfigurations
    r[311] = num_interfaces;
    return r;
}

std::array<uint8_t, kInterfaceRecordSize> encode_interface(const UsbInterface& intf) {
    return {intf.cls, intf.subclass, intf.protocol, 0};
}

std::optional<UsbipFault> parse_usbip_fault(std::string_view text) {
    using K = UsbipFault::Kind;
    UsbipFault f;
    if (text == "none") return f;
    if (text == "bad-version") return UsbipFault{K::bad_version, 0, 0};
    if (text == "silent") return UsbipFault{K::silent, 0, 0};
    struct Form {
        std::string_view prefix;
        K kind;
        size_t numbers;
    };
    static constexpr Form forms[] = {
        {"close-after:", K::close_after, 1}, {"no-interface:", K::no_interface, 1},
        {"status:", K::status, 1},           {"count:", K::count, 1},
        {"interfaces:", K::interfaces, 2},   {"speed:", K::speed, 2},
    };
    for (const Form& form : forms) {
        if (text.substr(0, form.prefix.size()) != form.prefix) continue;
        uint32_t n[2] = {0, 0};
        if (!parse_numbers(text.substr(form.prefix.size()), form.numbers, n)) return std::nullopt;
        // Status 0 means success in USB/IP, so it would be no fault.
        if (form.kind == K::status && n[0] == 0) return std::nullopt;
        // The interface count is a single byte in the device record.
        if (form.kind == K::interfaces && n[1] > 255) return std::nullopt;
        return UsbipFault{form.kind, n[0], n[1]};
    }
    return std::nullopt;
}

}  // namespace boxsim
