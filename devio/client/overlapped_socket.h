// Overlapped reads on a stream socket: a read that stays outstanding while its caller
// does other work and completes into an Event, so that one wait can cover a socket
// and a device handle together. The read has no thread of its own: the socket is a
// source of the event, so wait_any on the event (or result() with wait) takes the bytes
// when they arrive, on the waiting thread.
//
// A read takes at most the bytes it was asked for and nothing more: bytes past them stay
// in the socket for the caller's own receives once the read has completed. The caller
// must not receive on the socket itself while a read is outstanding.
//
// One object serves one read at a time, from one thread (its owner); it may serve many
// sockets in turn. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "devio/client/devio.h"

namespace devio {

class OverlappedSocketRead {
  public:
    OverlappedSocketRead();
    // Cancels an outstanding read.
    ~OverlappedSocketRead();
    OverlappedSocketRead(const OverlappedSocketRead&) = delete;
    OverlappedSocketRead& operator=(const OverlappedSocketRead&) = delete;

    // Starts a read of at most buffer.size() (at least 1) bytes from `sock`. It completes
    // as soon as some bytes have arrived (at least one, at most buffer.size()), when the
    // peer has closed the connection (0 bytes) or on a socket error. `event` (may be
    // null) is reset now and set when the read ends; it must stay in place while the
    // read is outstanding. True when started (it may already be complete); false with
    // errno set when it could not be: EBUSY while another read of this object is
    // outstanding, EINVAL for an empty buffer or no socket.
    bool start(int sock, std::span<std::uint8_t> buffer, Event* event);

    // The outcome of the latest read. True with `bytes` when it completed; false with
    // `error` = kErrPending while it runs (wait false), kErrCancelled
    // after cancel(), or the socket's error. With wait true, waits until it ends;
    // without, it only looks (bytes that have arrived since are taken by the next wait).
    bool result(std::size_t& bytes, int& error, bool wait);

    // Ends an outstanding read with kErrCancelled (bytes it had taken are lost)
    // and returns once the read no longer touches the socket or the buffer.
    void cancel();

    bool outstanding() const;

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace devio
