/*
 * Runs one socket read at a time in the background, with a helper thread that starts at the first
 * read that has to wait and is reused after that. A read goes from start, which tries to finish it
 * on the spot, to run, which polls the socket and an eventfd, and ends in complete, which
 * publishes the outcome to the event and to threads waiting on changed_. The mutex guards the
 * state of the read, and the helper gives it up while it polls, so cancel and result can get in.
 * Destruction goes through the same wake-up as cancel and then joins the helper.
 */
#include "platform/net/overlapped_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform::net {
namespace {

// EINTR counts as "try again" too, so an interrupted call leaves the read running instead of
// failing it.
bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

OverlappedSocketRead::OverlappedSocketRead() {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

OverlappedSocketRead::~OverlappedSocketRead() {
    {
        // The lock is confined to this block because the helper needs the mutex to finish; holding
        // it across join would deadlock.
        MutexGuard guard(mutex_);
        shutting_down_ = true;
        if (state_ == State::Running) cancel_requested_ = true;
        changed_.notify_all();
    }
    wake_helper();
    if (helper_.joinable()) helper_.join();
    // Closed only after the join, since the helper polls this descriptor until it exits.
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void OverlappedSocketRead::wake_helper() {
    if (wake_fd_ < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

// A failed read passes -1, which is stored as 0 bytes; a closed peer also gives 0 bytes but with
// error 0.
void OverlappedSocketRead::complete(long received, int error) {
    state_ = State::Done;
    cancel_requested_ = false;
    bytes_ = received > 0 ? static_cast<std::size_t>(received) : 0;
    error_ = error;
    if (event_ != nullptr) event_->set();
    changed_.notify_all();
}

bool OverlappedSocketRead::start(int sock, std::span<std::uint8_t> buffer, devio::Event* event) {
    MutexGuard guard(mutex_);
    if (state_ == State::Running) {
        errno = EBUSY;
        return false;
    }
    if (sock < 0 || buffer.empty()) {
        errno = EINVAL;
        return false;
    }
    // Reset before the first recv, because complete may set the event within this same call and a
    // later reset would erase that.
    if (event != nullptr) event->reset();
    event_ = event;
    sock_ = sock;
    buffer_ = buffer;
    // Whatever has already arrived completes the read at once, without the helper.
    long n = ::recv(sock, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) {
        complete(n, 0);
        return true;
    }
    int error = errno;
    if (!would_block(error)) {
        state_ = State::Idle;
        errno = error;
        return false;
    }
    if (wake_fd_ < 0) {
        errno = EMFILE;
        return false;
    }
    if (!helper_.joinable()) {
        try {
            helper_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            errno = EAGAIN;
            return false;
        }
    }
    state_ = State::Running;
    cancel_requested_ = false;
    changed_.notify_all();
    return true;
}

void OverlappedSocketRead::run() {
    MutexGuard guard(mutex_);
    for (;;) {
        changed_.wait(mutex_, [this]() TALV_REQUIRES(mutex_) {
            return shutting_down_ || state_ == State::Running;
        });
        if (state_ != State::Running) return;  // shutting down with nothing outstanding
        if (cancel_requested_ || shutting_down_) {
            complete(-1, devio::kErrCancelled);
            continue;
        }
        pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        mutex_.unlock();
        int ready = ::poll(fds, 2, -1);
        // Saved at once, since the read and the relock below may change errno.
        int poll_error = errno;
        // One read sets the eventfd counter back to zero, however many wake-ups were written.
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t drained = ::read(wake_fd_, &count, sizeof count);
        }
        mutex_.lock();
        // Tested before recv, so cancellation wins over data that has just arrived and leaves that
        // data in the socket.
        if (cancel_requested_ || shutting_down_) {
            complete(-1, devio::kErrCancelled);
            continue;
        }
        if (ready < 0) {
            if (!would_block(poll_error)) complete(-1, poll_error);
            continue;
        }
        if ((fds[0].revents & POLLNVAL) != 0) {
            complete(-1, EBADF);
            continue;
        }
        if (fds[0].revents == 0) continue;  // a stale wake-up from an earlier cancel
        long n = ::recv(sock_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (n >= 0) {
            complete(n, 0);
        } else if (!would_block(errno)) {
            complete(-1, errno);
        }
    }
}

bool OverlappedSocketRead::result(std::size_t& bytes, int& error, bool wait) {
    MutexGuard guard(mutex_);
    if (wait) {
        changed_.wait(mutex_, [this]() TALV_REQUIRES(mutex_) { return state_ != State::Running; });
    }
    switch (state_) {
        case State::Running:
            error = devio::kErrPending;
            return false;
        case State::Idle:
            error = EINVAL;
            return false;
        case State::Done:
            break;
    }
    if (error_ != 0) {
        error = error_;
        return false;
    }
    bytes = bytes_;
    error = 0;
    return true;
}

void OverlappedSocketRead::cancel() {
    MutexGuard guard(mutex_);
    if (state_ != State::Running) return;
    cancel_requested_ = true;
    // The eventfd stays readable until drained, so a wake-up written just before the helper enters
    // poll still ends that poll.
    wake_helper();
    changed_.wait(mutex_, [this]() TALV_REQUIRES(mutex_) { return state_ != State::Running; });
}

bool OverlappedSocketRead::outstanding() const {
    MutexGuard guard(mutex_);
    return state_ == State::Running;
}

}  // namespace platform::net
