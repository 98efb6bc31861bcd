// A small epoll loop: file descriptors with a readiness callback each, plus periodic
// ticks for housekeeping.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace boxsim {

class EventLoop {
  public:
    using Handler = std::function<void(uint32_t events)>;

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    bool valid() const { return epfd_ >= 0; }
    // Returns false when epoll refuses the descriptor (for example a regular file).
    bool add(int fd, uint32_t events, Handler handler);
    bool modify(int fd, uint32_t events);
    // Safe to call from inside a handler, also for the descriptor being handled.
    void remove(int fd);

    void every_tick(std::function<void()> tick) { ticks_.push_back(std::move(tick)); }
    void run(int tick_ms);
    void stop() { running_ = false; }

  private:
    int epfd_ = -1;
    bool running_ = false;
    struct Watch {
        std::shared_ptr<Handler> handler;
        uint32_t events = 0;  // as epoll has them, so that an unchanged mask costs nothing
    };
    std::unordered_map<int, Watch> handlers_;
    std::vector<std::function<void()>> ticks_;
};

}  // namespace boxsim
