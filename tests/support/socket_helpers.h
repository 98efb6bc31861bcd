// Loopback peers and stderr capture for the USB/IP client tests.
#pragma once

#include <cstdint>
#include <string>

namespace usbip_test {

// A TCP listener on 127.0.0.1 with an ephemeral port.
class Listener {
  public:
    explicit Listener(int backlog = 8);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::uint16_t port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    // The next connection within timeout_ms, or -1.
    int accept_within(int timeout_ms);

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback port on which nothing listens (connects to it are refused).
std::uint16_t refused_port();

// A connected pair of stream sockets (local, both blocking).
struct SocketPair {
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    int ours = -1;
    int peer = -1;
    void close_peer();
};

// Sends all bytes; false on failure.
bool send_all(int fd, const void* data, std::size_t size);

// Everything written to file descriptor 2 between construction and text().
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Stops capturing (once) and returns what was written.
    std::string text();

  private:
    int saved_ = -1;
    int file_ = -1;
    std::string captured_;
};

}  // namespace usbip_test
