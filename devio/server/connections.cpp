// Connections: taking them from the listening socket, admitting a peer within its
// uid's limits, unfinished frames that time out, and closing a handle.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "devio/server/server_impl.h"

namespace devio {

// Takes a peer from accept_all() through admit(), which refuses it or records it in by_fd,
// by_handle, handles_of_uid and the handles counter; close_connection() undoes each of these
// records. The maps have no lock, so this runs on the loop thread; work that must wait goes
// through posted, under the mutex. Buffer growth is asked for with may_hold() and booked with
// settle() once it has happened. Closing destroys the Connection, so a reference to one is dead
// after any call that may close it.
void Server::Impl::arm_listener(bool on) {
    epoll_event ev{};
    // With no events asked for, the listener stays registered and new peers wait in the kernel's
    // queue.
    ev.events = on ? EPOLLIN : 0u;
    ev.data.fd = listen_fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
    listening = on;
}

void Server::Impl::accept_all() {
    // Peers beyond kAcceptsPerTurn stay queued and wake the level-triggered wait again.
    for (int i = 0; i < kAcceptsPerTurn && !stopping; ++i) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: the pending connection would wake the loop again and
            // again, so stop listening until a handle closes.
            if (errno == EMFILE || errno == ENFILE) arm_listener(false);
            return;
        }
        admit(fd);
    }
}

