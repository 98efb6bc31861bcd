// The server's loop: its descriptors, the work posted from other threads and the
// daemon's own watches.
#include <malloc.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "devio/server/server_impl.h"

namespace devio {

// Runs the epoll loop that serves connections, rings, watches and posted functions on one thread.
// Other threads hand work over by queueing it in `posted` under the mutex and then writing to
// wake_fd, which ends the wait. Once a stopped loop sets `ended`, post() refuses further work. The
// watch table has no lock, so add_watch() and remove_watch() belong on the loop thread or before
// the loop starts.
void Server::Impl::wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
}

void Server::Impl::run_posted() {
    std::uint64_t value = 0;
    // One read resets the eventfd however many wakes came in. It precedes the swap so that work
    // queued after the swap still has its own wake pending.
    [[maybe_unused]] ssize_t n = ::read(wake_fd, &value, sizeof value);
    std::vector<std::function<void()>> work;
    {
        platform::MutexGuard guard(mutex);
        // Swapped out so that the functions run without the mutex and may call post() themselves;
        // what they add waits for the next round.
        work.swap(posted);
    }
    for (auto& fn : work) fn();
}

int Server::Impl::loop() {
    if (epoll_fd < 0 || wake_fd < 0) {
        errno = EBADF;
        return -1;
    }
    // Set before `looping`, because withdraw() and complete_read() test `looping` first and then
    // compare the id.
    loop_id = std::this_thread::get_id();
    looping = true;
    epoll_event events[64];
    while (!stopping) {
        const int n = ::epoll_wait(epoll_fd, events, 64, wait_timeout_ms());
        if (n < 0) {
            if (errno == EINTR) continue;
            looping = false;
            return -1;
        }
        if (partial_frames > 0 && Clock::now() >= next_sweep) drop_stale_frames();
        frames_served.clear();
        serve_backlog();
        for (int i = 0; i < n && !stopping; ++i) {
            // Looked up afresh for each event, since an earlier one in the batch may have closed
            // or unwatched this descriptor; one found in no table is skipped.
            const int fd = events[i].data.fd;
            if (fd == wake_fd) {
                run_posted();
            } else if (fd == listen_fd) {
                accept_all();
            } else if (by_fd.count(fd)) {
                on_connection_event(fd, events[i].events);
            } else if (const auto bell = ring_bells.find(fd); bell != ring_bells.end()) {
                on_ring_bell(bell->second);
            } else if (auto w = watches.find(fd); w != watches.end()) {
                const std::function<void()> fn = w->second;  // it may remove itself
                fn();
            }
        }
        serve_ring_work();
        release_memory();
    }
    looping = false;
    platform::MutexGuard guard(mutex);
    ended = true;
    posted.clear();
    return 0;
}

int Server::Impl::wait_timeout_ms() const {
    if (!backlog.empty() || !ring_work.empty()) return 0;
    if (partial_frames == 0) return -1;
    // Rounded up: with 0.4 ms left, truncation would give 0 and the loop would spin until the
    // sweep is due.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(next_sweep - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Hands the memory of closed handles back to the system once there is enough of it, so
// that a flood leaves the daemon as small as it was.
void Server::Impl::release_memory() {
    if (released_bytes < kTrimAfterBytes) return;
    released_bytes = 0;
    ::malloc_trim(0);
}

int Server::run() {
    return impl_->loop();
}

int Server::start() {
    if (impl_->thread.joinable()) {
        errno = EALREADY;
        return -1;
    }
    if (impl_->epoll_fd < 0 || impl_->wake_fd < 0) {
        errno = EBADF;
        return -1;
    }
    Impl* s = impl_.get();
    // The thread holds a bare pointer to the Impl, which must outlive it; ~Server() sees to that
    // by calling stop(), which joins.
    impl_->thread = std::thread([s] { s->loop(); });
    return 0;
}

void Server::stop() {
    impl_->stopping = true;
    if (impl_->wake_fd >= 0) impl_->wake();
    // A callback may call stop() on the loop thread, where a join would wait for itself; the loop
    // then ends after the callback returns.
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
        impl_->thread.join();
    }
    // With no loop running, nobody else would set `ended`, and post() would go on accepting work
    // that never runs.
    if (!impl_->looping) {
        platform::MutexGuard guard(impl_->mutex);
        impl_->ended = true;
        impl_->posted.clear();
    }
}

bool Server::post(std::function<void()> fn) {
    {
        platform::MutexGuard guard(impl_->mutex);
        if (impl_->ended) return false;
        impl_->posted.push_back(std::move(fn));
    }
    impl_->wake();
    return true;
}

int Server::add_watch(int fd, std::function<void()> on_ready) {
    Impl& s = *impl_;
    if (fd < 0 || !on_ready || s.watches.count(fd) || fd == s.wake_fd || fd == s.listen_fd) {
        errno = EINVAL;
        return -1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return -1;
    s.watches[fd] = std::move(on_ready);
    return 0;
}

void Server::remove_watch(int fd) {
    Impl& s = *impl_;
    // Only a descriptor found in the watch table leaves epoll, and it is not closed: it stays the
    // caller's.
    if (s.watches.erase(fd) > 0) ::epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

}  // namespace devio
