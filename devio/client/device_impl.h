// A device handle's state, shared by its two files: the handle and its frames
// (device.cpp) and its shared ring (device_ring.cpp). Private to devio/client.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "devio/client/devio.h"
#include "devio/client/internal.h"
#include "devio/wire/frame.h"
#include "devio/wire/ring.h"
#include "platform/thread_annotations.h"

namespace devio {

using Clock = std::chrono::steady_clock;
using frame::FrameType;

enum class OpKind { Control, Read, Write };

struct Overlapped::State {
    OpKind kind = OpKind::Read;
    Event* event = nullptr;
    std::uint64_t source = 0;        // the token of the event's source while pending
    std::uint64_t bell_source = 0;   // a ring read's second source: the ring's doorbell
    std::span<std::uint8_t> buffer;  // where a reply's bytes go (read, control)

    platform::Mutex mutex;
    bool done TALV_GUARDED_BY(mutex) = false;
    int error TALV_GUARDED_BY(mutex) = kErrPending;
    std::size_t bytes TALV_GUARDED_BY(mutex) = 0;
    int waiter TALV_GUARDED_BY(mutex) = -1;  // the waker of a thread waiting for it
    bool ring = false;  // a read served from the shared ring (no frame carries it)
};

using OpState = Overlapped::State;

void close_all(std::vector<int>& fds);

struct Device::Impl {
    explicit Impl(int socket) : fd(socket) {}
    ~Impl() {
        ::close(fd);
        close_all(passed);
    }

    const int fd;
    // Requests wait kInteractiveRequestTimeoutMs while an agent may still be asking.
    std::atomic<bool> interactive{false};
    // The action named by the last refusal of a control request (frame::kAction*).
    std::atomic<std::uint32_t> refused_action{0};
    std::atomic<std::uint64_t> next_id{1};
    platform::Mutex send_mutex;
    platform::Mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<OpState>> pending TALV_GUARDED_BY(mutex);
    bool broken TALV_GUARDED_BY(mutex) = false;  // connection gone or closed
    int broken_error TALV_GUARDED_BY(mutex) = kErrGone;
    // The error of the first write the driver refused: reads and writes fail with it
    // from then on (control requests go on).
    int refused TALV_GUARDED_BY(mutex) = 0;
    std::weak_ptr<Impl> self;  // what an event's source holds on to

    platform::Mutex read_mutex;
    frame::Inbox inbox TALV_GUARDED_BY(read_mutex);
    // Descriptors that came with the daemon's frames, for the RingReady among them.
    std::vector<int> passed TALV_GUARDED_BY(read_mutex);

    std::uint32_t capabilities = 0;  // offered by both sides
    // Taken before `mutex`. The ring, once set up, stays until the handle is gone.
    platform::Mutex ring_mutex;
    std::unique_ptr<ring::ClientSide> ring TALV_GUARDED_BY(ring_mutex);
    // Reads waiting for a request from the ring, oldest first (cancelled ones are skipped).
    std::deque<std::uint64_t> ring_reads TALV_GUARDED_BY(ring_mutex);
    std::atomic<int> ring_bell{-1};  // the ring's client doorbell, for waits
    bool lend TALV_GUARDED_BY(ring_mutex) = false;
    // The request slot a read left its request in, until it is given back.
    std::span<std::uint8_t> lent TALV_GUARDED_BY(ring_mutex);
    // A marker took the place of a request too large for a slot: reads go by frame
    // until one has ended otherwise than for want of room.
    std::atomic<bool> read_by_frame{false};

    void pump();
    void pump_ring();
    void serve_ring_reads() TALV_REQUIRES(ring_mutex);
    bool read_from_ring(std::span<std::uint8_t> buffer, Overlapped& ov) TALV_REQUIRES(ring_mutex);
    void give_back_lent() TALV_REQUIRES(ring_mutex);
    bool write_to_ring(std::span<const std::uint8_t> data, Overlapped& ov)
        TALV_REQUIRES(ring_mutex);
    bool wait_for_reply_room(Clock::time_point deadline) TALV_REQUIRES(ring_mutex);
    void read_by_frame_instead(std::uint64_t id, const std::shared_ptr<OpState>& op);
    bool take_frames() TALV_REQUIRES(read_mutex);
    ssize_t receive(std::span<std::uint8_t> space) TALV_REQUIRES(read_mutex);
    bool dispatch(const frame::Header& h, std::span<const std::uint8_t> payload);
    void fail_all(int error) TALV_REQUIRES(mutex);
    void refuse_transfers(int error);
    void break_connection(int error);
    int abandon(std::uint64_t id, OpState& op, int send_result);
    int send_frame(const frame::Header& h, std::span<const std::uint8_t> payload,
                   Clock::time_point deadline);
    std::shared_ptr<OpState> begin(OpKind kind, Event* event, std::uint64_t& id, int& error,
                                   int ring_bell_fd = -1);
    bool wait_for(OpState& op, std::optional<Clock::time_point> deadline);
    int wait_or_time_out(std::uint64_t id, OpState& op, Clock::time_point deadline);
    void shut_down();
};

// Ends a request: copies its bytes, records the outcome, sets its event and wakes its
// waiter. The caller holds Impl::mutex and has taken the request out of the table.
void finish(OpState& op, int error, std::span<const std::uint8_t> data, std::size_t bytes);

int poll_ms_until(Clock::time_point deadline);

// The common start of an overlapped operation: the checks, a fresh id, and the
// operation bound to `ov`. Null with the last error set when it cannot start.
std::shared_ptr<OpState> start_overlapped(const std::shared_ptr<Device::Impl>& impl, OpKind kind,
                                          std::size_t size, Overlapped& ov, std::uint64_t& id,
                                          int ring_bell_fd = -1);

}  // namespace devio
