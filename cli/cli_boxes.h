// The management protocol from the command line: the adapter the boxes are on, the
// boxes that answer discovery, and one request to a box under its password, sealed with
// that password's key (the process's key buffer stays the window's).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mgmt/box_commands.h"
#include "mgmt/device_table.h"
#include "mgmt/mgmt_packet.h"
#include "platform/error.h"
#include "platform/net/udp.h"

struct CliAdapter {
    std::string name;         // interface name
    std::string description;  // as the window lists it
    platform::net::Ipv4 ip{};
    int number = 0;  // its number in the window's adapter list
};

// The adapters the window would list (up, not loopback, with an IPv4 address; the
// first address of each), in the system's order.
std::vector<CliAdapter> usable_adapters();

// The adapter `wanted` names (interface name, IPv4 text or list number), or the first
// usable one when `wanted` is empty. 0, or -1 with `error` set.
int choose_adapter(const std::string& wanted, CliAdapter& out, platform::Error& error);

// Whether discovery may end before its time, given the boxes that answered so far.
using DiscoverySettled = std::function<bool(const std::vector<DeviceRecord>&)>;

// Broadcasts discovery from the adapter's port 60000 once a second and collects the
// boxes that answer within `wait_ms`, one per MAC, in the order they first answered;
// with `settled`, only until it answers true (asked after each reply and every 50 ms).
// 0, or -1 with `error` set when the adapter's socket cannot be had.
int discover_boxes(const CliAdapter& adapter, int wait_ms, std::vector<DeviceRecord>& out,
                   platform::Error& error, const DiscoverySettled& settled = {});

// Addresses `request` (built by a box_commands builder) to `box`, seals it under
// `password` (ANSI bytes) and waits at most `wait_ms` for the box's answer to it. `reply`,
// when given, receives the opened answer. A password change passes the new password as
// `new_password`. How it ended: carried out (a settings query: the settings are in the
// reply; a password change: answer PasswordChanged when the echo opened under the new
// password), BoxRefused, ReplyUnreadable, NoReply, Send or Socket.
platform::Error ask_box(const CliAdapter& adapter, const DeviceRecord& box, std::uint8_t* request,
                        const std::string& password, int wait_ms, MgmtPacket* reply = nullptr,
                        const std::string* new_password = nullptr);

// The settings of `box` under `password` (ANSI bytes): success with `out` filled, or why not.
platform::Error query_box_config(const CliAdapter& adapter, const DeviceRecord& box,
                                 const std::string& password, int wait_ms, ConfigRecord& out);

// Whether `text` is an IPv4 address in dotted form ("%u.%u.%u.%u", each 0 to 255).
bool parse_ipv4(const std::string& text, platform::net::Ipv4& out);
