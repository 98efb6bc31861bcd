// The boxes' USB/IP servers: one listener per box on its address, port 3240, each
// connection answering one device-list or import request; an imported device's
// connection then carries its URBs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/box/box.h"
#include "sim/box/event_loop.h"

namespace boxsim {

inline constexpr uint16_t kUsbipPort = 3240;

class UsbipServer {
  public:
    UsbipServer(EventLoop& loop, std::vector<Box>& boxes);
    ~UsbipServer();
    UsbipServer(const UsbipServer&) = delete;
    UsbipServer& operator=(const UsbipServer&) = delete;

    bool open(std::string& error);

  private:
    struct Connection;
    enum class After { close, hold };

    void accept_all(size_t box_index, int listener);
    void on_event(int fd, uint32_t events);
    void read_request(Connection& c);
    void answer(Connection& c);
    // False when the connection has ended.
    bool serve_urbs(Connection& c);
    void build_devlist(Connection& c);
    void build_import(Connection& c);
    void flush(Connection& c);
    void finish_output(Connection& c);
    void drop(int fd);
    void expire_drained();

    EventLoop& loop_;
    std::vector<Box>& boxes_;
    std::vector<int> listeners_;
    std::unordered_map<int, std::unique_ptr<Connection>> connections_;
};

}  // namespace boxsim
