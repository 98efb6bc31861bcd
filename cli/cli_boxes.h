// The management protocol from the command line: the adapter the boxes are on, the
// boxes that answer discovery, and one request to a box under its password, sealed with
// that password's key (the process's key buffer stays the window's).
#pragma once

#include <string>
#include <vector>

#include "mgmt/box_commands.h"
#include "mgmt/device_table.h"
#include "mgmt/mgmt_packet.h"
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
int choose_adapter(const std::string& wanted, CliAdapter& out, std::string& error);

// Broadcasts discovery from the adapter's port 60000 once a second and collects the
// boxes that answer within `wait_ms`, one per MAC, in the order they first answered.
// 0, or -1 with `error` set when the adapter's socket cannot be had.
int discover_boxes(const CliAdapter& adapter, int wait_ms, std::vector<DeviceRecord>& out,
                   std::string& error);

// The index of the box `key` names: its IP text, its MAC ("02:00:..", any case) or its
// alias (UTF-8); -1 when none does.
int find_box(const std::vector<DeviceRecord>& boxes, const std::string& key);

// How a request to a box ended.
enum class BoxReply {
    Done,             // carried out (a settings query: the settings are in the reply)
    Refused,          // the box refused, as with a wrong password
    PasswordChanged,  // the password page's echo opened under the new password
    Unopenable,       // a reply sealed under another password
    NoAnswer,
    SendFailed,
};

// Addresses `request` (built by a box_commands builder) to `box`, seals it under
// `password` (ANSI bytes) and waits at most `wait_ms` for the box's answer to it. `reply`,
// when given, receives the opened answer. A password change passes the new password as
// `new_password`.
BoxReply ask_box(const CliAdapter& adapter, const DeviceRecord& box, std::uint8_t* request,
                 const std::string& password, int wait_ms, MgmtPacket* reply = nullptr,
                 const std::string* new_password = nullptr);

// The settings of `box` under `password` (ANSI bytes): Done with `out` filled, or why not.
BoxReply query_box_config(const CliAdapter& adapter, const DeviceRecord& box,
                          const std::string& password, int wait_ms, ConfigRecord& out);

// Whether `text` is an IPv4 address in dotted form ("%u.%u.%u.%u", each 0 to 255).
bool parse_ipv4(const std::string& text, platform::net::Ipv4& out);