// Sends past the connection's output queue and ignores the result: a full socket or a departed
// peer just misses the reason. The descriptor stays open, so the caller must close it.
void Server::Impl::tell_refused(int fd, int error) {
    const auto refused =
        frame::encode({0, FrameType::Refused, 0, static_cast<std::uint32_t>(error), 0});
    [[maybe_unused]] ssize_t n =
        ::send(fd, refused.data(), refused.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Answers a connection that is not served with Refused and the reason, then closes it.
void Server::Impl::refuse(int fd, int error) {
    tell_refused(fd, error);
    ::close(fd);
}

void Server::Impl::log_limit(unsigned uid, Limit limit, const std::string& what) {
    std::size_t left_out = 0;
    if (!limit_log.due(uid, limit, Clock::now(), left_out)) return;
    std::string more;
    if (left_out > 0) more = " (" + std::to_string(left_out) + " more since the last such line)";
    std::fprintf(stderr, "devio %s: uid %u met the limit of %s: %s%s\n", config.name.c_str(), uid,
                 limit_name(limit), what.c_str(), more.c_str());
}

namespace {
// Unsigned subtraction would wrap for a buffer below its base: capacity 100 with kept 400 gives 0,
// not a huge number.
std::size_t beyond(std::size_t capacity, std::size_t kept) {
    return capacity > kept ? capacity - kept : 0;
}
}  // namespace

// Takes the capacities the buffers would have, not the increase, and books nothing: the caller
// resizes, then calls settle(). The log line already says the handle is closed, so a caller that
// gets false must end it.
bool Server::Impl::may_hold(Connection& c, std::size_t in_capacity, std::size_t out_capacity) {
    const std::size_t want =
        beyond(in_capacity, c.in.base()) + beyond(out_capacity, kKeepOutCapacity);
    // Only growth is put to the budget: charged 1000 and want 1500 asks for 500. The first test
    // lets shrinking pass and keeps the subtraction from wrapping.
    if (want <= c.charged || budget.allows(c.uid, want - c.charged)) return true;
    log_limit(c.uid, Limit::Budget,
              "handle " + std::to_string(c.id) + " closed: it would hold " + std::to_string(want) +
                  " bytes beyond its base buffers; the uid's handles " + "hold " +
                  std::to_string(budget.held(c.uid)) + " of the " +
                  std::to_string(budget.per_uid()) + " each uid may");
    return false;
}

// Books capacity, not bytes in use, replacing the earlier charge. Call it after every change of
// either buffer's capacity, or the uid's total drifts from what it holds.
void Server::Impl::settle(Connection& c) {
    const std::size_t now =
        beyond(c.in.capacity(), c.in.base()) + beyond(c.out.capacity(), kKeepOutCapacity);
    budget.move(c.uid, c.charged, now);
    c.charged = now;
}

void Server::Impl::admit(int fd) {
    // With open_to_all the daemon decides per handle (on_admit and after).
    const auto peer = peer_credentials(fd, group);
    // Missing credentials refuse the peer even with open_to_all, since no uid could be charged.
    if (!peer || (!peer->may_open && !config.open_to_all)) {
        refuse(fd, kErrDenied);
        return;
    }
    std::size_t& held = handles_of_uid[peer->uid];
    if (held >= kMaxHandlesPerUser) {
        log_limit(peer->uid, Limit::Handles,
                  "a handle refused: it holds " + std::to_string(held) + ", the most a uid may");
        refuse(fd, kErrTooMany);
        return;
    }
    // The number is spent even if on_admit refuses, so an id the daemon has seen never names
    // another handle.
    const HandleId id = next_handle++;
    if (config.callbacks.on_admit) {
        if (const int e = config.callbacks.on_admit(id, fd, peer->uid); e != 0) {
            refuse(fd, e == EMFILE ? kErrTooMany : kErrDenied);
            return;
        }
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        // on_admit has accepted this id, so the daemon is told that it ended; without on_admit it
        // never heard of it.
        if (config.callbacks.on_admit && config.callbacks.on_closed) config.callbacks.on_closed(id);
        return;
    }
    ++held;
    Connection& c = by_fd[fd];
    c.id = id;
    c.fd = fd;
    c.uid = peer->uid;
    c.in.set_limits(max_frame(config.limits), inbox_base(config.limits));
    // Both maps must be filled before Welcome is sent, because a failed send closes the connection
    // through them.
    by_handle[id] = fd;
    ++handles;
    const std::uint32_t offered = config.shared_ring ? frame::kCapabilities : 0;
    // On false, c may already be destroyed.
    if (!send(c, {0, FrameType::Welcome, 0, frame::kProtocolVersion, offered}, {})) return;
    if (config.callbacks.on_open) config.callbacks.on_open(id);
}

// Starts or ends the clock of a connection's unfinished frame. Whole frames that wait
// for their turn (or for the client to take its answers) are not the client's delay.
void Server::Impl::note_partial(Connection& c) {
    frame::Header h;
    std::span<std::uint8_t> body;
    // An empty buffer is an idle client, not an unfinished frame.
    const bool partial = c.in.held() > 0 && c.in.next(h, body) == frame::Inbox::Next::Partial;
    // An unchanged state keeps the first start time, so a client trickling bytes cannot restart
    // the clock.
    if (partial == c.partial_since.has_value()) return;
    if (partial) {
        c.partial_since = Clock::now();
        // Only the first unfinished frame schedules the sweep; later ones must not postpone it.
        // partial_frames has to equal the number of connections with partial_since set.
        if (partial_frames++ == 0) {
            next_sweep = Clock::now() + std::chrono::milliseconds(kFrameSweepMs);
        }
    } else {
        c.partial_since.reset();
        --partial_frames;
    }
}

// Drops the connections whose unfinished frame has taken longer than allowed.
void Server::Impl::drop_stale_frames() {
    const auto now = Clock::now();
    const auto limit = std::chrono::milliseconds(kFrameTimeoutMs);
    // Collected first, because closing erases from by_fd and would invalidate the loop's iterator.
    std::vector<int> stale;
    for (const auto& [fd, c] : by_fd) {
        if (c.partial_since && now - *c.partial_since >= limit) stale.push_back(fd);
    }
    for (const int fd : stale) {
        const Connection& c = by_fd.at(fd);
        log_limit(c.uid, Limit::FrameTime,
                  "handle " + std::to_string(c.id) + " closed: a frame still unfinished after " +
                      std::to_string(kFrameTimeoutMs) + " ms");
        tell_refused(fd, ETIMEDOUT);
        close_connection(fd);
    }
    next_sweep = now + std::chrono::milliseconds(kFrameSweepMs);
}

// With may_close false the caller still uses c, so the close is posted to the loop; until then
// closing makes send() and flush() return false.
void Server::Impl::fail_connection(Connection& c, bool may_close) {
    if (may_close) {
        close_connection(c.fd);
        return;
    }
    c.closing = true;
    // By handle, never by descriptor: the descriptor may be closed and reused meanwhile.
    const HandleId handle = c.id;
    {
        platform::MutexGuard guard(mutex);
        posted.push_back([this, handle] {
            if (const auto it = by_handle.find(handle); it != by_handle.end()) {
                close_connection(it->second);
            }
        });
    }
    wake();
}

void Server::Impl::close_connection(int fd) {
    const auto it = by_fd.find(fd);
    // An unknown descriptor is ignored, so closing twice in a row does nothing.
    if (it == by_fd.end()) return;
    // Copied because the entry is erased before the last steps need the id.
    const HandleId handle = it->second.id;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    if (it->second.partial_since) --partial_frames;
    // The kernel reuses descriptor numbers; one left here would be taken for the next connection
    // that gets it.
    backlog.erase(fd);
    ring_work.erase(fd);
    if (const auto& r = it->second.ring) {
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, r->bell_in(), nullptr);
        ring_bells.erase(r->bell_in());
        if (const auto rings = rings_of_uid.find(it->second.uid); rings != rings_of_uid.end()) {
            if (--rings->second == 0) rings_of_uid.erase(rings);
        }
    }
    if (const auto held = handles_of_uid.find(it->second.uid); held != handles_of_uid.end()) {
        if (--held->second == 0) handles_of_uid.erase(held);
    }
    released_bytes += it->second.in.capacity() + it->second.out.capacity();
    budget.move(it->second.uid, it->second.charged, 0);
    by_fd.erase(it);
    by_handle.erase(handle);
    --handles;
    // A descriptor has just come free, so accepting can resume if accept_all() had stopped it.
    if (!listening && listen_fd >= 0) arm_listener(true);
    forget_later_controls(handle);
    // Reads are cancelled before on_closed, so the daemon hears of each read's end before the
    // handle's. The handle is already out of the maps, so handle_uid() gives nullopt in these
    // callbacks.
    cancel_reads(handle);
    if (config.callbacks.on_closed) config.callbacks.on_closed(handle);
}

void Server::close_handle(HandleId handle) {
    const auto it = impl_->by_handle.find(handle);
    if (it != impl_->by_handle.end()) impl_->close_connection(it->second);
}

// Reads the counter rather than a map's size, so other threads can call it without the mutex.
std::size_t Server::handle_count() const {
    return impl_->handles.load();
}

std::optional<unsigned> Server::handle_uid(HandleId handle) const {
    const auto it = impl_->by_handle.find(handle);
    if (it == impl_->by_handle.end()) return std::nullopt;
    // at() finds the entry because admit() and close_connection() change both maps together.
    return impl_->by_fd.at(it->second).uid;
}

}  // namespace devio
