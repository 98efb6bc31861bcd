// The PC's network adapters, as the adapter list of the management window needs them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::adapters {

using Ipv4 = std::array<std::uint8_t, 4>;  // dotted order: b[0] is the first number

enum class OperStatus { Up = 1, Down = 2, Unknown = 4 };

// Interface types, numbered as the system's interface type registry numbers them.
inline constexpr int kIfTypeOther = 1;
inline constexpr int kIfTypeEthernet = 6;
inline constexpr int kIfTypeSoftwareLoopback = 24;

struct Adapter {
    std::string name;         // system interface name, e.g. "eth0"
    std::string description;  // UTF-8, shown to the user
    OperStatus oper_status = OperStatus::Down;
    int if_type = kIfTypeOther;
    std::vector<Ipv4> ipv4;  // unicast IPv4 addresses, in the system's order
    // The directed broadcast address of each of them, in the same order; an address
    // without one here has none but the limited broadcast.
    std::vector<Ipv4> ipv4_broadcast;
    unsigned index = 0;     // the system's interface index; 0 when unknown
    bool has_ipv6 = false;  // informational; IPv6 addresses are never listed
};

// Fills `out` with every adapter in the system's order. Returns 0, or -1 when the
// enumeration itself fails (then `out` is empty).
int enumerate(std::vector<Adapter>& out);

// The adapter that holds `address` among its IPv4 addresses, from the same source as
// enumerate(): 0 with its interface index and that address's directed broadcast
// address (the address itself when it has none), or -1 when no adapter holds it.
int find_ipv4_owner(const Ipv4& address, unsigned& index, Ipv4& broadcast);

// Test seam: replaces the adapter source; an empty function restores the system's.
using Source = std::function<int(std::vector<Adapter>&)>;
void set_source(Source source);

}  // namespace platform::adapters
