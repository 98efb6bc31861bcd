// Events: a flag under the event's lock is the truth, and an eventfd is a doorbell that
// is rung only while some thread sleeps in poll() on the event, so a thread that sets
// and takes its own events never makes a system call for them. The doorbell is quieted
// (drained) once nobody needs it: when the event is not set, or nobody sleeps on it.
// An event may have sources (internal.h): descriptors that wait_any polls beside the
// doorbells and whose pumps it runs, so that operations complete on the waiting thread.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "devio/client/devio.h"
#include "devio/client/internal.h"
#include "platform/thread_annotations.h"

namespace devio {

struct Source {
    std::uint64_t token = 0;
    int fd = -1;
    std::function<void()> pump;
};

struct Event::State {
    int fd = -1;  // the doorbell
    bool automatic = false;
    platform::Mutex mutex;
    bool signalled TALV_GUARDED_BY(mutex) = false;
    int sleepers TALV_GUARDED_BY(mutex) = 0;  // threads that may be in poll() on the doorbell
    bool rung TALV_GUARDED_BY(mutex) = false;
    std::vector<std::shared_ptr<const Source>> sources TALV_GUARDED_BY(mutex);

    void ring() TALV_REQUIRES(mutex) {
        if (sleepers == 0 || rung) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
        rung = true;
    }
    void quiet() TALV_REQUIRES(mutex) {
        if (!rung || (signalled && sleepers > 0)) return;
        std::uint64_t value = 0;
        [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof value);
        rung = false;
    }
    // Takes the event when it is set (an automatic one is reset by it).
    bool take() TALV_REQUIRES(mutex) {
        if (!signalled) return false;
        if (automatic) signalled = false;
        quiet();
        return true;
    }
};

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(): -1 without limit, never negative else.
int remaining_ms(bool unlimited, Clock::time_point deadline) {
    if (unlimited) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::atomic<std::uint64_t> next_token{1};

// One wait's view of its events while it sleeps: it is counted among each event's
// sleepers, and polls every doorbell and every source.
class Sleep {
  public:
    explicit Sleep(std::span<Event::State* const> states) : states_(states) {}

    // Takes the lowest event that is set, or else counts this thread among the sleepers
    // of all of them (before they are looked at again, so no ring is missed) and
    // gathers what to poll. The index taken, or -1 when it is to sleep.
    int take_or_enter() {
        fds_.clear();
        sources_.clear();
        for (std::size_t i = 0; i < states_.size(); ++i) {
            Event::State* s = states_[i];
            if (!s) continue;
            platform::MutexGuard guard(s->mutex);
            if (s->take()) {
                leave(i);
                return static_cast<int>(i);
            }
            ++s->sleepers;
            fds_.push_back(pollfd{s->fd, POLLIN, 0});
            for (const auto& source : s->sources) sources_.push_back(source);
        }
        for (const auto& source : sources_) fds_.push_back(pollfd{source->fd, POLLIN, 0});
        return -1;
    }

    int poll(int timeout_ms) { return ::poll(fds_.data(), fds_.size(), timeout_ms); }

    // No longer a sleeper of the first `count` events (all of them by default).
    void leave(std::size_t count = SIZE_MAX) {
        for (std::size_t i = 0; i < states_.size() && i < count; ++i) {
            Event::State* s = states_[i];
            if (!s) continue;
            platform::MutexGuard guard(s->mutex);
            --s->sleepers;
            s->quiet();
        }
    }

    // Runs the pumps of the sources that are ready (after leave(), so that events they
    // set need no ring).
    void pump_ready() const {
        const std::size_t first = fds_.size() - sources_.size();
        for (std::size_t i = 0; i < sources_.size(); ++i) {
            if (fds_[first + i].revents != 0) sources_[i]->pump();
        }
    }

  private:
    std::span<Event::State* const> states_;
    std::vector<pollfd> fds_;
    std::vector<std::shared_ptr<const Source>> sources_;
};

}  // namespace

std::uint64_t attach_source(Event& event, int fd, std::function<void()> pump) {
    auto source = std::make_shared<Source>();
    source->token = next_token.fetch_add(1);
    source->fd = fd;
    source->pump = std::move(pump);
    if (!event.state_) return 0;
    platform::MutexGuard guard(event.state_->mutex);
    event.state_->sources.push_back(source);
    return source->token;
}

void detach_source(Event& event, std::uint64_t token) {
    if (!event.state_ || token == 0) return;
    platform::MutexGuard guard(event.state_->mutex);
    std::erase_if(event.state_->sources, [token](const auto& s) { return s->token == token; });
}

Event::Event(Reset reset, bool initially_set) : state_(std::make_unique<State>()) {
    state_->automatic = reset == Reset::Automatic;
    state_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->fd < 0) set_last_error(errno);
    platform::MutexGuard guard(state_->mutex);
    state_->signalled = initially_set;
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
    if (!valid()) return;
    platform::MutexGuard guard(state_->mutex);
    state_->signalled = true;
    state_->ring();
}

void Event::reset() {
    if (!valid()) return;
    platform::MutexGuard guard(state_->mutex);
    state_->signalled = false;
    state_->quiet();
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
        if (events[i] && events[i]->valid()) states[i] = events[i]->state_.get();
    }
    Sleep sleep(states);
    for (;;) {
        const int taken = sleep.take_or_enter();
        if (taken >= 0) return taken;
        const int n = sleep.poll(remaining_ms(unlimited, deadline));
        const int poll_error = errno;
        sleep.leave();
        if (n < 0 && poll_error != EINTR) {
            set_last_error(poll_error);
            return kWaitTimeout;
        }
        if (n > 0) {
            sleep.pump_ready();
            continue;  // whatever is set now is taken above
        }
        if (!unlimited && Clock::now() >= deadline) return kWaitTimeout;
    }
}

}  // namespace devio
