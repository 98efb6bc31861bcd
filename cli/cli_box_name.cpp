/*
 * Works out which box a typed name means. read_box_name sorts the text into address, MAC or other
 * name, and boxes_named compares the result with the boxes discovery has found. find_named_box
 * runs that comparison twice: inside discovery, to end it early, and on the final list, to pick
 * the box or say why none can be picked. usbip_host_of goes that way only for a name that is no
 * address and that the resolver gave no address for.
 */
#include "cli/cli_box_name.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "mgmt/device_table.h"
#include "platform/net/tcp.h"
#include "platform/text.h"

namespace net = platform::net;

namespace {

using Clock = std::chrono::steady_clock;

// Gives 0 to 15, or -1 for any other character. mac_digits rejects on the negative value, so
// parse_mac can combine two results without testing them again.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The hex digits of `text` when its separators sit where `separator` every `group`
// digits puts them (group 0: none at all).
std::optional<std::string> mac_digits(const std::string& text, char separator, std::size_t group) {
    std::string digits;
    // Digits since the last separator.
    std::size_t run = 0;
    for (char c : text) {
        if (c == separator && group != 0) {
            // A separator counts only after a full group, so a leading or doubled one (run 0)
            // fails, as does "2:00:..." (run 1 where 2 is needed).
            if (run != group) return std::nullopt;
            run = 0;
            continue;
        }
        if (hex_digit(c) < 0) return std::nullopt;
        digits += c;
        ++run;
    }
    // The last group has no separator after it to check it; this refuses a short one and a
    // trailing separator.
    if (group != 0 && run != group) return std::nullopt;
    return digits;
}

// Gives each address once, in the resolver's order. A failed lookup leaves its code in `code` and
// gives an empty list; an address that cannot be written as a number is passed over.
std::vector<std::string> resolved_addresses(const std::string& host, int& code) {
    std::vector<net::StreamAddress> found;
    std::vector<std::string> texts;
    code = net::resolve_stream(host, "3240", found);
    if (code != 0) return texts;
    for (const net::StreamAddress& a : found) {
        std::string address, service;
        if (net::numeric_name(a, address, service) != 0) continue;
        if (std::find(texts.begin(), texts.end(), address) == texts.end()) texts.push_back(address);
    }
    return texts;
}

// "10.0.0.5 (MAC 02:00:00:00:00:01); 10.0.0.6 (MAC ...)" for the boxes at `indexes`.
std::string boxes_text(const std::vector<DeviceRecord>& boxes,
                       const std::vector<std::size_t>& indexes) {
    std::string text;
    for (std::size_t i : indexes) {
        if (!text.empty()) text += "; ";
        text += boxes[i].ip_text + " (MAC " + mac_text(boxes[i].mac) + ")";
    }
    return text;
}

}  // namespace

// Tries one style after the other, so a text that mixes separators fits none. mac_digits checks
// only the grouping, hence the length test: "02:00" passes the first style with 4 digits and is
// refused here. For "0200.5e10.0001" the digits are "02005e100001", and byte 2 is '5' and 'e', 5 *
// 16 + 14 = 94. `out` is written only on success.
bool parse_mac(const std::string& text, std::array<std::uint8_t, MAC_SIZE>& out) {
    std::optional<std::string> digits = mac_digits(text, ':', 2);
    if (!digits) digits = mac_digits(text, '-', 2);
    if (!digits) digits = mac_digits(text, '.', 4);
    if (!digits) digits = mac_digits(text, '\0', 0);
    if (!digits || digits->size() != 2 * MAC_SIZE) return false;
    for (std::size_t i = 0; i < MAC_SIZE; ++i) {
        out[i] = static_cast<std::uint8_t>(hex_digit((*digits)[2 * i]) * 16 +
                                           hex_digit((*digits)[2 * i + 1]));
    }
    return true;
}

