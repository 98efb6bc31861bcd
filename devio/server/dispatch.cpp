// Framing and dispatch: a connection's bytes into frames, each frame to its handler
// after the control table has bounded it, and answers queued back to the client.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "devio/server/server_impl.h"

namespace devio {

void Server::Impl::on_connection_event(int fd, std::uint32_t events) {
    Connection& c = by_fd.at(fd);
    if ((events & EPOLLOUT) && !flush(c)) return;
    if ((c.paused || c.held) && (events & (EPOLLHUP | EPOLLERR))) {
        close_connection(fd);  // gone while its requests waited: nobody takes the answers
        return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        if (!read_frames(c)) close_connection(fd);
    }
}

// Serves the whole frames buffered, while `budget` lasts.
Server::Impl::Served Server::Impl::serve_buffered(Connection& c, int& budget) {
    const int fd = c.fd;
    for (;;) {
        frame::Header h;
        std::span<std::uint8_t> body;
        const frame::Inbox::Next next = c.in.next(h, body);
        if (next == frame::Inbox::Next::Bad) return Served::Bad;
        if (next == frame::Inbox::Next::Partial) return Served::All;
        if (c.held) return Served::Held;
        if (c.out.size() - c.out_sent >= kPauseRequestsAt) return Served::Paused;
        if (budget <= 0 || stopping) return Served::Budget;
        --budget;
        if (!handle_frame(c, h, body)) return Served::Bad;
        if (!by_fd.count(fd)) return Served::Gone;  // a handler closed it
        if (c.held) return Served::Held;            // served again on resume()
        c.in.consume(h);
        settle(c);  // a buffer grown for a large frame has shrunk
        // A frame finished: the clock restarts for the next one.
        if (c.partial_since) {
            c.partial_since.reset();
            --partial_frames;
        }
    }
}

// Grows (or shrinks) the input buffer for the frame at its front, within the uid's
// budget. False when the connection is to end: its frame breaks the rules, or is more
// than the budget allows (it is told so first).
bool Server::Impl::take_room(Connection& c) {
    const std::size_t room = c.in.room_wanted();
    if (room == 0) {
        refuse_oversized(c);
        return false;
    }
    if (!may_hold(c, room, c.out.capacity())) {
        tell_refused(c.fd, kErrNoRoom);
        return false;
    }
    c.in.make_room();
    settle(c);
    return true;
}

// A frame larger than this daemon takes: said in the log and to the client.
void Server::Impl::refuse_oversized(Connection& c) {
    const std::optional<std::uint32_t> length = c.in.oversized();
    if (!length) return;
    log_limit(c.uid, Limit::FrameSize,
              "handle " + std::to_string(c.id) + " closed: a frame of " + std::to_string(*length) +
                  " bytes, more than the " + std::to_string(max_frame(config.limits)) +
                  " this driver takes");
    tell_refused(c.fd, EMSGSIZE);
}

// Serves what has arrived, a bounded amount per call: what is left waits for the next
// turn (in the socket, whose wait is level-triggered, or in the backlog). False when
// the connection ends.
bool Server::Impl::read_frames(Connection& c) {
    if (c.uid == 0) {
        int budget = kFramesPerTurn;
        return read_frames(c, budget);
    }
    // A uid's handles share one allowance a turn, so that many handles of one uid do not
    // make everybody else's turn wait for all of theirs.
    const unsigned uid = c.uid;
    int budget = std::min(kFramesPerTurn, kFramesPerUserTurn - frames_served[uid]);
    const int given = budget;
    const bool open = read_frames(c, budget);
    frames_served[uid] += given - budget;
    return open;
}

bool Server::Impl::read_frames(Connection& c, int& budget) {
    const int fd = c.fd;
    bool drained = false;
    for (int turn = 0;; ++turn) {
        switch (serve_buffered(c, budget)) {
            case Served::Bad:
                refuse_oversized(c);
                return false;
            case Served::Gone:
                return true;
            case Served::Budget:
                backlog.insert(fd);
                note_partial(c);
                return true;
            case Served::Paused:
                c.paused = true;
                update_interest(c);
                note_partial(c);
                return true;
            case Served::Held:
                update_interest(c);
                note_partial(c);
                return true;
            case Served::All:
                break;
        }
        note_partial(c);
        if (drained || turn == kReceivesPerTurn || stopping) return true;
        if (!take_room(c)) return false;
        const std::span<std::uint8_t> space = c.in.space();
        ssize_t n = 0;
        do {
            n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        c.in.received(static_cast<std::size_t>(n));
        // A short read took all there was.
        drained = static_cast<std::size_t>(n) < space.size();
    }
}

void Server::Impl::serve_backlog() {
    std::set<int> ready;
    ready.swap(backlog);
    for (const int fd : ready) {
        if (stopping) return;
        const auto it = by_fd.find(fd);
        if (it != by_fd.end() && !read_frames(it->second)) close_connection(fd);
    }
}

bool Server::Impl::handle_frame(Connection& c, const frame::Header& h,
                                std::span<std::uint8_t> body) {
    switch (h.type) {
        case FrameType::Control:
            do_control(c, h, body);
            return true;
        case FrameType::Read:
            if (h.length != 0) return false;
            do_read(c, h);
            return true;
        case FrameType::Write:
            do_write(c, h, body);
            return true;
        case FrameType::Cancel:
            if (h.length != 0) return false;
            do_cancel(c, h);
            return true;
        case FrameType::Hello:
            c.capabilities = h.arg1 & (config.shared_ring ? frame::kCapabilities : 0);
            if (config.callbacks.on_hello) config.callbacks.on_hello(c.id, h.arg1);
            return h.length == 0 && same_version(c, h.arg0);
        case FrameType::RingSetup:
            return h.length == 0 && (c.capabilities & frame::kCapRing) != 0 && setup_ring(c, h);
        default:
            return false;  // answers come only from this side
    }
}

// A client of another protocol version is told this side's version and let go; the
// connection closes when this answers false.
bool Server::Impl::same_version(Connection& c, std::uint32_t client_version) {
    if (client_version == frame::kProtocolVersion) return true;
    std::fprintf(stderr,
                 "devio: refused a client of device protocol version %u; this daemon speaks "
                 "version %u\n",
                 static_cast<unsigned>(client_version),
                 static_cast<unsigned>(frame::kProtocolVersion));
    send(c, {0, FrameType::Refused, 0, kErrVersion, frame::kProtocolVersion}, {}, false);
    flush(c, false);
    return false;
}

void Server::Impl::do_control(Connection& c, const frame::Header& h,
                              std::span<const std::uint8_t> body) {
    const auto it = table.find(h.arg0);
    const ControlEntry* entry = it == table.end() ? nullptr : it->second;
    const std::optional<std::size_t> out_size =
        entry && entry->handler
            ? bound_request({entry->in_min, entry->in_max, entry->out_min, entry->out_max},
                            body.size(), h.arg1)
            : std::nullopt;
    if (!out_size) {
        send(c, {0, FrameType::ControlReply, h.id, EINVAL, 0}, {});
        return;
    }
    // The answer is made in the server's one buffer; only what the handler returns is
    // queued, so the size a client offers never decides what is allocated.
    const std::span<std::uint8_t> out(answer.data(), *out_size);
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    std::size_t returned = 0;
    const HandleId handle = c.id;
    const int fd = c.fd;
    handling = Handling{handle, h.id, *out_size, false};
    int error = entry->handler(handle, body, out, returned);
    const bool later = handling->later;
    const bool held = handling->held;
    const std::uint32_t refused_action = handling->refused_action;
    handling.reset();
    if (later || !by_fd.count(fd)) return;  // answered later, or the handler closed it
    if (held) {
        c.held = true;  // the frame stays in front; serve_buffered stops here
        return;
    }
    if (error < 0 || error >= 4096) error = EIO;
    if (returned > out.size()) returned = out.size();
    if (error != 0) returned = 0;
    send(c,
         {static_cast<std::uint32_t>(returned), FrameType::ControlReply, h.id,
          static_cast<std::uint32_t>(error), error != 0 ? refused_action : 0},
         out.first(returned));
}

void Server::Impl::do_write(Connection& c, const frame::Header& h, std::span<std::uint8_t> body) {
    if (c.ring) {
        // A write too large for a slot: its marker holds its place among the slots, and
        // the slots before it go first.
        const int fd = c.fd;
        const Drained drained = drain_replies(c, h.id);
        if (!by_fd.count(fd)) return;
        if (drained != Drained::Matched) {
            cut_off(c, "sent a write without its marker", false);
            return;
        }
        ring_work.insert(fd);  // the slots behind the marker
    }
    take_write(c, h.id, WrittenMessage{body, {}});
}

// Hands one written message to the daemon; only a refusal is answered.
void Server::Impl::take_write(Connection& c, std::uint64_t id, const WrittenMessage& message) {
    const auto& on_write = config.callbacks.on_write;
    const int fd = c.fd;
    int error = c.refused != 0     ? c.refused
                : !may_transfer(c) ? EACCES
                : on_write         ? on_write(c.id, message)
                                   : EINVAL;
    if (error == 0 || !by_fd.count(fd)) return;  // only a refusal is answered
    if (error < 0 || error >= 4096) error = EIO;
    if (c.refused == 0) {
        c.refused = error;
        // The client ends its outstanding reads on the refusal, so they end here too.
        cancel_reads(c.id);
        if (!by_fd.count(fd)) return;
        if (c.ring) c.ring->forget_reads();
    }
    send(c, {0, FrameType::WriteReply, id, static_cast<std::uint32_t>(error), 0}, {});
}

// Queues a frame and sends what the socket takes now. False when the handle was closed.
bool Server::Impl::send(Connection& c, const frame::Header& h, std::span<const std::uint8_t> body,
                        bool may_close) {
    if (c.closing) return false;
    if (c.out.size() - c.out_sent + frame::kHeaderSize + body.size() > kMaxQueuedOut) {
        fail_connection(c, may_close);
        return false;
    }
    if (c.out_sent >= kCompactOutAt) {
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.out_sent));
        c.out_sent = 0;
    }
    const std::size_t needed = c.out.size() + frame::kHeaderSize + body.size();
    if (needed > c.out.capacity()) {
        // Grown here, not by the vector, so that what the uid is charged is what it holds.
        const std::size_t grown = std::max(needed, c.out.capacity() + c.out.capacity() / 2);
        if (!may_hold(c, c.in.capacity(), grown)) {
            fail_connection(c, may_close);
            return false;
        }
        c.out.reserve(grown);
        settle(c);
    }
    const auto head = frame::encode(h);
    c.out.insert(c.out.end(), head.begin(), head.end());
    c.out.insert(c.out.end(), body.begin(), body.end());
    return flush(c, may_close);
}

