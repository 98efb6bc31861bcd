// Events on eventfd: a nonzero counter is "set". An automatic-reset event is taken by
// the one waiter whose read drains the counter; a waiter that loses that race waits on.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/devio/devio.h"
#include "platform/devio/internal.h"

namespace platform::devio {

struct Event::State {
    int fd = -1;
    bool automatic = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(): -1 without limit, never negative else.
int remaining_ms(bool unlimited, Clock::time_point deadline) {
    if (unlimited) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Takes the event if it is set: manual-reset events stay set, automatic ones are drained.
bool try_take(const Event::State& s) {
    std::uint64_t value = 0;
    if (!s.automatic) {
        pollfd p{s.fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }
    return ::read(s.fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

}  // namespace

Event::Event(Reset reset, bool initially_set) : state_(std::make_unique<State>()) {
    state_->automatic = reset == Reset::Automatic;
    state_->fd = ::eventfd(initially_set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->fd < 0) set_last_error(errno);
}

Event::~Event() {
    if (state_ && state_->fd >= 0) ::close(state_->fd);
}

Event::Event(Event&&) noexcept = default;

Event& Event::operator=(Event&& other) noexcept {
    if (this != &other) {
        if (state_ && state_->fd >= 0) ::close(state_->fd);
        state_ = std::move(other.state_);
    }
    return *this;
}

void Event::set() {
    if (!state_ || state_->fd < 0) return;
    const std::uint64_t one = 1;
    // EAGAIN only when the counter is at its limit, which is "set" all the same.
    [[maybe_unused]] ssize_t n = ::write(state_->fd, &one, sizeof one);
}

void Event::reset() {
    if (!state_ || state_->fd < 0) return;
    std::uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(state_->fd, &value, sizeof value);
}

bool Event::wait(int timeout_ms) {
    Event* self = this;
    return wait_any(std::span<Event* const>(&self, 1), timeout_ms) == 0;
}

int wait_any(std::span<Event* const> events, int timeout_ms) {
    const bool unlimited = timeout_ms < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : timeout_ms);
    std::vector<pollfd> fds(events.size());
    for (;;) {
        for (std::size_t i = 0; i < events.size(); ++i) {
            const Event* e = events[i];
            const bool usable = e && e->state_ && e->state_->fd >= 0;
            fds[i] = pollfd{usable ? e->state_->fd : -1, POLLIN, 0};
        }
        const int n = ::poll(fds.data(), fds.size(), remaining_ms(unlimited, deadline));
        if (n < 0 && errno != EINTR) {
            set_last_error(errno);
            return kWaitTimeout;
        }
        for (std::size_t i = 0; n > 0 && i < events.size(); ++i) {
            if ((fds[i].revents & POLLIN) && try_take(*events[i]->state_)) {
                return static_cast<int>(i);
            }
        }
        if (!unlimited && Clock::now() >= deadline) return kWaitTimeout;
    }
}

}  // namespace platform::devio
