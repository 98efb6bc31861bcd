// UDP datagram sockets for the management protocol.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform::net {

using Ipv4 = std::array<std::uint8_t, 4>;  // dotted order

// A move-only UDP/IPv4 socket. Bound to an adapter's unicast address it behaves as
// sockets do on the systems the boxes' tools were written for: it receives the
// datagrams sent to that address and port AND the broadcasts (limited or directed)
// that arrive for that port on that adapter. Bound to 0.0.0.0 it receives everything
// for the port.
//
// The port is this program's alone. Its sockets share it with each other (an adapter's
// socket and its broadcast twin, one adapter's and the next's) through SO_REUSEPORT,
// which the system grants only among sockets of one user, and never SO_REUSEADDR, so a
// socket of another user can bind no overlapping address beside them and receive the
// boxes' replies. The first bind of a port in the process is made only where nobody
// holds the port already, so a second copy of the program run by the same user is
// refused (port_taken()) instead of splitting the replies with the first.
class UdpSocket {
  public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // A new unbound socket; invalid() when the system refuses one.
    static UdpSocket open();

    bool valid() const { return fd_ >= 0; }
    void close();

    // 0, or -1 when the address cannot be bound or, for an adapter's address (one that
    // platform::adapters lists), when the socket cannot take that adapter's broadcasts
    // because its wildcard twin cannot be bound. Either way the socket stays usable for
    // what it could bind.
    int bind(Ipv4 address, std::uint16_t port);
    // 0 or -1.
    int set_broadcast(bool on);
    // Bytes sent, or -1.
    long send_to(const void* data, std::size_t size, Ipv4 address, std::uint16_t port);
    // Waits at most timeout_us for a datagram: 1 ready, 0 timed out, -1 error.
    int wait_readable(long timeout_us);
    // Receives one datagram (truncated to `size`): its length, or -1. Non-blocking:
    // returns -1 when nothing is waiting.
    long recv_from(void* data, std::size_t size);
    // Whether the last bind was refused because another program (another user's, or
    // another copy of this one) holds the port on that address.
    bool port_taken() const { return port_taken_; }
    // Whether the last bind took an adapter's address but could not take that adapter's
    // broadcasts: the socket sends, and hears only what is addressed to it.
    bool deaf_to_broadcasts() const { return deaf_to_broadcasts_; }
    // The locally bound address and port (for tests and diagnostics); false if unbound.
    bool local_address(Ipv4& address, std::uint16_t& port) const;

  private:
    int fd_ = -1;        // the socket as bound
    int bcast_fd_ = -1;  // wildcard twin that takes the adapter's broadcasts
    int ifindex_ = 0;    // adapter of the bound address
    Ipv4 bcast_{};       // the adapter's directed broadcast address
    bool deaf_to_broadcasts_ = false;
    bool port_taken_ = false;
    std::uint16_t held_port_ = 0;  // counted in the process's ports while bound
};

}  // namespace platform::net