bool Server::Impl::flush(Connection& c, bool may_close) {
    if (c.closing) return false;
    while (c.out_sent < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out_sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            fail_connection(c, may_close);
            return false;
        }
    }
    if (c.out_sent == c.out.size()) {
        c.out.clear();
        c.out_sent = 0;
        if (c.out.capacity() > kKeepOutCapacity) {
            released_bytes += c.out.capacity();
            std::vector<std::uint8_t>().swap(c.out);
            settle(c);
        }
    }
    if (c.paused && c.out.size() - c.out_sent < kPauseRequestsAt) {
        c.paused = false;
        backlog.insert(c.fd);  // the requests already buffered go first
    }
    update_interest(c);
    return true;
}

void Server::Impl::update_interest(Connection& c) {
    const std::uint32_t interest =
        (c.paused || c.held ? 0u : EPOLLIN | EPOLLRDHUP) | (c.out.empty() ? 0u : EPOLLOUT);
    if (interest == c.interest) return;
    epoll_event ev{};
    ev.events = interest;
    ev.data.fd = c.fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
    c.interest = interest;
}

bool Server::Impl::reply_control(HandleId handle, ControlId request, int error,
                                 std::span<const std::uint8_t> data, bool may_close) {
    const auto it = by_handle.find(handle);
    if (it == by_handle.end()) return false;
    // A client that has closed its end makes the send fail at once (EPIPE).
    Connection& c = by_fd.at(it->second);
    return send(c,
                {static_cast<std::uint32_t>(data.size()), FrameType::ControlReply, request,
                 static_cast<std::uint32_t>(error), 0},
                data, may_close);
}

