// Pending reads: the reads a handle has outstanding, their answers and their
// cancellation.
#include <cerrno>
#include <string>

#include "devio/server/server_impl.h"

namespace devio {

// Keeps each handle's outstanding reads in pending_reads, as read id and the capacity the client
// named, until they are answered or cancelled. Whoever removes the id under the mutex settles the
// read, so an answer and a cancellation cannot both win. do_read() records the id before it calls
// on_read, because the callback may answer at once and complete_read() turns away an id it does
// not find. Answers leave through reply_read(), which runs on the loop thread.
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
        // With 1023 pending one more fits; with 1024 it is refused. A repeated id gets EINVAL, and
        // the earlier read under that id stays pending with its own capacity.
        if (reads.size() >= kMaxPendingReads) {
            error = kErrNoRoom;
        } else if (!reads.emplace(h.id, h.arg1).second) {
            error = EINVAL;
        }
    }
    if (error == kErrNoRoom) {
        log_limit(c.uid, Limit::PendingReads,
                  "handle " + std::to_string(c.id) + ": a read refused with " +
                      std::to_string(kMaxPendingReads) + " pending");
    }
    if (error != 0) {
        send(c, {0, FrameType::ReadReply, h.id, static_cast<std::uint32_t>(error), 0}, {});
        return;
    }
    on_read(c.id, h.id, h.arg1);
}

void Server::Impl::do_cancel(Connection& c, const frame::Header& h) {
    bool erased = false;
    {
        platform::MutexGuard guard(mutex);
        const auto reads = pending_reads.find(c.id);
        // Nothing is erased when the read was already answered; the cancel is then dropped without
        // a callback.
        erased = reads != pending_reads.end() && reads->second.erase(h.id) > 0;
    }
    if (erased && config.callbacks.on_cancel) config.callbacks.on_cancel(c.id, h.id);
}

void Server::Impl::reply_read(HandleId handle, ReadId read, int error,
                              std::span<const std::uint8_t> data, bool may_close) {
    const auto it = by_handle.find(handle);
    // A posted answer can arrive after its handle has closed, so the handle is looked up again and
    // the answer dropped if it is gone.
    if (it == by_handle.end()) return;
    Connection& c = by_fd.at(it->second);
    if (c.ring && (read & kRingReadBit) != 0) {
        ring_request(c, error, data, may_close);
        return;
    }
    // EMSGSIZE delivered no data, so the ring goes on waiting in that case.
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

// Forgets every pending read of a handle and tells the daemon.
void Server::Impl::cancel_reads(HandleId handle) {
    Reads cancelled;
    {
        platform::MutexGuard guard(mutex);
        const auto it = pending_reads.find(handle);
        if (it == pending_reads.end()) return;
        // Taken out under the lock, reported after it: on_cancel may call back into the server,
        // and a late complete_read() for these reads returns false.
        cancelled.swap(it->second);
        pending_reads.erase(it);
    }
    if (config.callbacks.on_cancel) {
        for (const auto& [read, capacity] : cancelled) config.callbacks.on_cancel(handle, read);
    }
}

// Callable from any thread. True means the read was pending and is now settled, not that the
// client received the answer; false means the loop has ended or the read is unknown, already
// answered or cancelled.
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
        // An answer is never cut to fit: 8 bytes for a capacity of 4 become EMSGSIZE with no data,
        // and the read is used up all the same.
        if (error == 0 && data.size() > capacity) error = EMSGSIZE;
        // Only 0 to 4095 goes out as an error number; -5, for one, becomes EIO.
        if (error < 0 || error >= 4096) error = EIO;
        if (error != 0) data = {};
        if (!on_loop) {
            Impl* self = &s;
            // Queued under the same lock that checked `ended`, so the answer cannot slip in after
            // the loop has cleared its queue for good. The copy is needed because the caller's
            // bytes may be gone by the time the loop sends them.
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

}  // namespace devio
