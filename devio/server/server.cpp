// The driver daemon's side: the published socket, the credential check on every handle,
// the framing, the control table and the pending reads, all driven by one epoll loop.
#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "devio/client/devio.h"
#include "devio/server/devio_server.h"
#include "devio/server/internal.h"
#include "devio/wire/frame.h"
#include "devio/wire/ring.h"
#include "platform/thread_annotations.h"

namespace devio {

using frame::FrameType;

namespace {

using Clock = std::chrono::steady_clock;

// A client that stops reading its answers is dropped rather than buffered without end.
constexpr std::size_t kMaxQueuedOut = 4 * (frame::kMaxPayload + frame::kHeaderSize);
// Past this much queued for a client its requests wait (they would only queue more)
// until it has taken its answers.
constexpr std::size_t kPauseRequestsAt = 1024 * 1024;
// Sent bytes are dropped from the front of the queue once they are this many, and an
// emptied queue larger than one frame gives its memory back.
constexpr std::size_t kCompactOutAt = 256 * 1024;
constexpr std::size_t kKeepOutCapacity = frame::kMaxPayload + frame::kHeaderSize;
// The work of one wake-up is bounded so that every descriptor (the daemon's signals
// among them) gets its turn soon, however much one peer sends: receives and frames
// served per connection, and connections taken from the listening backlog.
constexpr int kReceivesPerTurn = 8;
constexpr int kFramesPerTurn = 256;
constexpr int kAcceptsPerTurn = 64;
// How often unfinished frames are looked at while there are any.
constexpr int kFrameSweepMs = 250;
// Memory given back to the allocator after closes; past this much it is returned to
// the system.
constexpr std::size_t kTrimAfterBytes = 16 * 1024 * 1024;
// The reads the server makes on its own to fill a handle's shared ring carry this bit;
// the ids a client chooses never do (they count up from 1).
constexpr ReadId kRingReadBit = 1ull << 63;
// Slots of replies taken from a ring per wake-up, so that one busy ring does not keep
// the loop from the others.
constexpr std::uint32_t kRingRepliesPerTurn = 2 * ring::kSlots;

struct Connection {
    HandleId id = 0;
    int fd = -1;
    unsigned uid = 0;
    // When the unfinished frame at the front of `in` started; none while no frame is
    // unfinished.
    std::optional<Clock::time_point> partial_since;
    frame::Inbox in;
    std::vector<std::uint8_t> out;
    std::size_t out_sent = 0;
    std::uint32_t interest = EPOLLIN | EPOLLRDHUP;  // what the loop waits for
    bool paused = false;                            // requests wait for answers to go
    bool held = false;     // the request at the front waits for the daemon's question (hold())
    bool closing = false;  // failed while closing it at once was not safe; a close is posted
    // The error of the first write refused: the handle's reads and writes fail with it
    // from then on, as they do at the client.
    int refused = 0;
    std::uint32_t capabilities = 0;          // offered by both sides
    std::unique_ptr<ring::DaemonSide> ring;  // the handle's shared ring, once set up
};

int errno_or(int fallback) {
    return errno != 0 ? errno : fallback;
}

}  // namespace

struct Server::Impl {
    ServerConfig config;
    std::string socket_path, entry_path;
    bool published = false;
    int listen_fd = -1;
    int epoll_fd = -1;
    int wake_fd = -1;
    std::optional<unsigned> group;
    std::map<std::uint32_t, const ControlEntry*> table;

    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> looping{false};
    std::atomic<std::thread::id> loop_id{};

    // Loop thread only.
    HandleId next_handle = 1;
    std::map<int, Connection> by_fd;
    std::map<HandleId, int> by_handle;
    std::map<int, std::function<void()>> watches;
    std::unordered_map<unsigned, std::size_t> handles_of_uid;
    std::size_t partial_frames = 0;  // connections with partial_since set
    Clock::time_point next_sweep{};
    std::size_t released_bytes = 0;  // freed since the last trim
    // Connections with whole frames left buffered when their turn ended: the socket may
    // have nothing more to wake the loop, so they are served on the next turn.
    std::set<int> backlog;
    // Rings by their daemon doorbell, and connections whose ring has work left for the
    // next turn (slots to fill, replies beyond a turn's share).
    std::map<int, int> ring_bells;
    std::set<int> ring_work;
    std::unordered_map<unsigned, std::size_t> rings_of_uid;

