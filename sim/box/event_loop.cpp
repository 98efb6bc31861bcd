/*
 * Waits on epoll and calls the handler registered for each ready descriptor, with ticks run
 * between waits. handlers_ mirrors what epoll watches: add fills it only after the kernel accepts
 * the descriptor, and remove clears both, which is how run recognises events that went stale
 * within a batch. Callbacks run on the thread that called run, where stop ends the loop.
 */
#include "sim/box/event_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace boxsim {

EventLoop::EventLoop() : epfd_(epoll_create1(EPOLL_CLOEXEC)) {}

EventLoop::~EventLoop() {
    if (epfd_ >= 0) close(epfd_);
}

bool EventLoop::add(int fd, uint32_t events, Handler handler) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    handlers_[fd] = Watch{std::make_shared<Handler>(std::move(handler)), events};
    return true;
}

bool EventLoop::modify(int fd, uint32_t events) {
    auto it = handlers_.find(fd);
    if (it != handlers_.end() && it->second.events == events) return true;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) != 0) return false;
    if (it != handlers_.end()) it->second.events = events;
    return true;
}

void EventLoop::remove(int fd) {
    epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    handlers_.erase(fd);
}

void EventLoop::run(int tick_ms) {
    using std::chrono::steady_clock;
    running_ = true;
    auto next_tick = steady_clock::now() + std::chrono::milliseconds(tick_ms);
    epoll_event events[256];
    while (running_) {
        auto now = steady_clock::now();
        if (now >= next_tick) {
            for (auto& tick : ticks_) tick();
            // Counted from now, so ticks missed during a slow handler are not made up.
            next_tick = now + std::chrono::milliseconds(tick_ms);
        }
        // The cast drops fractions, so 0.4 ms left becomes 0 + 1 = 1; a timeout of 0 would spin
        // until the tick is due.
        auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now).count() + 1;
        int n = epoll_wait(epfd_, events, 256, static_cast<int>(wait));
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n && running_; ++i) {
            auto it = handlers_.find(events[i].data.fd);
            if (it == handlers_.end()) continue;
            // Keep the handler alive even if it removes itself.
            std::shared_ptr<Handler> handler = it->second.handler;
            (*handler)(events[i].events);
        }
    }
}

}  // namespace boxsim