BoxName read_box_name(const std::string& text, bool resolve) {
    BoxName name;
    name.text = text;
    net::Ipv4 ip{};
    name.is_ip = parse_ipv4(text, ip);
    name.is_mac = !name.is_ip && parse_mac(text, name.mac);
    // boxes_named compares addresses as texts, so the address is written back from its four
    // numbers rather than kept as typed.
    if (name.is_ip) name.addresses.push_back(ipv4_text(ip));
    if (!name.is_ip && !name.is_mac && resolve)
        name.addresses = resolved_addresses(text, name.resolver_code);
    return name;
}

std::vector<std::size_t> boxes_named(const std::vector<DeviceRecord>& boxes, const BoxName& name,
                                     bool& exact) {
    std::vector<std::size_t> by_address, by_alias;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const DeviceRecord& box = boxes[i];
        const bool address = std::find(name.addresses.begin(), name.addresses.end(), box.ip_text) !=
                             name.addresses.end();
        if (address || (name.is_mac && box.mac == name.mac)) {
            by_address.push_back(i);
        } else if (!box.alias.empty() && platform::text::from_ansi(box.alias) == name.text) {
            by_alias.push_back(i);
        }
    }
    exact = !by_address.empty();
    return exact ? by_address : by_alias;
}

int find_named_box(const CliAdapter& adapter, const BoxName& name, int wait_ms, DeviceRecord& out,
                   platform::Error& error) {
    std::optional<Clock::time_point> alias_seen;
    const DiscoverySettled settled = [&](const std::vector<DeviceRecord>& boxes) {
        bool exact = false;
        const bool any = !boxes_named(boxes, name, exact).empty();
        if (exact) return true;
        // Set once, so later answers do not prolong the wait: an alias first seen at 400 ms ends
        // discovery at the first check from 700 ms on, unless wait_ms runs out sooner.
        if (any && !alias_seen) alias_seen = Clock::now();
        return alias_seen && Clock::now() - *alias_seen >= std::chrono::milliseconds(kAliasGraceMs);
    };
    std::vector<DeviceRecord> boxes;
    if (discover_boxes(adapter, wait_ms, boxes, error, settled) != 0) return -1;
    bool exact = false;
    const std::vector<std::size_t> named = boxes_named(boxes, name, exact);
    // A host name with several addresses can match several boxes; the one that answered first is
    // taken. An alias must match exactly one.
    if (named.size() == 1 || (exact && !named.empty())) {
        out = boxes[named.front()];
        return 0;
    }
    if (named.empty()) {
        error = {platform::ErrorStep::NoSuchBox};
        error.detail = adapter.name + " (" + ipv4_text(adapter.ip) + ")";
        error.number = wait_ms;
    } else {
        error = {platform::ErrorStep::AliasShared};
        error.detail = boxes_text(boxes, named);
    }
    // Comes after the branches because both assign `error` anew, which would clear it.
    error.host = name.text;
    return -1;
}

int usbip_host_of(const std::string& adapter_wanted, const std::string& text, int wait_ms,
                  std::string& host, platform::Error& error) {
    const BoxName name = read_box_name(text, true);
    if (name.is_ip || !name.addresses.empty()) {
        host = text;
        return 0;
    }
    // A name the resolver does not know is a box's alias, if a box answers to it.
    const auto unresolved = [&](const std::string& detail) {
        error = {platform::ErrorStep::Resolve};
        error.code = name.resolver_code;
        error.host = text;
        error.detail = detail;
        return -1;
    };
    CliAdapter adapter;
    if (choose_adapter(adapter_wanted, adapter, error) != 0)
        return name.is_mac ? -1 : unresolved("");
    DeviceRecord box;
    if (find_named_box(adapter, name, wait_ms, box, error) != 0) {
        // Only an alias that nobody answered to becomes a Resolve error; a shared alias or a
        // socket failure is passed on as it is.
        if (error.step != platform::ErrorStep::NoSuchBox || name.is_mac) return -1;
        // The text is put together before unresolved runs, which matters because unresolved
        // replaces the `error` that the detail is read from.
        return unresolved("no box of that alias answered on " + error.detail + " within " +
                          std::to_string(wait_ms / 1000) + " s");
    }
    host = box.ip_text;
    return 0;
}