void Server::Impl::forget_later_controls(HandleId handle) {
    platform::MutexGuard guard(mutex);
    auto r = later_controls.lower_bound(std::make_pair(handle, ControlId{0}));
    while (r != later_controls.end() && r->first.first == handle) r = later_controls.erase(r);
}

bool Server::answer_later(ControlId& request) {
    Impl& s = *impl_;
    if (!s.on_loop_thread() || !s.handling) return false;
    Impl::Handling& h = *s.handling;
    if (!h.later) {
        platform::MutexGuard guard(s.mutex);
        if (!s.later_controls.emplace(std::make_pair(h.handle, h.request), h.out_size).second) {
            return false;
        }
        h.later = true;
    }
    request = h.request;
    return true;
}

bool Server::complete_control(HandleId handle, ControlId request,
                              std::span<const std::uint8_t> data, int error) {
    Impl& s = *impl_;
    const bool on_loop = s.on_loop_thread();
    {
        platform::MutexGuard guard(s.mutex);
        if (s.ended) return false;
        const auto it = s.later_controls.find(std::make_pair(handle, request));
        if (it == s.later_controls.end()) return false;
        const std::size_t capacity = it->second;
        s.later_controls.erase(it);
        if (error < 0 || error >= 4096) error = EIO;
        if (error != 0) data = {};
        if (data.size() > capacity) data = data.first(capacity);
        if (!on_loop) {
            Impl* self = &s;
            s.posted.push_back([self, handle, request, error,
                                copy = std::vector<std::uint8_t>(data.begin(), data.end())] {
                self->reply_control(handle, request, error, copy, true);
            });
        }
    }
    if (!on_loop) {
        s.wake();
        return true;
    }
    return s.reply_control(handle, request, error, data, false);
}

void Server::hold() {
    if (impl_->handling && impl_->on_loop_thread()) impl_->handling->held = true;
}

void Server::resume(HandleId handle) {
    Impl& s = *impl_;
    const auto it = s.by_handle.find(handle);
    if (it == s.by_handle.end()) return;
    Connection& c = s.by_fd.at(it->second);
    if (!c.held) return;
    c.held = false;
    s.backlog.insert(c.fd);
    s.update_interest(c);
}

void Server::refuse_action(std::uint32_t action) {
    if (impl_->handling) impl_->handling->refused_action = action;
}

}  // namespace devio
