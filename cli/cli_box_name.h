// A box as a person names it on the command line: its IPv4 address, a host name the
// resolver knows, its alias, or its MAC address in any case and separator style. Names
// other than an address are looked up among the boxes that answer discovery.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli_boxes.h"
#include "platform/error.h"

struct BoxName {
    std::string text;
    bool is_ip = false;   // a dotted IPv4 address
    bool is_mac = false;  // six bytes in hex: "02:00:5e:10:00:01", "02-00-..", "0200.5e10.0001"
    std::array<std::uint8_t, MAC_SIZE> mac{};
    // What the resolver gave for a host name (numeric texts), and its code when it gave
    // nothing; only asked for a name that is neither an address nor a MAC.
    std::vector<std::string> addresses;
    int resolver_code = 0;
};

// Reads `text`; with `resolve`, a name that is neither an address nor a MAC is also
// given to the resolver.
BoxName read_box_name(const std::string& text, bool resolve);

// Six hex bytes, each pair separated by ':' or '-', in groups of four by '.', or not at
// all; any case.
bool parse_mac(const std::string& text, std::array<std::uint8_t, MAC_SIZE>& out);

// The boxes `name` names among `boxes`: by address (its own or a resolved one) or MAC
// (`exact` set), else by alias.
std::vector<std::size_t> boxes_named(const std::vector<DeviceRecord>& boxes, const BoxName& name,
                                     bool& exact);

// How long discovery goes on after a box answered to an alias, for another box of the
// same alias to answer the same broadcast.
inline constexpr int kAliasGraceMs = 300;

// Discovery on `adapter` until the box `name` names has answered (at most `wait_ms`):
// at once for an address or a MAC, kAliasGraceMs after the first answer for an alias.
// 0 with `out` that box; -1 with `error`: NoSuchBox, AliasShared (every box of the
// alias in `detail`), or the adapter's socket.
int find_named_box(const CliAdapter& adapter, const BoxName& name, int wait_ms, DeviceRecord& out,
                   platform::Error& error);

// The host a USB/IP command connects to for `text`: an IPv4 address or a name the
// resolver knows as it stands, else the address of the box that answers discovery on
// the adapter `adapter_wanted` (see choose_adapter) to it as its alias or MAC. 0, or -1
// with `error` (Resolve for a name nothing knows, NoSuchBox for a MAC, AliasShared).
int usbip_host_of(const std::string& adapter_wanted, const std::string& text, int wait_ms,
                  std::string& host, platform::Error& error);
