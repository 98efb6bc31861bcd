// URB forwarding for the older virtual bus driver: requests read from the driver handle
// go to the box over the attachment's TCP connection, and the box's replies are written
// back to the driver, until the attachment is no longer wanted or anything fails.
//
// Requests leave the driver in wire order and are sent unchanged (apart from an empty
// iso count); replies are converted to host order before the driver gets them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "devio/client/devio.h"
#include "platform/thread_annotations.h"
#include "usbip/usbip_network.h"

// Each transfer buffer of an attachment starts at this size, which every usual URB fits,
// and grows on demand up to the cap: the largest message (header, data and iso
// descriptors together) carried in either direction (USBIP_MAX_REPLY_SIZE).
inline constexpr std::size_t USBIP_TRANSFER_BUFFER_SIZE = 1000000;
inline constexpr std::size_t USBIP_TRANSFER_BUFFER_CAP = USBIP_MAX_REPLY_SIZE;
inline constexpr std::size_t USBIP_HEADER_SIZE = 48;
inline constexpr std::size_t USBIP_ISO_DESC_SIZE = 16;

// One direction's buffer of an attachment. It is allocated once at the starting size and
// only ever grows, to what a larger message needs and at most to the cap, and keeps its
// size from then on: nothing is allocated per request.
class UsbipTransferBuffer {
  public:
    explicit UsbipTransferBuffer(std::size_t initial = USBIP_TRANSFER_BUFFER_SIZE);
    UsbipTransferBuffer(const UsbipTransferBuffer&) = delete;
    UsbipTransferBuffer& operator=(const UsbipTransferBuffer&) = delete;

    std::span<std::uint8_t> span() { return {data_.get(), size_}; }
    std::size_t size() const { return size_; }
    // Room for at least `bytes`, keeping the first `keep` bytes held: at least twice the
    // present size when it must grow, never beyond the cap. False (the buffer as it was)
    // when `bytes` is above the cap or memory is short.
    bool reserve(std::size_t bytes, std::size_t keep);
    // The next size up for a message of unknown length that did not fit; false at the cap.
    bool grow(std::size_t keep) {
        return size_ < USBIP_TRANSFER_BUFFER_CAP && reserve(size_ + 1, keep);
    }

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

// ---- sizing ---------------------------------------------------------------------------
// What follows a usbip_header on the wire. Computed in 64 bits from the peers' 32-bit
// fields, so no sum of them wraps before it is compared with a buffer size.
struct urb_lengths {
    std::uint64_t data = 0;
    std::uint64_t iso = 0;
    std::uint64_t total() const { return USBIP_HEADER_SIZE + data + iso; }
};

// Iso descriptors announced by a number_of_packets field (host order): the count when
// it is at least 1 as a signed value, else none.
std::uint64_t urb_iso_count(std::uint32_t number_of_packets);

// A request as the driver gives it: data for OUT (direction 0) only.
urb_lengths urb_request_lengths(std::uint32_t direction, std::uint32_t transfer_buffer_length,
                                std::uint32_t number_of_packets);

// A reply: no data when it answers an OUT request, else actual_length bytes.
urb_lengths urb_reply_lengths(bool answers_out, std::uint32_t actual_length,
                              std::uint32_t number_of_packets);

// ---- outstanding OUT requests ---------------------------------------------------------
// The seqnums (wire form) of OUT requests sent to a box and not answered yet, for every
// forwarding loop of the process: 256 entries under one lock. Each entry also names the
// loop that claimed it, so that a loop only ever frees its own entries and frees
// whatever it still holds when it ends.
//
// One box that leaves its OUT requests unanswered must not take the table from the
// others. Each running loop's part is the table divided among the loops running now (the
// whole table for a loop alone). A loop at its part is refused, whatever is free. A loop
// under its part that finds the table full takes an entry from the loop furthest over
// its own part; that loop is marked overdrawn and ends at its next step with the same
// failure as a loop refused outright.
class UsbipOutQueue {
  public:
    static constexpr std::size_t kEntries = 256;

    // Starts a loop's use of the table: a number naming it (never 0).
    std::uint32_t new_owner();
    // Ends it: frees every entry of `owner` and forgets it; the count freed.
    std::size_t end_owner(std::uint32_t owner);
    // Claims an entry for `owner`; false when it is at its part or overdrawn.
    bool claim(std::uint32_t owner, std::uint32_t wire_seqnum);
    // Frees the first entry of `owner` holding the seqnum; false when there is none.
    bool release(std::uint32_t owner, std::uint32_t wire_seqnum);
    // True once another loop under its part took one of `owner`'s entries.
    bool overdrawn(std::uint32_t owner) const;
    // The most entries one loop may hold while `loops` loops run.
    static std::size_t part(std::size_t loops) { return kEntries / (loops == 0 ? 1 : loops); }
    std::size_t used() const;
    std::size_t held(std::uint32_t owner) const;

  private:
    struct Entry {
        std::uint32_t owner = 0;  // 0: free
        std::uint32_t wire_seqnum = 0;
    };
    struct Loop {
        std::uint32_t owner = 0;
        std::size_t held = 0;
        bool overdrawn = false;
    };
    Loop* find_loop(std::uint32_t owner) TALV_REQUIRES(lock_);
    // The loop holding most entries above `limit`, or null when none holds more.
    Loop* furthest_over(std::size_t limit) TALV_REQUIRES(lock_);

    mutable platform::Mutex lock_;
    Entry entries_[kEntries] TALV_GUARDED_BY(lock_);
    std::vector<Loop> loops_ TALV_GUARDED_BY(lock_);
    std::uint32_t next_owner_ TALV_GUARDED_BY(lock_) = 1;
};
extern UsbipOutQueue out_queue;

// ---- the loop -------------------------------------------------------------------------
// Set by on_interrupt_signal (SIGINT) and never cleared; every loop ends when it sees it.
extern std::atomic<int> usbip_interrupted;
extern "C" void on_interrupt_signal(int signal_number);

// What one loop works on: the parts of an attach slot, bound by the caller.
struct usbip_forward_slot {
    const std::atomic<std::uint32_t>* active = nullptr;  // the loop runs while nonzero
    const std::atomic<std::int32_t>* stop = nullptr;     // may be null; nonzero ends the loop
    int sock = -1;                                       // connected, blocking
    devio::Device* dev = nullptr;                        // the plugged-in driver handle
    std::atomic<std::uint32_t>* sock_read_pending = nullptr;
    UsbipTransferBuffer* dev_to_sock = nullptr;
    UsbipTransferBuffer* sock_to_dev = nullptr;
};

// A reply or request that has begun to move must go on moving: one that stands still
// this long mid-way ends the loop as a broken connection would. It is the longest wait
// on a box anywhere else (usbip_wait_readable), so a stall inside a message is judged by
// the same measure as a silent box.
inline constexpr int USBIP_FORWARD_STALL_MS = 21000;

// Runs the loop until the slot is no longer active, its stop flag is set, either side
// fails or an interrupt arrives; each of these is seen within 100 ms, also while a
// request is being sent or a reply's data received. A request whose answer could not be
// carried (above the cap) is not sent: it is answered to the driver at once with the
// status -EOVERFLOW, and the loop goes on. Before it returns it ends its own outstanding
// reads (the driver read and the socket header read), so its records never outlive it,
// and frees the out_queue entries of requests that were never answered.
// The socket and the handle stay open.
void usbip_vbus_forward(usbip_forward_slot& slot);
