// Ring serving: a handle's reads and writes through its shared ring (ring.h).
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "devio/server/server_impl.h"

namespace devio {

bool Server::Impl::setup_ring(Connection& c, const frame::Header& h) {
    int error = 0;
    const auto rings = rings_of_uid.find(c.uid);
    if (c.ring) {
        error = EALREADY;
    } else if (!may_transfer(c)) {
        error = EACCES;  // nothing shared before the handle may use it
    } else if (!config.callbacks.on_read || !config.callbacks.on_write) {
        error = ENOTSUP;
    } else if (c.out.size() != c.out_sent) {
        error = EBUSY;  // the descriptors must ride with the answer's first byte
    } else if (rings != rings_of_uid.end() && rings->second >= kMaxRingsPerUser) {
        error = kErrTooMany;
    }
    auto r = std::make_unique<ring::DaemonSide>();
    int memfd = -1;
    if (error == 0 && !r->create(memfd, config.private_write_head)) error = errno_or(ENOMEM);
    if (error == 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = r->bell_in();
        if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, r->bell_in(), &ev) != 0) error = errno_or(ENOMEM);
    }
    ssize_t n = -1;
    if (error == 0) {
        r->start_idle();
        auto head = frame::encode({0, FrameType::RingReady, h.id, 0, 0});
        const int fds[3] = {memfd, r->bell_in(), r->bell_out()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
        iovec iov{head.data(), head.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof fds);
        std::memcpy(CMSG_DATA(cm), fds, sizeof fds);
        do {
            n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            error = errno == EAGAIN || errno == EWOULDBLOCK ? EBUSY : errno_or(EIO);
            ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, r->bell_in(), nullptr);
            if (error != EBUSY) return false;
        } else if (static_cast<std::size_t>(n) < head.size()) {
            c.out.insert(c.out.end(), head.begin() + n, head.end());
        }
    }
    if (memfd >= 0) ::close(memfd);  // the mapping stays
    if (error != 0) {
        send(c, {0, FrameType::RingReady, h.id, static_cast<std::uint32_t>(error), 0}, {});
        return true;
    }
    ring_bells[r->bell_in()] = c.fd;
    ++rings_of_uid[c.uid];
    c.ring = std::move(r);
    ring_work.insert(c.fd);  // fill the request slots
    return flush(c);
}

void Server::Impl::on_ring_bell(int fd) {
    const auto it = by_fd.find(fd);
    if (it == by_fd.end() || !it->second.ring) return;
    ring::drain_bell(it->second.ring->bell_in());
    serve_ring(it->second);
}

void Server::Impl::serve_ring_work() {
    std::set<int> work;
    work.swap(ring_work);
    for (const int fd : work) {
        if (stopping) return;
        const auto it = by_fd.find(fd);
        if (it != by_fd.end() && it->second.ring) serve_ring(it->second);
    }
}

// Takes the replies that have come and fills the request slots that are free. False
// when the connection has gone.
bool Server::Impl::serve_ring(Connection& c) {
    if (c.closing) return false;
    const int fd = c.fd;
    const Drained drained = drain_replies(c, 0);
    if (!by_fd.count(fd)) return false;
    if (drained == Drained::Bad) {
        cut_off(c, "wrote what its shared ring cannot hold", true);
        return false;
    }
    return fill_ring(c);
}

// Takes the replies in the slots, in order, up to a marker. With `frame_id` (a write
// that came as a frame) the marker must be that write's: it is taken too (Matched).
Server::Impl::Drained Server::Impl::drain_replies(Connection& c, std::uint64_t frame_id) {
    const int fd = c.fd;
    std::uint32_t taken = 0;
    for (;;) {
        const bool budget_left = taken < kRingRepliesPerTurn || frame_id != 0;
        const ring::DaemonSide::Reply reply = c.ring->take_reply(frame_id, budget_left);
        if (reply.taken == Drained::OverBudget) {
            ring_work.insert(fd);  // the rest on the next turn
            return Drained::Empty;
        }
        if (reply.taken != Drained::Message) return reply.taken;
        ++taken;
        take_write(c, reply.id, WrittenMessage{reply.head, reply.rest});
        if (!by_fd.count(fd)) return Drained::Empty;
        c.ring->release_reply();
        if (c.closing) return Drained::Empty;
    }
}

// Makes a read of the daemon's for every request slot neither filled nor promised.
bool Server::Impl::fill_ring(Connection& c) {
    const auto& on_read = config.callbacks.on_read;
    const int fd = c.fd;
    const HandleId handle = c.id;
    for (;;) {
        ring::DaemonSide& r = *c.ring;
        if (c.closing || c.refused != 0 || r.waits_for_read() || r.ended()) return true;
        switch (r.room_for_read()) {
            case ring::DaemonSide::Room::Free:
                break;
            case ring::DaemonSide::Room::Full:
                return true;
            case ring::DaemonSide::Room::TailOutOfBounds:
                cut_off(c, "moved its shared ring's request tail out of bounds", true);
                return false;
        }
        const ReadId read = kRingReadBit | r.next_read_number();
        {
            platform::MutexGuard guard(mutex);
            Reads& reads = pending_reads[handle];
            if (reads.size() >= kMaxPendingReads) return true;
            reads.emplace(read, ring::kSlotPayload);
        }
        r.read_made();
        on_read(handle, read, ring::kSlotPayload);
        if (!by_fd.count(fd)) return false;
    }
}

// Puts the answer to one of the daemon's reads into the next request slot.
void Server::Impl::ring_request(Connection& c, int error, std::span<const std::uint8_t> data,
                                bool may_close) {
    c.ring->read_answered();
    ring_work.insert(c.fd);
    if (c.closing) return;
    switch (c.ring->put_request(error, data)) {
        case ring::DaemonSide::Put::Done:
            return;
        case ring::DaemonSide::Put::TailOutOfBounds:
            cut_off(c, "moved its shared ring's request tail out of bounds", may_close);
            return;
        case ring::DaemonSide::Put::Full:
            cut_off(c, "left no room in its shared ring", may_close);
            return;
    }
}

void Server::Impl::cut_off(Connection& c, const char* why, bool may_close) {
    std::fprintf(stderr, "devio: handle %llu %s; closed\n", static_cast<unsigned long long>(c.id),
                 why);
    fail_connection(c, may_close);
}

}  // namespace devio
