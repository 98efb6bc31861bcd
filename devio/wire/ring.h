// The shared ring of a device handle: a memory region the daemon makes (a sealed memfd)
// and hands to the client over the handle's connection, with two eventfd doorbells.
// Reads and writes of the handle then move their messages through the region's slots
// instead of frames; the frames stay for control requests, and for the rare message
// larger than a slot, which a marker slot puts in its place in the order.
//
// Layout (offsets in bytes; counters and flags are 32-bit words of this machine, used
// atomically by both processes; slot headers little-endian):
//
//      0 u32 magic kMagic
//      4 u32 layout kLayout
//      8 u32 slots per direction (kSlots)
//     12 u32 slot size (kSlotSize: kSlotHeader + kSlotPayload)
//     64 u32 requests head       daemon: slots filled (free-running)
//    128 u32 requests tail       client: slots taken
//    192 u32 replies head        client: slots filled
//    256 u32 replies tail        daemon: slots taken
//    320 u32 daemon idle         daemon: 1 while it waits for replies
//    384 u32 daemon wants room   daemon: 1 while requests wait for a free slot
//    448 u32 client idle         client: 1 while a read waits for a request
//    512 u32 client wants room   client: 1 while a write waits for a free slot
//   4096 request slots, then reply slots, kSlots each
//
// A slot is a 16-byte header then its payload:
//      0 u32 length   payload bytes (at most kSlotPayload)
//      4 u32 status   0: a message; kMarker: the message comes as a frame; else the
//                     errno the read ends with (requests only)
//      8 u64 id       replies: the write's id (for a refusal frame, and a marker's frame)
//
// A side that waits sets its flag, looks once more, and then sleeps on its doorbell; the
// other side rings the doorbell only when it finds the flag set (and clears it), so a
// busy path makes no doorbell calls at all. Every index and length the daemon reads from
// the region is checked against what it owns before use, and a slot's header is copied
// out once: the client can write anything there at any moment.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "platform/byte_order.h"

namespace devio::ring {

inline constexpr std::uint32_t kMagic = 0x474E4952;  // "RING"
inline constexpr std::uint32_t kLayout = 1;
inline constexpr std::uint32_t kSlots = 32;
inline constexpr std::size_t kSlotHeader = 16;
// A 64 KiB URB with its header fits with room; larger messages go as frames.
inline constexpr std::size_t kSlotPayload = 128 * 1024 + 1072;
inline constexpr std::size_t kSlotSize = kSlotHeader + kSlotPayload;
inline constexpr std::size_t kControlSize = 4096;
inline constexpr std::size_t kRegionSize = kControlSize + 2 * kSlots * kSlotSize;
inline constexpr std::uint32_t kMarker = 0xFFFFFFFF;

static_assert((kSlots & (kSlots - 1)) == 0, "free-running counters wrap evenly");
static_assert(kSlotSize % 64 == 0, "slots keep cache-line alignment");
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free, "shared between processes");

enum Word : std::size_t {
    kRequestHead = 64,
    kRequestTail = 128,
    kReplyHead = 192,
    kReplyTail = 256,
    kDaemonIdle = 320,
    kDaemonWantsRoom = 384,
    kClientIdle = 448,
    kClientWantsRoom = 512,
};

struct SlotHeader {
    std::uint32_t length = 0;
    std::uint32_t status = 0;
    std::uint64_t id = 0;
};
static_assert(kSlotHeader == 4 + 4 + 8);

// A mapping of the region (the daemon's own, or the one a client was given).
class Region {
  public:
    Region() = default;
    ~Region();
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;

    // The daemon's side: a fresh sealed memfd of kRegionSize, mapped and laid out. The
    // memfd descriptor (to hand over, then close) or -1 with errno set.
    int create();
    // The client's side: maps the memfd it was given after checking its size and
    // layout. False with errno set.
    bool map(int memfd);
    bool valid() const { return base_ != nullptr; }

    std::atomic_ref<std::uint32_t> word(Word w) const {
        return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base_ + w));
    }
    // Slot `index` (a free-running counter) of the request or reply ring.
    std::uint8_t* request_slot(std::uint32_t index) const {
        return base_ + kControlSize + (index % kSlots) * kSlotSize;
    }
    std::uint8_t* reply_slot(std::uint32_t index) const {
        return base_ + kControlSize + (kSlots + index % kSlots) * kSlotSize;
    }
    std::span<std::uint8_t> bytes() const { return {base_, base_ ? kRegionSize : 0}; }

  private:
    std::uint8_t* base_ = nullptr;
};

// A slot header, copied out once (the bytes may change under the reader).
SlotHeader read_slot_header(const std::uint8_t* slot);
void write_slot_header(std::uint8_t* slot, const SlotHeader& h);

// Sets `flag` after the other side's counter was found unchanged, and looks at the
// counter once more: true when it moved meanwhile (the flag is cleared again and the
// caller goes on instead of sleeping).
bool sleep_unless_moved(const Region& r, Word flag, Word counter, std::uint32_t seen);
// After publishing: true when the other side sleeps (its flag is cleared): ring it.
bool must_ring(const Region& r, Word flag);
// Rings or drains a doorbell (an eventfd).
void ring_bell(int fd);
void drain_bell(int fd);

