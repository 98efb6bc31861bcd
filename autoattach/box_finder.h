// Boxes found by the management discovery, for rules that name a box by MAC or alias
// (or any box). Discovery is broadcast from an ephemeral port of each usable adapter, so
// the user's window keeps UDP port 60000 to itself; the boxes that answer the sender are
// heard here. A box that answers by broadcast to port 60000 is heard only by whoever
// holds that port, so it is not found here: rules name such a box by host or address.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/udp.h"

namespace autoattach {

struct FoundBox {
    std::array<std::uint8_t, 6> mac{};
    std::string ip;     // dotted IPv4 text, as the latest reply gave it
    std::string alias;  // UTF-8, converted from the box's code page
    std::chrono::steady_clock::time_point seen{};
};

class BoxFinder {
  public:
    // Boxes are at most this many; a box not heard for kForgetAfter is dropped, so that
    // a box that moved is found at its new address and one that is gone stops being
    // listed.
    static constexpr std::size_t kMaxBoxes = 256;
    static constexpr std::chrono::seconds kForgetAfter{10};
    static constexpr std::chrono::seconds kAdapterRescan{10};

    // `adapter`: an interface name to keep to; empty for every usable adapter.
    explicit BoxFinder(std::string adapter = {}) : adapter_(std::move(adapter)) {}

    // Broadcasts one discovery request from each adapter's socket, opening sockets for
    // adapters that came up (looked for at most every kAdapterRescan).
    void send_discovery();
    // Takes the replies that arrive within `timeout_ms` (at least one wait of it).
    void receive(int timeout_ms);
    // The boxes heard lately, in the order first heard.
    const std::vector<FoundBox>& boxes() const { return boxes_; }
    // How many adapter sockets discovery runs on.
    std::size_t adapter_count() const { return sockets_.size(); }

  private:
    struct AdapterSocket {
        std::string name;
        platform::net::Ipv4 ip{};
        platform::net::UdpSocket socket;
    };
    void open_adapters();
    void take_reply(std::uint8_t* packet, long length);

    std::string adapter_;
    std::vector<AdapterSocket> sockets_;
    std::chrono::steady_clock::time_point scanned_{};
    std::vector<FoundBox> boxes_;
};

}  // namespace autoattach
