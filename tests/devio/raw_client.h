// A device handle spoken to frame by frame over its socket, for tests that push a server
// past what a well-behaved client sends.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "devio/wire/frame.h"

namespace devio {

// A handle spoken to frame by frame.
class RawClient {
  public:
    explicit RawClient(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

    // The next frame within `ms`; false when none came or the connection ended.
    bool next(frame::Header& h, int ms = 5000) {
        std::uint8_t head[frame::kHeaderSize];
        std::size_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got < sizeof head) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            const ssize_t n = ::recv(fd_, head + got, sizeof head - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        if (!frame::decode(head, h)) return false;
        std::vector<std::uint8_t> body(h.length);
        return h.length == 0 ||
               ::recv(fd_, body.data(), body.size(), MSG_WAITALL) == static_cast<ssize_t>(h.length);
    }
    // Whether the server hangs up within `ms` (anything it still sends is skipped).
    bool hung_up(int ms = 5000) {
        std::uint8_t sink[4096];
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, ms) == 1) {
            const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
            if (n <= 0) return true;
        }
        return false;
    }
    bool welcomed() {
        frame::Header h;
        return connected_ && next(h) && h.type == frame::FrameType::Welcome;
    }
    bool send_all(const std::vector<std::uint8_t>& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    static void append(std::vector<std::uint8_t>& out, const frame::Header& h) {
        const auto head = frame::encode(h);
        out.insert(out.end(), head.begin(), head.end());
    }
    // A whole frame: `h` with h.length bytes of `fill` behind it.
    static std::vector<std::uint8_t> whole(const frame::Header& h, std::uint8_t fill = 0x5A) {
        std::vector<std::uint8_t> bytes;
        append(bytes, h);
        bytes.resize(bytes.size() + h.length, fill);
        return bytes;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace devio
