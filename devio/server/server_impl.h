// The server's state, shared by the files that serve it one job each: connections and
// admission (connections.cpp), framing and dispatch (dispatch.cpp), pending reads
// (pending_reads.cpp), ring serving (ring_serving.cpp), publishing (publishing.cpp) and
// the loop (loop.cpp). Private to devio/server.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "devio/server/devio_server.h"
#include "devio/server/internal.h"
#include "devio/server/limits.h"
#include "devio/wire/frame.h"
#include "devio/wire/ring.h"
#include "platform/thread_annotations.h"

namespace devio {

using frame::FrameType;

using Clock = std::chrono::steady_clock;

// A client that stops reading its answers is dropped rather than buffered without end.
constexpr std::size_t kMaxQueuedOut = 4 * (frame::kMaxPayload + frame::kHeaderSize);
// Past this much queued for a client its requests wait (they would only queue more)
// until it has taken its answers.
constexpr std::size_t kPauseRequestsAt = 1024 * 1024;
// Sent bytes are dropped from the front of the queue once they are this many; an
// emptied queue larger than kKeepOutCapacity gives its memory back.
constexpr std::size_t kCompactOutAt = 256 * 1024;
// The work of one wake-up is bounded so that every descriptor (the daemon's signals
// among them) gets its turn soon, however much one peer sends: receives and frames
// served per connection, and connections taken from the listening backlog.
constexpr int kReceivesPerTurn = 8;
constexpr int kFramesPerTurn = 256;
// Frames served a turn for all the handles of one uid together (root's are not counted).
constexpr int kFramesPerUserTurn = 512;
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
    // The bytes charged to the uid's budget: the input buffer beyond its base size and
    // the answers' queue beyond kKeepOutCapacity.
    std::size_t charged = 0;
};

inline int errno_or(int fallback) {
    return errno != 0 ? errno : fallback;
}

struct Server::Impl {
    ServerConfig config;
    std::string socket_path, entry_path;
    bool published = false;
    int listen_fd = -1;
    int epoll_fd = -1;
    int wake_fd = -1;
    std::optional<unsigned> group;
    std::map<std::uint32_t, const ControlEntry*> table;
    // What the handlers write their answers into, as large as the largest answer of the
    // table: only what they return is queued for the client.
    std::vector<std::uint8_t> answer;
    UidBudget budget;
    LimitLog limit_log;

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
    // The frames of each uid's handles served this turn.
    std::unordered_map<unsigned, int> frames_served;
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
    // Says in the log that `uid` met `limit` (`what` happened), unless such a line went
    // out lately.
    void log_limit(unsigned uid, Limit limit, const std::string& what);
    // The bytes `c` would hold against its uid's budget with an input buffer and an
    // answers' queue of these capacities; whether the budget allows them (else the
    // limit is logged).
    bool may_hold(Connection& c, std::size_t in_capacity, std::size_t out_capacity);
    // Charges the uid what `c` holds now.
    void settle(Connection& c);

    void admit(int fd);
    void refuse(int fd, int error);
    // Sends Refused with `error` straight on the socket (before a close).
    static void tell_refused(int fd, int error);
    void note_partial(Connection& c);
    void drop_stale_frames();
    void release_memory();
    int wait_timeout_ms() const;
    void on_connection_event(int fd, std::uint32_t events);
    bool read_frames(Connection& c);
    bool read_frames(Connection& c, int& budget);
    bool take_room(Connection& c);
    void refuse_oversized(Connection& c);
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

}  // namespace devio
