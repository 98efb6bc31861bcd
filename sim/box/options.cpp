/*
 * Turns the command line into SimOptions in two stages. parse_options walks the arguments and
 * parse_one checks each value, storing box defaults and overrides in RawOptions; build_boxes then
 * creates the boxes once everything has been read, so the order of different switches does not
 * decide which default a box gets. Settings that concern no single box go straight into the
 * result. The first bad argument stops the work with its reason in error, leaving the result
 * partly filled.
 */
#include "sim/box/options.h"

#include <charconv>
#include <string_view>

namespace boxsim {
namespace {

struct BoxOverride {
    int index;
    std::string key;
    std::string value;
};

struct RawOptions {
    // -1 can stand for "not given" because parse_one refuses negative counts.
    int boxes = -1;  // not given: one box per --ips address, else 3
    std::vector<Ipv4> ips;
    // Tells an empty password given on purpose from no switch at all, which keeps the password
    // make_default_box chose.
    bool have_password = false;
    std::string password;
    std::vector<BoxOverride> overrides;
    ReplyMode reply = ReplyMode::unicast;
    int usb_devices = 3;
    UsbipFault fault;
};

// Takes a leading minus, so callers check the range themselves; trailing text, an empty string or
// an overflow fails.
bool parse_int(std::string_view s, int& out) {
    if (s.empty()) return false;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size();
}

bool parse_ip_list(std::string_view s, std::vector<Ipv4>& out) {
    // A repeated --ips replaces the earlier list instead of adding to it.
    out.clear();
    while (true) {
        size_t comma = s.find(',');
        Ipv4 ip;
        if (!parse_ipv4(s.substr(0, comma), ip)) return false;
        out.push_back(ip);
        if (comma == std::string_view::npos) return true;
        s.remove_prefix(comma + 1);
    }
}

// "I:KEY=VALUE"
bool parse_override(std::string_view s, BoxOverride& out) {
    size_t colon = s.find(':');
    size_t eq = s.find('=');
    // Only the first colon and the first equals sign divide the text, so values may contain both:
    // "0:alias=a:b=c" gives index 0, key "alias" and value "a:b=c".
    if (colon == std::string_view::npos || eq == std::string_view::npos || eq < colon) return false;
    if (!parse_int(s.substr(0, colon), out.index) || out.index < 0) return false;
    out.key = std::string(s.substr(colon + 1, eq - colon - 1));
    out.value = std::string(s.substr(eq + 1));
    return true;
}

bool parse_one(std::string_view name, std::string_view value, RawOptions& raw, SimOptions& out,
               std::string& error) {
    bool ok = true;
    if (name == "--boxes") {
        ok = parse_int(value, raw.boxes) && raw.boxes >= 0 && raw.boxes <= 60000;
    } else if (name == "--ips") {
        ok = parse_ip_list(value, raw.ips);
    } else if (name == "--password") {
        raw.have_password = true;
        raw.password = std::string(value);
    } else if (name == "--box") {
        BoxOverride o;
        ok = parse_override(value, o);
        if (ok) raw.overrides.push_back(std::move(o));
    } else if (name == "--reply") {
        ok = parse_reply_mode(value, raw.reply);
    } else if (name == "--reboot-silence-ms") {
        ok = parse_int(value, out.reboot_silence_ms) && out.reboot_silence_ms >= 0;
    } else if (name == "--seal-key-hex" || name == "--seal-chain-hex") {
        auto block = parse_hex_block(value);
        ok = block.has_value();
        // The parenthesised choice yields a reference to one of the two blocks, so one assignment
        // serves both switches.
        if (ok) (name == "--seal-key-hex" ? out.seal_key : out.seal_chain) = *block;
    } else if (name == "--usb-devices") {
        ok = parse_int(value, raw.usb_devices) && raw.usb_devices >= 0 &&
             raw.usb_devices <= kMaxUsbDevices;
    } else if (name == "--usbip-fault") {
        auto fault = parse_usbip_fault(value);
        ok = fault.has_value();
        if (ok) raw.fault = *fault;
    } else {
        error = "unknown option " + std::string(name);
        return false;
    }
    if (!ok) error = "bad value for " + std::string(name) + ": " + std::string(value);
    return ok;
}

bool build_boxes(RawOptions& raw, SimOptions& out, std::string& error) {
    // A list of addresses without a count describes exactly those boxes, so that no box
    // falls back to a planned address the host may not have.
    if (raw.boxes < 0) raw.boxes = raw.ips.empty() ? 3 : static_cast<int>(raw.ips.size());
    out.boxes.clear();
    out.boxes.reserve(static_cast<size_t>(raw.boxes));
    for (int i = 0; i < raw.boxes; ++i) {
        size_t at = static_cast<size_t>(i);
        // Addresses beyond the box count are ignored, and boxes beyond the list get planned ones:
        // --boxes 3 with two addresses plans only box 2.
        Box box = make_default_box(i, at < raw.ips.size() ? raw.ips[at] : plan_address(i));
        if (raw.have_password) box.password = raw.password;
        box.reply = raw.reply;
        box.usb_devices = raw.usb_devices;
        box.usbip_fault = raw.fault;
        out.boxes.push_back(std::move(box));
    }
    // Applied last and in order, so --box acts on top of the general switches wherever it stands,
    // and a later --box on top of an earlier one.
    for (const BoxOverride& o : raw.overrides) {
        if (o.index >= raw.boxes) {
            error = "--box " + std::to_string(o.index) + ": no such box";
            return false;
        }
        std::string why = set_box_key(out.boxes[static_cast<size_t>(o.index)], o.key, o.value);
        if (!why.empty()) {
            error = "--box " + std::to_string(o.index) + ": " + why;
            return false;
        }
    }
    return true;
}

}  // namespace

bool parse_options(int argc, char** argv, const Block& default_key, const Block& default_chain,
                   SimOptions& out, std::string& error) {
    RawOptions raw;
    out.seal_key = default_key;
    out.seal_chain = default_chain;
    for (int i = 1; i < argc; ++i) {
        std::string_view name = argv[i];
        // The two switches without a value are matched first, or they would swallow the next
        // argument.
        if (name == "--no-usbip") {
            out.usbip = false;
            continue;
        }
        if (name == "--no-mgmt") {
            out.mgmt = false;
            continue;
        }
        // Both "--name value" and "--name=value" are taken.
        std::string_view value;
        size_t eq = name.find('=');
        // The split is at the first equals sign, so --box=0:alias=x yields the value "0:alias=x".
        if (name.substr(0, 2) == "--" && eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            error = "missing value for " + std::string(name);
            return false;
        }
        if (!parse_one(name, value, raw, out, error)) return false;
    }
    return build_boxes(raw, out, error);
}

}  // namespace boxsim