    mutable platform::Mutex mutex;
    // The pending reads of each handle, with their capacities: found, counted and
    // cancelled without scanning anybody else's.
    using Reads = std::unordered_map<ReadId, std::size_t>;
    std::unordered_map<HandleId, Reads> pending_reads TALV_GUARDED_BY(mutex);
    std::vector<std::function<void()>> posted TALV_GUARDED_BY(mutex);
    bool ended TALV_GUARDED_BY(mutex) = false;
    std::atomic<std::size_t> handles{0};

    // The control request whose handler runs now (loop thread only), and the requests
    // left for complete_control() with the output size their clients offered.
    struct Handling {
        HandleId handle = 0;
        ControlId request = 0;
        std::size_t out_size = 0;
        bool later = false;
        bool held = false;
        std::uint32_t refused_action = 0;
    };
    std::optional<Handling> handling;
    std::map<std::pair<HandleId, ControlId>, std::size_t> later_controls TALV_GUARDED_BY(mutex);

    int loop();
    void wake() const;
    void run_posted();
    void accept_all();
    void admit(int fd);
    void refuse(int fd, int error);
    void note_partial(Connection& c);
    void drop_stale_frames();
    void release_memory();
    int wait_timeout_ms() const;
    void on_connection_event(int fd, std::uint32_t events);
    bool read_frames(Connection& c);
    enum class Served { All, Budget, Paused, Held, Gone, Bad };
    void update_interest(Connection& c);
    Served serve_buffered(Connection& c, int& budget);
    void serve_backlog();
    bool handle_frame(Connection& c, const frame::Header& h, std::span<std::uint8_t> body);
    bool same_version(Connection& c, std::uint32_t client_version);
    void do_control(Connection& c, const frame::Header& h, std::span<const std::uint8_t> body);
    void do_read(Connection& c, const frame::Header& h);
    void do_write(Connection& c, const frame::Header& h, std::span<std::uint8_t> body);
    void take_write(Connection& c, std::uint64_t id, const WrittenMessage& message);
    // The shared ring (ring.h).
    bool setup_ring(Connection& c, const frame::Header& h);
    void on_ring_bell(int fd);
    void serve_ring_work();
    bool serve_ring(Connection& c);
    // Empty, AtMarker, Matched or Bad: never a single Message, nor OverBudget.
    using Drained = ring::DaemonSide::Taken;
    Drained drain_replies(Connection& c, std::uint64_t frame_id);
    bool fill_ring(Connection& c);
    void ring_request(Connection& c, int error, std::span<const std::uint8_t> data, bool may_close);
    void cut_off(Connection& c, const char* why, bool may_close);
    void do_cancel(Connection& c, const frame::Header& h);
    // Sending and flushing close a connection that fails; with may_close false (inside
    // a daemon's callback, whose state must not change under it) the close is posted.
    bool send(Connection& c, const frame::Header& h, std::span<const std::uint8_t> body,
              bool may_close = true);
    bool flush(Connection& c, bool may_close = true);
    void fail_connection(Connection& c, bool may_close);
    void close_connection(int fd);
    void cancel_reads(HandleId handle);
    void reply_read(HandleId handle, ReadId read, int error, std::span<const std::uint8_t> data,
                    bool may_close);
    bool reply_control(HandleId handle, ControlId request, int error,
                       std::span<const std::uint8_t> data, bool may_close);
    void forget_later_controls(HandleId handle);
    bool may_transfer(const Connection& c) const {
        return !config.callbacks.may_transfer || config.callbacks.may_transfer(c.id);
    }
    bool on_loop_thread() const { return looping && loop_id.load() == std::this_thread::get_id(); }
    void withdraw_now();
    void arm_listener(bool on);
    bool listening = true;
};

void Server::Impl::arm_listener(bool on) {
    epoll_event ev{};
    ev.events = on ? EPOLLIN : 0u;
    ev.data.fd = listen_fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
    listening = on;
}

// ---- the loop ---------------------------------------------------------------------------

void Server::Impl::wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
}

void Server::Impl::run_posted() {
    std::uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(wake_fd, &value, sizeof value);
    std::vector<std::function<void()>> work;
    {
        platform::MutexGuard guard(mutex);
        work.swap(posted);
    }
    for (auto& fn : work) fn();
}

