/*
 * Turns setting text into the state of a simulated box and prints that state back. set_box_key
 * picks the parser for a key; the number, address and flag parsers take the whole string or refuse
 * it, skipping no blanks. make_default_box supplies the state that such settings then change. The
 * functions keep no state of their own: what lasts is in the Box passed in.
 */
#include "sim/box/box.h"

#include <charconv>

namespace boxsim {
namespace {

// The type of out sets the range: 256 for a uint8_t is an error, not a wrapped 0. With "12x" the
// call fails although out already holds 12, so callers that must keep the old value parse into a
// local.
template <typename T>
bool parse_number(std::string_view s, T& out, int base = 10) {
    if (s.empty()) return false;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc() && ptr == s.data() + s.size();
}

bool parse_flag(std::string_view s, bool& out) {
    if (s == "1") return out = true, true;
    if (s == "0") return out = false, true;
    return false;
}

bool parse_version(std::string_view s, uint8_t& major, uint8_t& minor) {
    size_t dot = s.find('.');
    if (dot == std::string_view::npos) return false;
    return parse_number(s.substr(0, dot), major) && parse_number(s.substr(dot + 1), minor);
}

bool parse_device_count(std::string_view s, int& out) {
    int n = 0;
    if (!parse_number(s, n) || n < 0 || n > kMaxUsbDevices) return false;
    out = n;
    return true;
}

// none | KIND | KIND:P | KIND:once | KIND:P:once, KIND being corrupt or drop
bool parse_echo_fault(std::string_view s, EchoFault& out) {
    EchoFault f;
    if (s == "none") return out = f, true;
    size_t colon = s.find(':');
    std::string_view kind = s.substr(0, colon);
    if (kind == "corrupt")
        f.kind = EchoFault::Kind::corrupt;
    else if (kind == "drop")
        f.kind = EchoFault::Kind::drop;
    else
        return false;
    std::string_view rest =
        colon == std::string_view::npos ? std::string_view{} : s.substr(colon + 1);
    // Refuses "drop:", which the loop below would skip and so accept as a plain "drop".
    if (colon != std::string_view::npos && rest.empty()) return false;
    // A page is taken only before once, and neither twice: "drop:7:once" is accepted,
    // "drop:once:7" and "drop:7:8" are not.
    while (!rest.empty()) {
        size_t next = rest.find(':');
        std::string_view part = rest.substr(0, next);
        if (part == "once" && !f.once) {
            f.once = true;
        } else if (f.every_page && !f.once && parse_number(part, f.page)) {
            f.every_page = false;
        } else {
            return false;
        }
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
        // A trailing colon, as in "drop:7:", would otherwise end the loop as success.
        if (rest.empty()) return false;
    }
    out = f;
    return true;
}

}  // namespace

Ipv4 plan_address(int index) {
    return {10, 77, static_cast<uint8_t>(1 + index / 250), static_cast<uint8_t>(1 + index % 250)};
}

Box make_default_box(int index, const Ipv4& address) {
    Box b;
    b.index = index;
    b.address = address;
    // Index plus one, split over two bytes, ends both mac and device_id: index 299 gives 300,
    // bytes 01 2c.
    uint8_t hi = static_cast<uint8_t>((index + 1) >> 8);
    uint8_t lo = static_cast<uint8_t>(index + 1);
    b.mac = {0x02, 0x00, 0x00, 0x00, hi, lo};
    b.device_id = {0x10, 0x20, 0x30, 0x40, hi, lo};
    b.settings.alias = "BOX-" + std::to_string(index);
    b.settings.ip = address;
    return b;
}

// Needs exactly three dots: "10.77.1" fails in the third round, where a dot must still follow. out
// is written only after all four parts fit.
bool parse_ipv4(std::string_view text, Ipv4& out) {
    Ipv4 ip{};
    for (size_t i = 0; i < 4; ++i) {
        size_t dot = text.find('.');
        bool last = i == 3;
        if (last != (dot == std::string_view::npos)) return false;
        std::string_view part = text.substr(0, dot);
        if (part.size() > 3 || !parse_number(part, ip[i])) return false;
        if (!last) text.remove_prefix(dot + 1);
    }
    out = ip;
    return true;
}

// The length of six pairs and five colons keeps the indexes below in bounds; pair i starts at 3 *
// i, right after its colon.
bool parse_mac(std::string_view text, Mac& out) {
    if (text.size() != 17) return false;
    Mac mac{};
    for (size_t i = 0; i < 6; ++i) {
        if (i > 0 && text[3 * i - 1] != ':') return false;
        if (!parse_number(text.substr(3 * i, 2), mac[i], 16)) return false;
    }
    out = mac;
    return true;
}

std::string format_ipv4(const Ipv4& ip) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

bool parse_reply_mode(std::string_view text, ReplyMode& out) {
    if (text == "unicast") return out = ReplyMode::unicast, true;
    if (text == "broadcast") return out = ReplyMode::broadcast, true;
    return false;
}

std::string set_box_key(Box& box, std::string_view key, std::string_view value) {
    bool ok = true;
    if (key == "alias") {
        box.settings.alias = std::string(value);
    } else if (key == "password") {
        box.password = std::string(value);
    } else if (key == "mac") {
        ok = parse_mac(value, box.mac);
    } else if (key == "device-id") {
        ok = parse_mac(value, box.device_id);
    } else if (key == "version") {
        ok = parse_version(value, box.version_major, box.version_minor);
    } else if (key == "silent") {
        ok = parse_flag(value, box.silent);
    } else if (key == "refuse") {
        ok = parse_flag(value, box.refuse);
    } else if (key == "reply") {
        ok = parse_reply_mode(value, box.reply);
    } else if (key == "usb-devices") {
        ok = parse_device_count(value, box.usb_devices);
    } else if (key == "usbip-fault") {
        auto fault = parse_usbip_fault(value);
        // A refused value leaves the previous fault in force.
        if (fault) box.usbip_fault = *fault;
        ok = fault.has_value();
    } else if (key == "echo-fault") {
        ok = parse_echo_fault(value, box.echo_fault);
    } else {
        return "unknown key " + std::string(key);
    }
    return ok ? std::string() : "bad value for " + std::string(key);
}

std::string describe_box(const Box& box) {
    const BoxSettings& s = box.settings;
    // dhcp is a uint8_t, so to_string is needed to print it as a number and not as a character.
    return "alias=" + s.alias + " dhcp=" + std::to_string(s.dhcp) + " ip=" + format_ipv4(s.ip) +
           " mask=" + format_ipv4(s.mask) + " gateway=" + format_ipv4(s.gateway) +
           " port=" + std::to_string(s.port) + " password=" + box.password +
           " requests=" + std::to_string(box.requests_opened);
}

}  // namespace boxsim
