// The checks a box's network settings pass before they are sent to it: the mask, the
// box's own address and its gateway must make a network that the box can live on. Shared
// by the window and the command line; no window code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "mgmt/mgmt_packet.h"

using Ipv4 = std::array<std::uint8_t, 4>;  // dotted order

// The settings field a refusal is about.
enum class SettingsField { Ip, Mask, Gateway };

enum class SettingsProblem {
    MaskNotContiguous,     // one bits not all before the zero bits
    MaskZero,              // 0.0.0.0
    MaskAllOnes,           // 255.255.255.255: a subnet of one address
    IpZero,                // 0.0.0.0
    IpBroadcast,           // 255.255.255.255
    IpLoopback,            // 127.0.0.0/8
    IpMulticast,           // 224.0.0.0/4
    IpNetworkAddress,      // the first address of its own subnet
    IpSubnetBroadcast,     // the last address of its own subnet
    GatewayOutsideSubnet,  // neither 0.0.0.0 (none) nor a host of the box's subnet
};

// Why the settings are refused: the field, the problem, and one sentence naming both,
// in English and in Chinese (UTF-8), for a message box or the command line.
struct SettingsRefusal {
    SettingsField field;
    SettingsProblem problem;
    const char* english;
    const char* chinese;
};

// The first refusal of these addresses, or nothing when they may be sent. With DHCP on
// the static fields are not used by the box, so nothing is checked.
std::optional<SettingsRefusal> address_refusal(bool dhcp, const Ipv4& ip, const Ipv4& mask,
                                               const Ipv4& gateway);
// The same for a whole settings record (its dhcp byte nonzero is on).
std::optional<SettingsRefusal> settings_refusal(const ConfigRecord& config);

// The field's name as the window labels it, without the colon.
const char* settings_field_english(SettingsField field);
const char* settings_field_chinese(SettingsField field);

// ---------------------------------------------------------------------------------------
// Whose settings are about to be written

// Whether two records hold the same settings as a person sees them: alias, DHCP on or
// off, address, mask and gateway (the service port is always written as 3240).
bool same_settings(const ConfigRecord& a, const ConfigRecord& b);

// One box as a person names it: "BOX-1 (192.168.1.11, MAC 02:00:00:00:00:01)"; the alias
// is UTF-8.
std::string box_name(const std::string& alias, const std::string& ip_text,
                     const std::array<std::uint8_t, MAC_SIZE>& mac);

// The settings about to be written, one per line, each labelled as the window labels it.
std::string settings_lines(const ConfigRecord& config, const std::string& alias, bool chinese);

// Where the settings fields were filled from, for the question asked before they are
// written to a box they did not come from.
struct SettingsOrigin {
    bool read = false;    // false: no box's settings were read in this run
    std::string box;      // box_name of the box they were read from
    bool edited = false;  // changed by the user since
};

// The question asked before writing `settings` (alias in UTF-8) to `target` (a box_name)
// when the fields did not come from it; to be answered Yes or No.
std::string settings_write_question(const std::string& target, const SettingsOrigin& origin,
                                    const std::string& settings, bool chinese);
