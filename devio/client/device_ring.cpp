// A device handle's shared ring (ring.h): reads served from its request slots and
// writes put into its reply slots, with frames kept for what does not fit.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "devio/client/device_impl.h"
#include "devio/client/internal.h"

namespace devio {

// Moves a device handle's reads and writes through memory shared with the daemon, falling back to
// socket frames for what a slot cannot hold. Setup asks for the ring with a control frame, and the
// descriptors that arrive with the answer are what the ring attaches to. A read queues its id, and
// the serving loop pairs queued ids with filled request slots, oldest first; a write waits for a
// free reply slot, publishes it and finishes its own operation. Queue, loan and slots are guarded
// by `ring_mutex`, which is taken before `mutex`, the lock on the table of pending operations.
bool Device::attach_ring() {
    const std::shared_ptr<Impl> impl = impl_;
    if (!impl || (impl->capabilities & frame::kCapRing) == 0) {
        set_last_error(impl ? ENOTSUP : EBADF);
        return false;
    }
    {
        platform::MutexGuard guard(impl->ring_mutex);
        if (impl->ring) return true;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    std::uint64_t id = 0;
    int error = 0;
    const auto op = impl->begin(OpKind::Control, nullptr, id, error);
    if (!op) {
        set_last_error(error);
        return false;
    }
    const int sent = impl->send_frame({0, FrameType::RingSetup, id, 0, 0}, {}, deadline);
    if (sent != 0) impl->abandon(id, *op, sent);
    error = impl->wait_or_time_out(id, *op, deadline);
    std::vector<int> fds;
    {
        platform::MutexGuard guard(impl->read_mutex);
        fds.swap(impl->passed);
    }
    auto r = std::make_unique<ring::ClientSide>();
    if (error == 0 && !r->attach(fds)) error = EPROTO;
    if (error != 0) {
        close_all(fds);
        set_last_error(error);
        return false;
    }
    platform::MutexGuard guard(impl->ring_mutex);
    impl->ring_bell.store(r->bell());
    impl->ring = std::move(r);
    return true;
}

// Reads the atomic doorbell instead of taking `ring_mutex`, which a writer can hold for as long as
// it waits for room.
bool Device::has_ring() const {
    const std::shared_ptr<Impl> impl = impl_;
    return impl && impl->ring_bell.load() >= 0;
}

std::span<std::uint8_t> Device::ring_region() const {
    const std::shared_ptr<Impl> impl = impl_;
    if (!impl) return {};
    platform::MutexGuard guard(impl->ring_mutex);
    return impl->ring ? impl->ring->bytes() : std::span<std::uint8_t>();
}

void Device::Impl::pump_ring() {
    platform::MutexGuard guard(ring_mutex);
    if (!ring) return;
    // The doorbell is drained before the slots are looked at, so a request arriving in between
    // rings again and its wake-up is not lost.
    ring->drain();
    serve_ring_reads();
}

// Hands the requests in the slots to the reads waiting for them, in order.
void Device::Impl::serve_ring_reads() {
    ring::ClientSide::Request request;
    // `next_request` only looks at the slot; `take_request` gives it up. With a 100-byte request
    // and queued reads of 64 and 128 bytes, the first read ends with EMSGSIZE and the second gets
    // the same request on the next turn.
    while (lent.empty() && !ring_reads.empty() && ring->next_request(request)) {
        const ring::SlotHeader& sh = request.header;
        const std::uint64_t id = ring_reads.front();
        std::shared_ptr<OpState> op;
        {
            platform::MutexGuard guard(mutex);
            const auto it = pending.find(id);
            if (it == pending.end()) {
                // The slot is left alone, so the request goes to the next read in the queue.
                ring_reads.pop_front();  // cancelled
                continue;
            }
            op = it->second;
            // A malformed slot ends more than this read: the connection is marked broken and the
            // pending operations fail with EPROTO.
            if (!request.sane) {
                ring_reads.clear();
                broken = true;
                fail_all(EPROTO);
                return;
            }
            // A marker leaves the read in `pending`, because the read goes on under the same id by
            // frame.
            if (sh.status != ring::kMarker) {
                pending.erase(it);
                ring_reads.pop_front();
                if (sh.status != 0) {
                    finish(*op, static_cast<int>(sh.status), {}, 0);
                } else if (sh.length > op->buffer.size()) {
                    // Kept for a read with room for it, as the daemon keeps a message.
                    finish(*op, EMSGSIZE, {}, 0);
                    continue;
                } else if (lend) {
                    // The reader learns the length but gets no copy; it finds the bytes in place
                    // through `lent_request`.
                    finish(*op, 0, {}, sh.length);
                    lent = std::span(request.payload, sh.length);
                } else {
                    finish(*op, 0, std::span(request.payload, sh.length), sh.length);
                }
            }
        }
        // A request of length 0 makes an empty span, so it never counts as lent and its slot is
        // taken at once below.
        if (!lent.empty()) return;  // the slot is the reader's until it gives it back
        ring->take_request();
        if (sh.status == ring::kMarker) {
            ring_reads.pop_front();
            read_by_frame.store(true);
            // Called after `mutex` is released, since it locks `mutex` itself.
            read_by_frame_instead(id, op);
            return;
        }
    }
}

// The request behind a marker is larger than a slot: the read that met the marker asks
// the daemon for it with a frame instead.
void Device::Impl::read_by_frame_instead(std::uint64_t id, const std::shared_ptr<OpState>& op) {
    {
        platform::MutexGuard guard(mutex);
        // The read may have been cancelled or failed while `mutex` was free.
        if (pending.find(id) == pending.end()) return;
        op->ring = false;
        // The answer will no longer come through the ring, so the event stops watching the
        // doorbell.
        if (op->event && op->bell_source != 0) {
            detach_source(*op->event, op->bell_source);
            op->bell_source = 0;
        }
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    const frame::Header h{0, FrameType::Read, id, 0, static_cast<std::uint32_t>(op->buffer.size())};
    const int sent = send_frame(h, {}, deadline);
    if (sent != 0) abandon(id, *op, sent);
}

bool Device::Impl::read_from_ring(std::span<std::uint8_t> buffer, Overlapped& ov) {
    // A new read ends the previous loan, so spans from `lent_request` must not be used past this
    // point. With a loan outstanding, the serving loop would hand out nothing.
    give_back_lent();
    std::uint64_t id = 0;
    const auto op =
        start_overlapped(self.lock(), OpKind::Read, buffer.size(), ov, id, ring->bell());
    if (!op) return false;
    op->buffer = buffer;
    ring_reads.push_back(id);
    // A request may already be waiting in a slot, so the read can finish before this returns. True
    // means that it started, not that it has data.
    serve_ring_reads();
    return true;
}

// Does the `take_request` that the serving loop put off when it lent the slot, exactly once per
// loan.
void Device::Impl::give_back_lent() {
    if (lent.empty()) return;
    lent = {};
    ring->take_request();
}

// Applies to requests served from now on; a slot already lent stays lent.
void Device::lend_requests(bool on) {
    const std::shared_ptr<Impl> impl = impl_;
    if (!impl) return;
    platform::MutexGuard guard(impl->ring_mutex);
    impl->lend = on;
}

std::span<std::uint8_t> Device::lent_request() const {
    const std::shared_ptr<Impl> impl = impl_;
    if (!impl) return {};
    platform::MutexGuard guard(impl->ring_mutex);
    return impl->lent;
}

void Device::return_request() {
    const std::shared_ptr<Impl> impl = impl_;
    if (!impl) return;
    platform::MutexGuard guard(impl->ring_mutex);
    if (!impl->ring || impl->lent.empty()) return;
    impl->give_back_lent();
    // Serving stopped for the loan, so reads queued meanwhile are tried now instead of waiting for
    // another doorbell.
    impl->serve_ring_reads();
}

// Waits until a reply slot is free. The client's doorbell also tells of requests, so a
// wake-up serves the reads waiting as well.
bool Device::Impl::wait_for_reply_room(Clock::time_point deadline) {
    for (;;) {
        // Checked before the deadline, so a free slot is accepted even when no time is left.
        if (ring->reply_room()) return true;
        pollfd p{ring->bell(), POLLIN, 0};
        const int ms = poll_ms_until(deadline);
        if (ms == 0) return false;
        // Short slices: a thread waiting for a read may take the ring's wake-up first.
        if (::poll(&p, 1, std::min(ms, 5)) > 0) {
            ring->drain();
            serve_ring_reads();
        }
    }
}

bool Device::Impl::write_to_ring(std::span<const std::uint8_t> data, Overlapped& ov) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    const std::shared_ptr<Impl> impl = self.lock();
    std::uint64_t id = 0;
    const auto op = start_overlapped(impl, OpKind::Write, data.size(), ov, id);
    if (!op) return false;
    if (!wait_for_reply_room(deadline)) {
        set_last_error(abandon(id, *op, kErrTimedOut));
        return false;
    }
    // A write of exactly `kSlotPayload` bytes still fits. The bytes are copied before publishing,
    // as the daemon may read the slot from then on.
    if (data.size() <= ring::kSlotPayload) {
        std::memcpy(ring->reply_payload(), data.data(), data.size());
        ring->publish_reply({static_cast<std::uint32_t>(data.size()), 0, id});
    } else {
        // Too large for a slot: a marker keeps its place, the frame brings it.
        ring->publish_reply({0, ring::kMarker, id});
        const frame::Header h{static_cast<std::uint32_t>(data.size()), FrameType::Write, id, 0, 0};
        const int sent = send_frame(h, data, deadline);
        if (sent != 0) {
            set_last_error(abandon(id, *op, sent < 0 ? sent : -sent));
            return false;
        }
    }
    platform::MutexGuard guard(mutex);
    // Whoever removes the id from `pending` finishes the operation, so one already ended by a
    // cancel or a broken connection is not finished twice. Success means that the reply was handed
    // over, not that the daemon has read it.
    if (pending.erase(id) > 0) finish(*op, 0, {}, data.size());
    return true;
}

// Lets the caller build a reply directly in the slot, then publish it with `write_reply_space`.
// Nothing is reserved: another ring write in between would use the same slot. An empty span means
// no space could be had.
std::span<std::uint8_t> Device::reply_space(std::size_t size) {
    const std::shared_ptr<Impl> impl = impl_;
    if (!impl || impl->ring_bell.load() < 0 || size > ring::kSlotPayload) return {};
    platform::MutexGuard guard(impl->ring_mutex);
    if (!impl->ring) return {};
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    if (!impl->wait_for_reply_room(deadline)) return {};
    return {impl->ring->reply_payload(), size};
}

bool Device::write_reply_space(std::size_t size, Overlapped& ov) {
    const std::shared_ptr<Impl> impl = impl_;
    if (!impl || impl->ring_bell.load() < 0 || size > ring::kSlotPayload) {
        set_last_error(EINVAL);
        return false;
    }
    platform::MutexGuard guard(impl->ring_mutex);
    if (!impl->ring) {
        set_last_error(EINVAL);
        return false;
    }
    std::uint64_t id = 0;
    const auto op = start_overlapped(impl, OpKind::Write, size, ov, id);
    if (!op) return false;
    // The payload is already in place and only the header is added. There is no wait for room
    // here, so `reply_space` must have succeeded first.
    impl->ring->publish_reply({static_cast<std::uint32_t>(size), 0, id});
    platform::MutexGuard guard2(impl->mutex);
    if (impl->pending.erase(id) > 0) finish(*op, 0, {}, size);
    return true;
}

}  // namespace devio
