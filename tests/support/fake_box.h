// A box played by the test itself over loopback: it takes the window's broadcasts on
// port 50000 and answers to port 60000 of 127.0.0.1, sealing with the tool's own cipher.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "mgmt/mgmt_packet.h"
#include "mgmt/packet_seal.h"

namespace talv_test {

// FakeBox compares no incoming request with these; discovery_reply copies them into the packet.
// The leading 0x02 of the default MAC sets the locally administered bit, which keeps it out of the
// vendors' ranges.
struct FakeBoxIdentity {
    std::array<std::uint8_t, 6> mac{0x02, 0, 0, 0, 0, 1};
    std::array<std::uint8_t, 6> device_id{0x10, 0x20, 0x30, 0x40, 0, 1};
};

// Works on one UDP socket without a thread, so requests wait in the kernel's queue until the test
// takes them. Each taking method discards what it does not want: next_request loses queued
// discoveries, take_discovery loses other requests.
class FakeBox {
  public:
    FakeBox() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(MGMT_DEVICE_PORT);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~FakeBox() { close(fd_); }
    FakeBox(const FakeBox&) = delete;
    FakeBox& operator=(const FakeBox&) = delete;

    bool bound() const { return bound_; }

    // The next request other than discovery, within timeout_ms.
    std::optional<MgmtPacket> next_request(int timeout_ms) {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout starts anew after each skipped datagram, so it bounds one wait and not
            // the whole call.
            if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
            MgmtPacket packet{};
            ssize_t n = recv(fd_, packet.data(), packet.size(), 0);
            if (n == static_cast<ssize_t>(MGMT_PACKET_SIZE) &&
                packet_command(packet.data()) != CMD_DISCOVER) {
                return packet;
            }
        }
    }

    // A discovery request that has already arrived, if any (does not wait).
    std::optional<MgmtPacket> take_discovery() {
        MgmtPacket packet{};
        for (;;) {
            ssize_t n = recv(fd_, packet.data(), packet.size(), MSG_DONTWAIT);
            if (n < 0) return std::nullopt;
            if (n == static_cast<ssize_t>(MGMT_PACKET_SIZE) &&
                packet_command(packet.data()) == CMD_DISCOVER) {
                return packet;
            }
        }
    }

    // Call it before a step whose request matters, so that an older queued one is not taken for
    // it.
    void drain() {
        char buf[2048];
        while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }

    // Sends the bytes as they are, with no length check or sealing, so malformed packets can go
    // out too.
    void send_raw(const void* data, std::size_t size) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(MGMT_LOCAL_PORT);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    static MgmtPacket discovery_reply(const FakeBoxIdentity& id, std::array<std::uint8_t, 4> ip,
                                      const std::string& alias, std::uint8_t major = 0,
                                      std::uint8_t minor = 3) {
        MgmtPacket p{};
        std::memcpy(packet_mac(p.data()), id.mac.data(), 6);
        std::memcpy(packet_device_id(p.data()), id.device_id.data(), 6);
        set_packet_command(p.data(), REPLY_DISCOVER);
        std::memcpy(p.data() + DISCOVERY_IP_OFFSET, ip.data(), 4);
        // An alias of 30 bytes keeps its first 22; a shorter one is followed by the zeros p
        // started with.
        std::memcpy(p.data() + DISCOVERY_ALIAS_OFFSET, alias.data(),
                    std::min<std::size_t>(alias.size(), 22));
        p[DISCOVERY_VERSION_MAJOR_OFFSET] = major;
        p[DISCOVERY_VERSION_MINOR_OFFSET] = minor;
        return p;
    }

    // A reply to `request` with `command`, payload as given, sealed under `password`
    // unless it is a refusal.
    static MgmtPacket reply_to(const MgmtPacket& request, std::uint16_t command,
                               const std::string& password, const std::uint8_t* payload = nullptr) {
        MgmtPacket p{};
        std::memcpy(p.data() + 16, request.data() + 16, 16);
        set_packet_command(p.data(), command);
        // A payload must point to at least PAYLOAD_SIZE bytes; null leaves the payload zero.
        if (payload != nullptr) std::memcpy(packet_payload(p.data()), payload, PAYLOAD_SIZE);
        // Sealing comes last because it needs the finished payload.
        if (!is_refusal(command)) seal_with_key(password_key_from_text(password), p.data());
        return p;
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace talv_test
