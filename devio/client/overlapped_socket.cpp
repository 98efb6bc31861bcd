/*
 * Runs one outstanding receive on a stream socket, finished by whichever thread gets to it first.
 * start() tries a non-blocking receive and, when nothing is there, makes the socket a source of
 * the event. From then on a pump run by wait_any, or the loop in result(), takes the bytes, while
 * cancel() ends the read without them. They all meet in the shared core, whose mutex serialises
 * them, and a running read ends only through complete().
 */
#include "devio/client/overlapped_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "devio/client/internal.h"
#include "platform/thread_annotations.h"

namespace devio {

// What an outstanding read shares with the event's source: the source may still run on
// a waiting thread after the object has gone, so it holds the core, never the object.
struct OverlappedSocketRead::Core {
    enum class State { Idle, Running, Done };

    mutable platform::Mutex mutex;
    State state TALV_GUARDED_BY(mutex) = State::Idle;
    int sock TALV_GUARDED_BY(mutex) = -1;
    std::span<std::uint8_t> buffer TALV_GUARDED_BY(mutex);
    Event* event TALV_GUARDED_BY(mutex) = nullptr;
    std::uint64_t source TALV_GUARDED_BY(mutex) = 0;
    std::size_t bytes TALV_GUARDED_BY(mutex) = 0;
    int error TALV_GUARDED_BY(mutex) = 0;

    // Receives what has arrived; false while nothing has (the read stays outstanding).
    bool try_receive() TALV_REQUIRES(mutex);
    void complete(long received, int error) TALV_REQUIRES(mutex);
    void pump();
};

namespace {

constexpr int kWaitSliceMs = 100;

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

// A read that finished inside start() still has token 0, which detach_source ignores. The event's
// mutex is taken here under the core's; wait_any runs pumps without holding the event's, so the
// order is never reversed.
void OverlappedSocketRead::Core::complete(long received, int failure) {
    state = State::Done;
    bytes = received > 0 ? static_cast<std::size_t>(received) : 0;
    error = failure;
    if (event != nullptr) {
        detach_source(*event, source);
        event->set();
    }
    source = 0;
}

bool OverlappedSocketRead::Core::try_receive() {
    const long n = ::recv(sock, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // Zero bytes means the peer has closed, which is a completed read and not an error.
    if (n >= 0) {
        complete(n, 0);
        return true;
    }
    if (would_block(errno)) return false;
    complete(-1, errno);
    return true;
}

void OverlappedSocketRead::Core::pump() {
    platform::MutexGuard guard(mutex);
    // Several waiters can be woken by the same bytes; a late one finds the read ended and must not
    // receive again.
    if (state == State::Running) try_receive();
}

OverlappedSocketRead::OverlappedSocketRead() : core_(std::make_shared<Core>()) {}

OverlappedSocketRead::~OverlappedSocketRead() {
    cancel();
}

bool OverlappedSocketRead::start(int sock, std::span<std::uint8_t> buffer, Event* event) {
    Core& c = *core_;
    platform::MutexGuard guard(c.mutex);
    if (c.state == Core::State::Running) {
        errno = EBUSY;
        return false;
    }
    if (sock < 0 || buffer.empty()) {
        errno = EINVAL;
        return false;
    }
    // Reset comes before the first receive, otherwise a completion right there would be wiped out.
    if (event != nullptr) event->reset();
    c.event = event;
    c.sock = sock;
    c.buffer = buffer;
    c.source = 0;
    // Whatever has already arrived completes the read at once.
    const long n = ::recv(sock, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) {
        c.complete(n, 0);
        return true;
    }
    if (!would_block(errno)) {
        // Idle makes result() answer EINVAL instead of repeating the previous read's outcome.
        c.state = Core::State::Idle;  // errno as recv left it
        return false;
    }
    c.state = Core::State::Running;
    if (event != nullptr) {
        // The weak pointer keeps the source from prolonging the core's life; lock() holds it for
        // the length of one pump.
        c.source = attach_source(*event, sock, [weak = std::weak_ptr<Core>(core_)] {
            if (const auto core = weak.lock()) core->pump();
        });
    }
    return true;
}

bool OverlappedSocketRead::result(std::size_t& bytes, int& error, bool wait) {
    Core& c = *core_;
    platform::MutexGuard guard(c.mutex);
    while (wait && c.state == Core::State::Running && !c.try_receive()) {
        pollfd p{c.sock, POLLIN, 0};
        // Unlocked while sleeping, so that a pump or cancel() on another thread can end the read;
        // the loop then rechecks the state.
        c.mutex.unlock();
        ::poll(&p, 1, kWaitSliceMs);  // a slice, so that a cancel is seen
        c.mutex.lock();
    }
    switch (c.state) {
        case Core::State::Running:
            error = kErrPending;
            return false;
        case Core::State::Idle:
            error = EINVAL;
            return false;
        case Core::State::Done:
            break;
    }
    if (c.error != 0) {
        error = c.error;
        return false;
    }
    bytes = c.bytes;
    error = 0;
    return true;
}

void OverlappedSocketRead::cancel() {
    Core& c = *core_;
    platform::MutexGuard guard(c.mutex);
    if (c.state == Core::State::Running) c.complete(-1, kErrCancelled);
}

bool OverlappedSocketRead::outstanding() const {
    platform::MutexGuard guard(core_->mutex);
    return core_->state == Core::State::Running;
}

}  // namespace devio
