// The state of one simulated box: identity, settings, password and USB/IP behaviour,
// and the KEY=VALUE settings shared by the command line and the control channel.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sim/box/devices.h"

namespace boxsim {

using Mac = std::array<uint8_t, 6>;
using Ipv4 = std::array<uint8_t, 4>;  // dotted order
using Clock = std::chrono::steady_clock;

enum class ReplyMode { unicast, broadcast };

inline constexpr size_t kPageSize = 256;
inline constexpr uint16_t kPageCount = 1408;
// A runaway writer cannot make the simulator's memory grow without end.
inline constexpr size_t kMaxPageWritesKept = 65536;
using Page = std::array<uint8_t, kPageSize>;

// How page echoes go wrong: none, every echo or only page `page`'s, either with its
// first byte inverted (still properly sealed) or never sent; always, or only the next
// time it applies (`once`), after which echoes are right again.
struct EchoFault {
    enum class Kind { none, corrupt, drop };
    Kind kind = Kind::none;
    bool every_page = true;
    uint16_t page = 0;
    bool once = false;

    bool applies_to(uint16_t p) const { return kind != Kind::none && (every_page || p == page); }
};

struct BoxSettings {
    std::string alias;
    uint8_t dhcp = 1;
    Ipv4 ip{};
    Ipv4 mask{255, 255, 0, 0};
    Ipv4 gateway{10, 77, 0, 254};
    uint16_t port = 3240;
};

struct Box {
    int index = 0;
    Ipv4 address{};  // where it answers; never changed by a settings write
    Mac mac{};
    Mac device_id{};
    uint8_t version_major = 0;
    uint8_t version_minor = 3;
    BoxSettings settings;
    std::string password;
    bool silent = false;
    bool refuse = false;
    ReplyMode reply = ReplyMode::unicast;
    int usb_devices = 3;
    UsbipFault usbip_fault;
    uint64_t requests_opened = 0;
    Clock::time_point silent_until{};
    std::set<std::string> imported_busids;
    std::map<uint16_t, Page> pages;     // the file area as written; unwritten pages are erased
    std::vector<uint16_t> page_writes;  // page numbers of the page writes, in arrival order
    EchoFault echo_fault;
};

// Test-network plan address of box i.
Ipv4 plan_address(int index);
Box make_default_box(int index, const Ipv4& address);

bool parse_ipv4(std::string_view text, Ipv4& out);
bool parse_mac(std::string_view text, Mac& out);
std::string format_ipv4(const Ipv4& ip);

// Applies one KEY=VALUE setting; returns an empty string or the reason it was refused.
std::string set_box_key(Box& box, std::string_view key, std::string_view value);
bool parse_reply_mode(std::string_view text, ReplyMode& out);

// "alias=.. dhcp=.. ip=.. mask=.. gateway=.. port=.. password=.. requests=.."
std::string describe_box(const Box& box);

}  // namespace boxsim