// The client's side: it takes requests from the request slots and fills reply slots.
// Not thread-safe; the handle serialises its callers.
class ClientSide {
  public:
    // Closes the bells. Never copied: the region it holds cannot be.
    ~ClientSide();

    // Takes the descriptors of the daemon's RingReady (region, daemon bell, client bell):
    // true once the region is mapped and the bells are owned. On false nothing is kept
    // and the caller closes what it passed.
    bool attach(const std::vector<int>& fds);
    // The client's doorbell: rung for requests, and for reply slots freed.
    int bell() const { return bell_client_; }
    void drain() const { drain_bell(bell_client_); }
    std::span<std::uint8_t> bytes() const { return region_.bytes(); }

    // The request at the tail, its header copied out once. `sane` is false when the
    // daemon's counter or the header says what no daemon writes.
    struct Request {
        SlotHeader header;
        std::uint8_t* payload = nullptr;  // the slot's: the client may change it while it holds it
        bool sane = false;
    };
    // True with the request at the tail; false (and the client marked idle, so that the
    // daemon rings) when there is none.
    bool next_request(Request& out);
    // Frees the request slot at the tail; the daemon is rung when it waits for room.
    void take_request();

    // True when a reply slot is free; false (and the client marked as waiting for room,
    // so that the daemon rings) when all are filled.
    bool reply_room();
    // Where the next reply's payload goes (kSlotPayload bytes).
    std::uint8_t* reply_payload() const;
    // Fills the next reply slot with `h` (its payload already in place).
    void publish_reply(const SlotHeader& h);

  private:
    Region region_;
    int bell_daemon_ = -1;
    int bell_client_ = -1;
    std::uint32_t request_tail_ = 0;  // request slots taken
    std::uint32_t reply_head_ = 0;    // reply slots filled
};
static_assert(!std::is_copy_constructible_v<ClientSide>, "owns its bells");

// The daemon's side. Its counters are its own; what the region says is only compared
// with them, since the client may write anything there at any moment.
class DaemonSide {
  public:
    // Closes the bells. Never copied: the region it holds cannot be.
    ~DaemonSide();

    // Makes the region and the two bells. The memfd (to hand over, then close; -1 when
    // it failed) goes to `memfd`; false with errno set when anything failed. Of every
    // reply, the first `private_head` bytes are copied out for the daemon to rely on.
    bool create(int& memfd, std::size_t private_head);
    int bell_in() const { return bell_in_; }    // rung by the client: replies or room
    int bell_out() const { return bell_out_; }  // rung for the client: requests or room
    // The daemon starts idle: the client's first reply rings it.
    void start_idle() const { region_.word(kDaemonIdle).store(1, std::memory_order_seq_cst); }

    // One step of taking replies. With `frame_id` (a write that came as a frame) the
    // marker at the tail must be that write's. Without `budget_left` it stops (OverBudget)
    // before taking a slot. A Message's slot stays the daemon's, so the client does not
    // fill it again, until release_reply() (or the next take_reply()).
    enum class Taken { Empty, OverBudget, AtMarker, Matched, Message, Bad };
    struct Reply {
        Taken taken = Taken::Empty;
        std::uint64_t id = 0;
        std::span<std::uint8_t> head;        // a Message's first bytes, in the daemon's copy
        std::span<const std::uint8_t> rest;  // the others, where they lie in the slot
    };
    Reply take_reply(std::uint64_t frame_id, bool budget_left);
    // Hands the slot of the Message last taken back to the client.
    void release_reply();

    // Whether one more read may be made to fill a request slot.
    enum class Room { Free, Full, TailOutOfBounds };
    Room room_for_read();
    std::uint64_t next_read_number() { return ++next_read_; }
    void read_made() { ++reads_out_; }
    void read_answered() {
        if (reads_out_ > 0) --reads_out_;
    }
    // The client's reads ended on a refusal: the daemon's reads were dropped with them.
    void forget_reads() { reads_out_ = 0; }

    // Puts the answer to one of the daemon's reads into the next request slot: the
    // message, an error that ends the reads, or (EMSGSIZE) one marker for a message
    // that must go by frame.
    enum class Put { Done, TailOutOfBounds, Full };
    Put put_request(int error, std::span<const std::uint8_t> data);

    // A marker stands in the slots: nothing more is filled until the client's own read
    // for the large message is answered.
    bool waits_for_read() const { return waits_for_read_; }
    void resume_after_read() { waits_for_read_ = false; }
    // A read ended with an error: no more reads are made.
    bool ended() const { return ended_; }

  private:
    bool request_tail_sane();

    Region region_;
    int bell_in_ = -1;
    int bell_out_ = -1;
    std::uint32_t request_head_ = 0;  // request slots filled
    std::uint32_t request_tail_ = 0;  // taken by the client, as last checked
    std::uint32_t reply_tail_ = 0;    // reply slots taken
    std::uint32_t reads_out_ = 0;     // reads made to fill request slots, not answered
    std::uint64_t next_read_ = 0;
    bool waits_for_read_ = false;
    bool ended_ = false;
    bool holds_reply_ = false;  // the slot at the reply tail is taken, not yet released
    std::size_t private_head_ = 0;
    std::unique_ptr<std::uint8_t[]> head_copy_;
};
static_assert(!std::is_copy_constructible_v<DaemonSide>, "owns its bells");

}  // namespace devio::ring
