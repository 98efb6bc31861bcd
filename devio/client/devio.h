// Device I/O: the registry of present device interfaces, device handles with control
// requests and overlapped reads and writes, and events with a wait on several.
//
// A driver is a daemon that publishes its device interfaces in the registry folder and
// serves each opened handle over a local stream socket (see devio_server.h). Programs
// reach drivers only through this header.
//
// Threads: Event and wait_any may be used from any thread. One Device may be used from
// several threads at once: a control request on one thread and an overlapped read on
// another each get their own answer, never the other's. A handle has no thread of its
// own: answers are taken off its connection by whichever thread waits, in wait_any on
// an operation's event, in get_result() with wait or in a request, so an overlapped
// operation makes progress while somebody waits for it. Nothing here throws.
//
// Errors are errno values (0 for none); the ones with a meaning of their own are in
// devio/wire/errors.h.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "devio/wire/errors.h"

namespace devio {

// Every request to a driver gives up after this long (the driver hung or died): the
// request then fails with ETIMEDOUT.
inline constexpr int kRequestTimeoutMs = 2000;
// On a handle that lets an agent ask for a password (open with `interactive`) a request
// waits this long: the driver gives polkit 25 s for the person to answer.
inline constexpr int kInteractiveRequestTimeoutMs = 30000;

// Whether this program's requests may let an authentication agent ask its user for a
// password when polkit wants one (the window, the command line at a terminal). Off until
// set; the requests that act (attach, detach) use it, listings never ask.
void set_interaction_allowed(bool allowed);
bool interaction_allowed();
// When this thread's last control request was refused for want of a polkit action
// (EACCES): the action (frame::kAction*), else 0.
std::uint32_t last_refused_action();

// The error of this thread's last failed call into this header (like errno, it is only
// meaningful right after a failure).
int last_error();

// The device protocol version the driver named when this thread's last open failed with
// kErrVersion, and what the user reads about it (both versions named).
std::uint32_t refused_peer_version();
std::string version_mismatch_text(std::uint32_t peer_version);

// ---- registry ---------------------------------------------------------------------------
// The registry folder: $TALV_DEVIO_DIR when set and not empty, else /run/talverinoksum.
std::string registry_dir();

// One present device interface.
struct InterfaceInfo {
    std::string class_guid;   // "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}" form, upper case
    std::string hardware_id;  // as the driver published it (case kept)
    std::string path;         // what Device::open takes
};

// The present interfaces of one class (GUID text compared without regard to case), in
// the order their drivers published them, oldest first. An interface is present while
// its driver is alive and answering; entries left by a dead driver are skipped. Returns
// 0 and fills `out` (empty when none; a missing registry folder is no interfaces), or -1
// with errno set when the registry cannot be read.
int list_interfaces(const std::string& class_guid, std::vector<InterfaceInfo>& out);

// Whether this user is kept out of the registry folder (the drivers' group gate, on a
// system without polkit): a lookup that found no driver then says nothing about
// whether one is installed.
bool registry_denied();

// ---- events -----------------------------------------------------------------------------
// A waitable flag. A manual-reset event stays set until reset(); an automatic-reset
// event is reset by the one wait that it releases.
class Event {
  public:
    enum class Reset { Manual, Automatic };
    explicit Event(Reset reset, bool initially_set = false);
    ~Event();
    Event(Event&&) noexcept;
    Event& operator=(Event&&) noexcept;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // False when the event could not be made (out of descriptors): it never sets.
    bool valid() const;
    void set();
    void reset();
    // Waits at most timeout_ms (negative: without limit). True when the event was set.
    bool wait(int timeout_ms);

    struct State;

  private:
    std::unique_ptr<State> state_;
    friend int wait_any(std::span<Event* const>, int);
    friend std::uint64_t attach_source(Event&, int, std::function<void()>);
    friend void detach_source(Event&, std::uint64_t);
};

inline constexpr int kWaitTimeout = -1;
// Waits until one of the events is set; returns the lowest index among the set ones
// (resetting it if it is automatic-reset), or kWaitTimeout after timeout_ms (negative:
// without limit). An empty span just waits out the time-out.
int wait_any(std::span<Event* const> events, int timeout_ms);

// ---- device handles ---------------------------------------------------------------------
// One overlapped operation. `event` (set by the caller, may be null) is reset when the
// operation starts and set when it completes, fails or is cancelled. The Overlapped and
// the operation's buffer must stay in place until get_result() has reported the end,
// or until cancel() or close() has returned; after that the handle never touches them.
struct Overlapped {
    Event* event = nullptr;

