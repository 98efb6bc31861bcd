#include "platform/net/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/adapters.h"

namespace platform::net {
namespace {

sockaddr_in make_sockaddr(Ipv4 address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr.s_addr, address.data(), 4);
    return sa;
}

bool is_wildcard(Ipv4 a) {
    return a == Ipv4{0, 0, 0, 0};
}

int set_int_option(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value);
}

int close_fd(int& fd) {
    int rc = 0;
    if (fd >= 0) rc = ::close(fd);
    fd = -1;
    return rc;
}

// The ports this process holds, with how many of its sockets hold each.
std::mutex held_ports_mutex;
std::map<std::uint16_t, int> held_ports;

// Counts one more socket of the process on `port`; false when it is the first, which
// must then find the port free of everybody else.
bool hold_port(std::uint16_t port) {
    std::lock_guard<std::mutex> guard(held_ports_mutex);
    return held_ports[port]++ > 0;
}

void let_go_port(std::uint16_t port) {
    std::lock_guard<std::mutex> guard(held_ports_mutex);
    auto it = held_ports.find(port);
    if (it != held_ports.end() && --it->second <= 0) held_ports.erase(it);
}

// Whether anybody holds `port` on an address overlapping `address`: a socket without any
// sharing option cannot bind beside them.
bool port_in_use(Ipv4 address, std::uint16_t port) {
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (probe < 0) return false;
    sockaddr_in sa = make_sockaddr(address, port);
    const bool taken =
        ::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
    ::close(probe);
    return taken;
}

// Binds `fd` to address and port, sharing the port among this user's sockets only.
int bind_shared(int fd, Ipv4 address, std::uint16_t port) {
    if (set_int_option(fd, SOL_SOCKET, SO_REUSEPORT, 1) != 0) return -1;
    sockaddr_in sa = make_sockaddr(address, port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

}  // namespace

UdpSocket::~UdpSocket() {
    close();
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      bcast_fd_(std::exchange(other.bcast_fd_, -1)),
      ifindex_(other.ifindex_),
      bcast_(other.bcast_),
      deaf_to_broadcasts_(std::exchange(other.deaf_to_broadcasts_, false)),
      port_taken_(std::exchange(other.port_taken_, false)),
      held_port_(std::exchange(other.held_port_, 0)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        bcast_fd_ = std::exchange(other.bcast_fd_, -1);
        ifindex_ = other.ifindex_;
        bcast_ = other.bcast_;
        deaf_to_broadcasts_ = std::exchange(other.deaf_to_broadcasts_, false);
        port_taken_ = std::exchange(other.port_taken_, false);
        held_port_ = std::exchange(other.held_port_, 0);
    }
    return *this;
}

// Hundreds of boxes answer one discovery broadcast within the same millisecond; the
// default receive buffer holds fewer than two hundred such datagrams. Best effort: the
// system caps the size for unprivileged programs.
constexpr int kReceiveBufferBytes = 1 << 20;

UdpSocket UdpSocket::open() {
    UdpSocket s;
    s.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s.fd_ >= 0) set_int_option(s.fd_, SOL_SOCKET, SO_RCVBUF, kReceiveBufferBytes);
    return s;
}

void UdpSocket::close() {
    close_fd(fd_);
    close_fd(bcast_fd_);
    ifindex_ = 0;
    deaf_to_broadcasts_ = false;
    port_taken_ = false;
    if (held_port_ != 0) let_go_port(std::exchange(held_port_, 0));
}

int UdpSocket::bind(Ipv4 address, std::uint16_t port) {
    if (fd_ < 0) return -1;
    deaf_to_broadcasts_ = false;
    port_taken_ = false;
    if (held_port_ != 0) return -1;  // bound already
    if (port != 0) {
        const bool process_holds_it = hold_port(port);
        held_port_ = port;
        if (!process_holds_it && port_in_use(address, port)) {
            port_taken_ = true;
            let_go_port(std::exchange(held_port_, 0));
            return -1;
        }
    }
    if (bind_shared(fd_, address, port) != 0) {
        port_taken_ = errno == EADDRINUSE;
        if (held_port_ != 0) let_go_port(std::exchange(held_port_, 0));
        return -1;
    }
    if (is_wildcard(address)) return 0;

    // A socket bound to a unicast address never sees broadcasts here; a wildcard twin
    // takes them, and recv_from keeps those that arrived on this adapter. Without the
    // twin the socket would look healthy and never hear a box: that is a failure.
    // An address that no adapter lists (another loopback address, say) has no
    // adapter's broadcasts to hear.
    unsigned index = 0;
    if (adapters::find_ipv4_owner(address, index, bcast_) != 0) return 0;
    ifindex_ = static_cast<int>(index);
    bcast_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (bcast_fd_ < 0) {
        deaf_to_broadcasts_ = true;
        return -1;
    }
    set_int_option(bcast_fd_, SOL_SOCKET, SO_RCVBUF, kReceiveBufferBytes);
    if (set_int_option(bcast_fd_, IPPROTO_IP, IP_PKTINFO, 1) != 0 ||
        bind_shared(bcast_fd_, Ipv4{0, 0, 0, 0}, port) != 0) {
        close_fd(bcast_fd_);
        deaf_to_broadcasts_ = true;
        return -1;
    }
    return 0;
}

int UdpSocket::set_broadcast(bool on) {
    if (fd_ < 0) return -1;
    return set_int_option(fd_, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0) == 0 ? 0 : -1;
}

long UdpSocket::send_to(const void* data, std::size_t size, Ipv4 address, std::uint16_t port) {
    if (fd_ < 0) return -1;
    sockaddr_in sa = make_sockaddr(address, port);
    ssize_t n =
        ::sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return n < 0 ? -1 : static_cast<long>(n);
}

int UdpSocket::wait_readable(long timeout_us) {
    if (fd_ < 0) return -1;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {bcast_fd_, POLLIN, 0}};
    nfds_t count = bcast_fd_ >= 0 ? 2 : 1;
    int timeout_ms = static_cast<int>((timeout_us + 999) / 1000);
    int rc = ::poll(fds, count, timeout_ms);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    return rc > 0 ? 1 : 0;
}

long UdpSocket::recv_from(void* data, std::size_t size) {
    if (fd_ < 0) return -1;
    ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (bcast_fd_ < 0) return -1;
    // Drain the twin, keeping the first broadcast that arrived on this adapter.
    for (;;) {
        iovec iov{data, size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        n = ::recvmsg(bcast_fd_, &msg, MSG_DONTWAIT);
        if (n < 0) return -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            Ipv4 dest;
            std::memcpy(dest.data(), &info.ipi_addr.s_addr, 4);
            bool broadcast = dest == Ipv4{255, 255, 255, 255} || dest == bcast_;
            // An adapter whose index is unknown (0) takes the broadcasts of every one.
            bool ours = ifindex_ == 0 || info.ipi_ifindex == ifindex_;
            if (ours && broadcast) return static_cast<long>(n);
        }
    }
}

bool UdpSocket::local_address(Ipv4& address, std::uint16_t& port) const {
    if (fd_ < 0) return false;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
    std::memcpy(address.data(), &sa.sin_addr.s_addr, 4);
    port = ntohs(sa.sin_port);
    return true;
}

}  // namespace platform::net
