// The management protocol from the command line: the adapter the boxes are on, the
// boxes that answer discovery, and reading one box's settings under its password.
#pragma once

#include <string>
#include <vector>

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

enum class ConfigAnswer { Ok, Refused, Unopenable, NoAnswer, SendFailed };

// Sends the sealed settings query to `box` under `password` (UTF-8) and waits at most
// `wait_ms` for the box's answer: Ok with `out` filled, Refused (the box refused, as
// with a wrong password), Unopenable (a reply sealed under another password),
// NoAnswer or SendFailed.
ConfigAnswer query_box_config(const CliAdapter& adapter, const DeviceRecord& box,
                              const std::string& password, int wait_ms, ConfigRecord& out);

// "%02X:%02X:%02X:%02X:%02X:%02X" of a MAC, and "%d.%d" of a version (empty for
// 255/255), as the window shows them.
std::string mac_text(const std::array<std::uint8_t, MAC_SIZE>& mac);
std::string version_text(const DeviceRecord& box);
std::string ipv4_text(const std::array<std::uint8_t, 4>& ip);
