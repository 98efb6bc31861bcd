// Events on eventfd: a nonzero counter is "set". An automatic-reset event is taken by
// the one waiter whose read drains the counter; a waiter that loses that race waits on.
// An event may have sources (internal.h): descriptors that wait_any polls beside it and
// whose pumps it runs, so that operations complete on the waiting thread.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/devio/devio.h"
#include "platform/devio/internal.h"
#include "platform/thread_annotations.h"

namespace platform::devio {

struct Source {
    std::uint64_t token = 0;
    int fd = -1;
    std::function<void()> pump;
};

struct Event::State {
    int fd = -1;
    bool automatic = false;
    Mutex mutex;
    std::vector<std::shared_ptr<const Source>> sources TALV_GUARDED_BY(mutex);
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

std::atomic<std::uint64_t> next_token{1};

// What one wait polls: every event's eventfd first (index i is event i), then the
// sources of all of them, each with the pump to run when it is ready.
struct PollSet {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<const Source>> sources;

    void fill(std::span<Event::State* const> states) {
        fds.clear();
        sources.clear();
        for (Event::State* s : states) fds.push_back(pollfd{s ? s->fd : -1, POLLIN, 0});
        for (Event::State* s : states) {
            if (!s) continue;
            MutexGuard guard(s->mutex);
            for (const auto& source : s->sources) {
                fds.push_back(pollfd{source->fd, POLLIN, 0});
                sources.push_back(source);
            }
        }
    }

    // Runs the pumps of the sources that are ready. True when any ran.
    bool pump_ready(std::size_t events) const {
        bool ran = false;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (fds[events + i].revents == 0) continue;
            sources[i]->pump();
            ran = true;
        }
        return ran;
    }
};

}  // namespace

std::uint64_t attach_source(Event& event, int fd, std::function<void()> pump) {
    auto source = std::make_shared<Source>();
    source->token = next_token.fetch_add(1);
    source->fd = fd;
    source->pump = std::move(pump);
    if (!event.state_) return 0;
    MutexGuard guard(event.state_->mutex);
    event.state_->sources.push_back(source);
    return source->token;
}

void detach_source(Event& event, std::uint64_t token) {
    if (!event.state_ || token == 0) return;
    MutexGuard guard(event.state_->mutex);
    std::erase_if(event.state_->sources, [token](const auto& s) { return s->token == token; });
}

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

bool Event::valid() const {
    return state_ && state_->fd >= 0;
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
    std::vector<Event::State*> states(events.size(), nullptr);
    for (std::size_t i = 0; i < events.size(); ++i) {
        Event* e = events[i];
        if (e && e->state_ && e->state_->fd >= 0) states[i] = e->state_.get();
    }
    PollSet set;
    for (;;) {
        set.fill(states);
        const int n = ::poll(set.fds.data(), set.fds.size(), remaining_ms(unlimited, deadline));
        if (n < 0 && errno != EINTR) {
            set_last_error(errno);
            return kWaitTimeout;
        }
        // A pump may have set any of the events, so after one ran all of them are tried.
        const bool pumped = n > 0 && set.pump_ready(states.size());
        for (std::size_t i = 0; (pumped || n > 0) && i < states.size(); ++i) {
            if (!states[i]) continue;
            if ((pumped || (set.fds[i].revents & POLLIN)) && try_take(*states[i])) {
                return static_cast<int>(i);
            }
        }
        if (!unlimited && Clock::now() >= deadline) return kWaitTimeout;
    }
}

}  // namespace platform::devio
