/*
 * Builds USB/IP requests as byte vectors and exchanges them with a server over one blocking TCP
 * connection. A test connects, sends the bytes from op_request or urb_request, and reads either a
 * known number of bytes or the whole stream. Failures come back as false or nullopt, and both
 * readers give up when the server stays quiet for the guard time.
 */
#include "tests/sim/box/usbip_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace boxsim_test {
namespace {

constexpr int kGuardMs = 5000;

}  // namespace

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t be32(const uint8_t* p) {
    // Widening before the shift matters: a first byte of 0x80 or more would overflow a signed int.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

Bytes op_request(uint16_t code, const std::string& busid) {
    Bytes b = {0x01, 0x11, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), 0, 0, 0, 0};
    if (code == 0x8003) {
        Bytes field(32, 0);
        // Stopping at 31 characters leaves at least one zero byte to end the bus id.
        for (size_t i = 0; i < busid.size() && i < 31; ++i)
            field[i] = static_cast<uint8_t>(busid[i]);
        b.insert(b.end(), field.begin(), field.end());
    }
    return b;
}

static void put32(Bytes& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

Bytes urb_request(const UrbRequest& r) {
    Bytes b;
    // Ten words and the 8 setup bytes make the fixed 48-byte header.
    for (uint32_t v : {r.command, r.seqnum, 2u, r.direction, r.ep, 0u, r.length, 0u, r.packets, 0u})
        put32(b, v);
    b.insert(b.end(), r.setup, r.setup + 8);
    b.insert(b.end(), r.out_data.begin(), r.out_data.end());
    b.insert(b.end(), r.iso.begin(), r.iso.end());
    return b;
}

UsbipConnection::~UsbipConnection() {
    if (fd_ >= 0) close(fd_);
}

bool UsbipConnection::connect_to(const std::string& ip, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    return fd_ >= 0 && inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) == 1 &&
           connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool UsbipConnection::send_all(const Bytes& data) {
    // MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would kill
    // the test.
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

void UsbipConnection::shutdown_write() {
    shutdown(fd_, SHUT_WR);
}

std::optional<Bytes> UsbipConnection::read_exact(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
        pollfd p{fd_, POLLIN, 0};
        // The guard time limits each wait, not the whole read.
        if (poll(&p, 1, kGuardMs) <= 0) return std::nullopt;
        ssize_t r = recv(fd_, out.data() + got, n - got, 0);
        if (r <= 0) return std::nullopt;
        got += static_cast<size_t>(r);
    }
    return out;
}

std::optional<Bytes> UsbipConnection::read_to_end() {
    Bytes out;
    while (true) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, kGuardMs) <= 0) return std::nullopt;
        uint8_t buf[4096];
        ssize_t r = recv(fd_, buf, sizeof buf, 0);
        if (r < 0) return std::nullopt;
        // An empty result therefore means the peer closed without sending anything.
        if (r == 0) return out;
        out.insert(out.end(), buf, buf + r);
    }
}

}  // namespace boxsim_test