int Server::Impl::loop() {
    if (epoll_fd < 0 || wake_fd < 0) {
        errno = EBADF;
        return -1;
    }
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
        serve_backlog();
        for (int i = 0; i < n && !stopping; ++i) {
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

// ---- handles ----------------------------------------------------------------------------

void Server::Impl::accept_all() {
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

// Answers a connection that is not served with Refused and the reason, then closes it.
void Server::Impl::refuse(int fd, int error) {
    const auto refused =
        frame::encode({0, FrameType::Refused, 0, static_cast<std::uint32_t>(error), 0});
    [[maybe_unused]] ssize_t n =
        ::send(fd, refused.data(), refused.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

void Server::Impl::admit(int fd) {
    // With open_to_all the daemon decides per handle (on_admit and after).
    const auto peer = peer_credentials(fd, group);
    if (!peer || (!peer->may_open && !config.open_to_all)) {
        refuse(fd, kErrDenied);
        return;
    }
    std::size_t& held = handles_of_uid[peer->uid];
    if (held >= kMaxHandlesPerUser) {
        refuse(fd, kErrTooMany);
        return;
    }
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
        if (config.callbacks.on_admit && config.callbacks.on_closed) config.callbacks.on_closed(id);
        return;
    }
    ++held;
    Connection& c = by_fd[fd];
    c.id = id;
    c.fd = fd;
    c.uid = peer->uid;
    by_handle[id] = fd;
    ++handles;
    const std::uint32_t offered = config.shared_ring ? frame::kCapabilities : 0;
    if (!send(c, {0, FrameType::Welcome, 0, frame::kProtocolVersion, offered}, {})) return;
    if (config.callbacks.on_open) config.callbacks.on_open(id);
}

// Starts or ends the clock of a connection's unfinished frame. Whole frames that wait
// for their turn (or for the client to take its answers) are not the client's delay.
void Server::Impl::note_partial(Connection& c) {
    frame::Header h;
    std::span<std::uint8_t> body;
    const bool partial = c.in.held() > 0 && c.in.next(h, body) == frame::Inbox::Next::Partial;
    if (partial == c.partial_since.has_value()) return;
    if (partial) {
        c.partial_since = Clock::now();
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
    std::vector<int> stale;
    for (const auto& [fd, c] : by_fd) {
        if (c.partial_since && now - *c.partial_since >= limit) stale.push_back(fd);
    }
    for (const int fd : stale) {
        const auto refused = frame::encode({0, FrameType::Refused, 0, ETIMEDOUT, 0});
        [[maybe_unused]] ssize_t n =
            ::send(fd, refused.data(), refused.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close_connection(fd);
    }
    next_sweep = now + std::chrono::milliseconds(kFrameSweepMs);
}

int Server::Impl::wait_timeout_ms() const {
    if (!backlog.empty() || !ring_work.empty()) return 0;
    if (partial_frames == 0) return -1;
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
        // A frame finished: the clock restarts for the next one.
        if (c.partial_since) {
            c.partial_since.reset();
            --partial_frames;
        }
    }
}

// Serves what has arrived, a bounded amount per call: what is left waits for the next
// turn (in the socket, whose wait is level-triggered, or in the backlog). False when
// the connection ends.
bool Server::Impl::read_frames(Connection& c) {
    const int fd = c.fd;
    int budget = kFramesPerTurn;
    bool drained = false;
    for (int turn = 0;; ++turn) {
        switch (serve_buffered(c, budget)) {
            case Served::Bad:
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
        if (!c.in.make_room()) return false;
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
    const std::size_t out_size = h.arg1;
    if (!entry || !entry->handler || body.size() < entry->in_min || body.size() > entry->in_max ||
        out_size < entry->out_min || out_size > frame::kMaxPayload) {
        send(c, {0, FrameType::ControlReply, h.id, EINVAL, 0}, {});
        return;
    }
    std::vector<std::uint8_t> out(out_size, 0);
    std::size_t returned = 0;
    const HandleId handle = c.id;
    const int fd = c.fd;
    handling = Handling{handle, h.id, out_size, false};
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
         std::span(out.data(), returned));
}

void Server::Impl::do_read(Connection& c, const frame::Header& h) {
    const auto& on_read = config.callbacks.on_read;
    if (c.refused != 0) {
        send(c, {0, FrameType::ReadReply, h.id, static_cast<std::uint32_t>(c.refused), 0}, {});
        return;
    }
    // The ids with the ring's bit are the server's own.
    int error = on_read && (h.id & kRingReadBit) == 0 ? 0 : EINVAL;
    if (error == 0 && !may_transfer(c)) error = EACCES;
    if (error == 0) {
        platform::MutexGuard guard(mutex);
        Reads& reads = pending_reads[c.id];
        if (reads.size() >= kMaxPendingReads) {
            error = kErrNoRoom;
        } else if (!reads.emplace(h.id, h.arg1).second) {
            error = EINVAL;
        }
    }
    if (error != 0) {
        send(c, {0, FrameType::ReadReply, h.id, static_cast<std::uint32_t>(error), 0}, {});
        return;
    }
    on_read(c.id, h.id, h.arg1);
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

void Server::Impl::do_cancel(Connection& c, const frame::Header& h) {
    bool erased = false;
    {
        platform::MutexGuard guard(mutex);
        const auto reads = pending_reads.find(c.id);
        erased = reads != pending_reads.end() && reads->second.erase(h.id) > 0;
    }
    if (erased && config.callbacks.on_cancel) config.callbacks.on_cancel(c.id, h.id);
}

void Server::Impl::reply_read(HandleId handle, ReadId read, int error,
                              std::span<const std::uint8_t> data, bool may_close) {
    const auto it = by_handle.find(handle);
    if (it == by_handle.end()) return;
    Connection& c = by_fd.at(it->second);
    if (c.ring && (read & kRingReadBit) != 0) {
        ring_request(c, error, data, may_close);
        return;
    }
    if (c.ring && c.ring->waits_for_read() && error != EMSGSIZE) {
        // The large request went by frame: the slots fill again.
        c.ring->resume_after_read();
        ring_work.insert(c.fd);
    }
    send(c,
         {static_cast<std::uint32_t>(data.size()), FrameType::ReadReply, read,
          static_cast<std::uint32_t>(error), 0},
         data, may_close);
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
    const auto head = frame::encode(h);
    c.out.insert(c.out.end(), head.begin(), head.end());
    c.out.insert(c.out.end(), body.begin(), body.end());
    return flush(c, may_close);
}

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

// Forgets every pending read of a handle and tells the daemon.
void Server::Impl::cancel_reads(HandleId handle) {
    Reads cancelled;
    {
        platform::MutexGuard guard(mutex);
        const auto it = pending_reads.find(handle);
        if (it == pending_reads.end()) return;
        cancelled.swap(it->second);
        pending_reads.erase(it);
    }
    if (config.callbacks.on_cancel) {
        for (const auto& [read, capacity] : cancelled) config.callbacks.on_cancel(handle, read);
    }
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

void Server::Impl::close_connection(int fd) {
    const auto it = by_fd.find(fd);
    if (it == by_fd.end()) return;
    const HandleId handle = it->second.id;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    if (it->second.partial_since) --partial_frames;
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
    by_fd.erase(it);
    by_handle.erase(handle);
    --handles;
    if (!listening && listen_fd >= 0) arm_listener(true);
    forget_later_controls(handle);
    cancel_reads(handle);
    if (config.callbacks.on_closed) config.callbacks.on_closed(handle);
}

// ---- the shared ring ----------------------------------------------------------------------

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

// ---- Server -----------------------------------------------------------------------------

Server::Server() : impl_(std::make_unique<Impl>()) {
    impl_->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->epoll_fd >= 0 && impl_->wake_fd >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = impl_->wake_fd;
        ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, impl_->wake_fd, &ev);
    }
}

Server::~Server() {
    stop();
    withdraw();
    if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
    if (impl_->epoll_fd >= 0) ::close(impl_->epoll_fd);
}

int Server::publish(ServerConfig config, std::string* why) {
    Impl& s = *impl_;
    std::string reason;
    const auto explain = [&](const std::string& text) {
        if (why) *why = text;
    };
    explain("");
    if (s.published || s.epoll_fd < 0 || s.wake_fd < 0) {
        errno = s.published ? EALREADY : EBADF;
        return -1;
    }
    if (!valid_stem(config.name) || config.class_guid.empty() ||
        config.hardware_id.find('\n') != std::string::npos ||
        config.class_guid.find('\n') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    if (prepare_registry_dir(reason, config.open_to_all) != 0) {
        const int e = errno;
        explain(reason);
        errno = e;
        return -1;
    }
    const std::string dir = registry_dir();
    s.group = devio_group_id();
    s.socket_path = dir + "/" + config.name + kSocketSuffix;
    s.entry_path = dir + "/" + config.name + kEntrySuffix;

    const int fd = listen_at(s.socket_path, config.open_to_all);
    if (fd < 0) {
        const int e = errno;
        explain("cannot listen at " + s.socket_path + ": " + std::strerror(e));
        errno = e;
        return -1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    const RegistryEntry entry{upper_ascii(config.class_guid), config.hardware_id, realtime_ns()};
    if (::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0 ||
        write_entry_file(s.entry_path, entry) != 0) {
        const int e = errno_or(EIO);
        explain("cannot write " + s.entry_path + ": " + std::strerror(e));
        ::close(fd);
        ::unlink(s.socket_path.c_str());
        errno = e;
        return -1;
    }
    s.listen_fd = fd;
    s.config = std::move(config);
    for (const ControlEntry& e : s.config.controls) s.table[e.code] = &e;
    s.published = true;
    return 0;
}

const std::string& Server::path() const {
    static const std::string none;
    return impl_->published ? impl_->socket_path : none;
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
    impl_->thread = std::thread([s] { s->loop(); });
    return 0;
}

void Server::stop() {
    impl_->stopping = true;
    if (impl_->wake_fd >= 0) impl_->wake();
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
        impl_->thread.join();
    }
    if (!impl_->looping) {
        platform::MutexGuard guard(impl_->mutex);
        impl_->ended = true;
        impl_->posted.clear();
    }
}

void Server::withdraw() {
    // The loop's own state is touched only on the loop thread: hand the work over while
    // it runs elsewhere. When the loop ends first the posted work is dropped, the promise
    // breaks, and the loop's state is free to touch here.
    if (impl_->looping && impl_->loop_id.load() != std::this_thread::get_id()) {
        auto done = std::make_shared<std::promise<void>>();
        auto ran = std::make_shared<std::atomic<bool>>(false);
        std::future<void> finished = done->get_future();
        Impl* s = impl_.get();
        if (post([s, done = std::move(done), ran] {
                s->withdraw_now();
                *ran = true;
                done->set_value();
            })) {
            finished.wait();
            if (*ran) return;
        }
    }
    impl_->withdraw_now();
}

void Server::Impl::withdraw_now() {
    if (!published) return;
    ::unlink(entry_path.c_str());
    ::unlink(socket_path.c_str());
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
    ::close(listen_fd);
    listen_fd = -1;
    while (!by_fd.empty()) close_connection(by_fd.begin()->first);
    published = false;
}

bool Server::complete_read(HandleId handle, ReadId read, std::span<const std::uint8_t> data,
                           int error) {
    Impl& s = *impl_;
    // On the loop thread the answer goes out at once (the caller is a callback, so a
    // failure closes the handle later); elsewhere the loop sends a copy.
    const bool on_loop = s.looping && s.loop_id.load() == std::this_thread::get_id();
    {
        platform::MutexGuard guard(s.mutex);
        if (s.ended) return false;
        const auto reads = s.pending_reads.find(handle);
        if (reads == s.pending_reads.end()) return false;
        const auto it = reads->second.find(read);
        if (it == reads->second.end()) return false;
        const std::size_t capacity = it->second;
        reads->second.erase(it);
        if (error == 0 && data.size() > capacity) error = EMSGSIZE;
        if (error < 0 || error >= 4096) error = EIO;
        if (error != 0) data = {};
        if (!on_loop) {
            Impl* self = &s;
            s.posted.push_back([self, handle, read, error,
                                copy = std::vector<std::uint8_t>(data.begin(), data.end())] {
                self->reply_read(handle, read, error, copy, true);
            });
        }
    }
    if (on_loop) {
        s.reply_read(handle, read, error, data, false);
    } else {
        s.wake();
    }
    return true;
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
    if (s.watches.erase(fd) > 0) ::epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

void Server::close_handle(HandleId handle) {
    const auto it = impl_->by_handle.find(handle);
    if (it != impl_->by_handle.end()) impl_->close_connection(it->second);
}

std::size_t Server::handle_count() const {
    return impl_->handles.load();
}

}  // namespace devio
