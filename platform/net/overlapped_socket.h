// Overlapped reads on a stream socket: a read that runs while its caller does other
// work and completes into a devio Event, so that one wait can cover a socket and a
// device handle together.
//
// A read takes at most the bytes it was asked for and nothing more: bytes past them stay
// in the socket for the caller's own receives once the read has completed. The caller
// must not receive on the socket itself while a read is outstanding.
//
// One object serves one read at a time, from one thread (its owner); it may serve many
// sockets in turn. Nothing here throws.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>

#include "platform/devio/devio.h"
#include "platform/thread_annotations.h"

namespace platform::net {

class OverlappedSocketRead {
  public:
    OverlappedSocketRead();
    // Cancels an outstanding read and waits until it no longer touches its buffer.
    ~OverlappedSocketRead();
    OverlappedSocketRead(const OverlappedSocketRead&) = delete;
    OverlappedSocketRead& operator=(const OverlappedSocketRead&) = delete;

    // Starts a read of at most buffer.size() (at least 1) bytes from `sock`. It completes
    // as soon as some bytes have arrived (at least one, at most buffer.size()), when the
    // peer has closed the connection (0 bytes) or on a socket error. `event` (may be
    // null) is reset now and set when the read ends. True when started (it may already
    // be complete); false with errno set when it could not be: EBUSY while another read
    // of this object is outstanding, EINVAL for an empty buffer or no socket.
    bool start(int sock, std::span<std::uint8_t> buffer, devio::Event* event);

    // The outcome of the latest read. True with `bytes` when it completed; false with
    // `error` = devio::kErrPending while it runs (wait false), devio::kErrCancelled
    // after cancel(), or the socket's error. With wait true, waits until it ends.
    bool result(std::size_t& bytes, int& error, bool wait);

    // Ends an outstanding read with devio::kErrCancelled (bytes it had taken are lost)
    // and returns once the read no longer touches the socket or the buffer.
    void cancel();

    bool outstanding() const;
    // False when the object could not get what it needs to wait (no read can start).
    bool usable() const { return wake_fd_ >= 0; }

  private:
    enum class State { Idle, Running, Done };

    void run();
    void complete(long received, int error) TALV_REQUIRES(mutex_);
    void wake_helper();

    mutable Mutex mutex_;
    std::condition_variable_any changed_;
    State state_ TALV_GUARDED_BY(mutex_) = State::Idle;
    bool cancel_requested_ TALV_GUARDED_BY(mutex_) = false;
    bool shutting_down_ TALV_GUARDED_BY(mutex_) = false;
    int sock_ TALV_GUARDED_BY(mutex_) = -1;
    std::span<std::uint8_t> buffer_ TALV_GUARDED_BY(mutex_);
    devio::Event* event_ TALV_GUARDED_BY(mutex_) = nullptr;
    std::size_t bytes_ TALV_GUARDED_BY(mutex_) = 0;
    int error_ TALV_GUARDED_BY(mutex_) = 0;
    int wake_fd_ = -1;  // eventfd that interrupts the helper's wait
    std::thread helper_;
};

}  // namespace platform::net