    struct State;
    std::shared_ptr<State> state;  // owned by the handle's bookkeeping; leave it alone
};

// A handle on a device: move-only; closed by close() or by the destructor.
class Device {
  public:
    Device() = default;
    ~Device();
    Device(Device&&) noexcept;
    Device& operator=(Device&&) noexcept;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Opens a device path from the registry. An invalid Device on failure, with
    // `error` set (kErrNotFound, kErrDenied, kErrTimedOut, ...).
    static Device open(const std::string& path, int& error);
    // The same, telling the driver that an agent may ask this user for a password while
    // it asks polkit (see set_interaction_allowed); requests then wait longer.
    static Device open(const std::string& path, int& error, bool interactive);

    bool valid() const { return impl_ != nullptr; }
    // The driver has decided for this handle (its answer holds for the connection): no
    // agent asks any more, so later requests wait the ordinary time again.
    void end_interaction();

    // One control request: sends `code` and `in`, waits (at most kRequestTimeoutMs) for
    // the driver's answer and copies at most out.size() bytes of it into `out`. True
    // with `returned` = bytes copied when the driver accepted the request; false with
    // last_error() set when it refused it (its error code), did not answer in time,
    // or is gone.
    bool control(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                 std::size_t& returned);

    // Starts an overlapped read of one message of at most buffer.size() bytes (a longer
    // message fails the read with EMSGSIZE). True when started (it may already be
    // complete); false with last_error() set when it could not be started.
    bool read_async(std::span<std::uint8_t> buffer, Overlapped& ov);
    // Starts an overlapped write of `data` as one message; the buffer is copied before
    // this returns, so it may be reused at once. The driver takes a handle's messages in
    // order and answers a write only when it refuses it, so the write has ended once it
    // is sent: true means it is done and get_result(wait false) reports all its bytes.
    // A write the driver refuses shows right after: the handle's outstanding reads end
    // with the driver's error, and every later read and write fails with it (control
    // requests go on working, so the port can still be let go of).
    bool write_async(std::span<const std::uint8_t> data, Overlapped& ov);

    // The outcome of an overlapped operation. True with `bytes` when it completed; false
    // with last_error() = kErrPending while it runs (wait false), or its error. With
    // wait true, waits until it ends. Without, it only looks: an answer that is still on
    // its way is taken by the next wait, so a look right after a start costs nothing.
    bool get_result(Overlapped& ov, std::size_t& bytes, bool wait);

    // Moves this handle's reads and writes to a memory region shared with the driver (a
    // ring of slots, rung only when the other side sleeps), for a driver that offers it.
    // Nothing changes for the caller: reads, writes, their errors and their order stay
    // as they were; control requests go on as before. Call it while no read or write is
    // outstanding. False (the handle goes on as it was) when the driver has no ring or
    // refused one, with last_error() set.
    bool attach_ring();
    bool has_ring() const;
    // The region itself (empty without a ring), for diagnostics.
    std::span<std::uint8_t> ring_region() const;

    // A read without a copy: once lend_requests(true) is set, a read that a request in
    // the ring answers leaves the request where it lies. The read completes with its size
    // as ever, its buffer untouched, and lent_request() shows the bytes (the caller may
    // change them in place) until return_request() gives the slot back, which the next
    // read does too; meanwhile no other read is served. lent_request() is empty after a
    // read that came otherwise (by frame, or without a ring): its bytes are in its buffer.
    void lend_requests(bool on);
    std::span<std::uint8_t> lent_request() const;
    void return_request();

    // A write without a copy of the caller's own: reply_space() gives the place of the
    // next message in the ring (empty when there is no ring, the message would not fit a
    // slot, or no slot came free in time: then write_async as usual), the caller puts the
    // message there and write_reply_space() sends its first `size` bytes as write_async
    // would. Nothing else may write on the handle in between.
    std::span<std::uint8_t> reply_space(std::size_t size);
    bool write_reply_space(std::size_t size, Overlapped& ov);

    // Cancels every overlapped operation of this handle that has not completed; they end
    // with kErrCancelled and their events are set.
    void cancel();

    // Closes the handle (cancelling what is outstanding); the driver sees the handle go.
    void close();

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace devio
