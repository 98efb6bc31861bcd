/*
 * Moves messages between a daemon and a client through two rings in one shared mapping: requests
 * run from daemon to client, replies from client to daemon. The producer fills a slot and then
 * stores its head counter; the consumer finishes with a slot and then stores its tail. Fill levels
 * come from unsigned subtraction, which stays right when a counter wraps. A side that finds
 * nothing to do raises a flag and checks the counter once more before it waits on its eventfd,
 * while the other side moves the counter before it tests that flag. The daemon checks the client's
 * counters against its own copies before using them.
 */
#include "devio/wire/ring.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "devio/wire/errors.h"

namespace devio::ring {

Region::~Region() {
    if (base_) ::munmap(base_, kRegionSize);
}

// Returns the memfd, which the caller must close, or -1 with errno set; the mapping belongs to the
// Region. A new memfd reads as zeros, so counters and flags need no setup here.
int Region::create() {
    const int fd = ::memfd_create("devio-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    // Sealed against resizing, so that the client can never make the daemon's mapping
    // fault by cutting the file short.
    if (::ftruncate(fd, static_cast<off_t>(kRegionSize)) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        // Saved because close() may overwrite the errno that the caller is to see.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    void* p = ::mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    base_ = static_cast<std::uint8_t*>(p);
    platform::store_le32(base_, kMagic);
    platform::store_le32(base_ + 4, kLayout);
    platform::store_le32(base_ + 8, kSlots);
    platform::store_le32(base_ + 12, static_cast<std::uint32_t>(kSlotSize));
    return fd;
}

// Leaves memfd open in every case, and sets base_ only once size and header match, so a failed
// call gives the destructor nothing to unmap.
bool Region::map(int memfd) {
    struct stat st {};
    if (::fstat(memfd, &st) != 0) return false;
    // Checked before mapping, since touching pages past the end of a shorter file raises SIGBUS.
    if (st.st_size != static_cast<off_t>(kRegionSize)) {
        errno = EPROTO;
        return false;
    }
    void* p = ::mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (p == MAP_FAILED) return false;
    auto* base = static_cast<std::uint8_t*>(p);
    if (platform::load_le32(base) != kMagic || platform::load_le32(base + 4) != kLayout ||
        platform::load_le32(base + 8) != kSlots || platform::load_le32(base + 12) != kSlotSize) {
        ::munmap(p, kRegionSize);
        errno = EPROTO;
        return false;
    }
    base_ = base;
    return true;
}

SlotHeader read_slot_header(const std::uint8_t* slot) {
    std::uint8_t copy[kSlotHeader];
    // Fields are decoded from one private copy, so a value that was checked cannot change
    // afterwards when the peer rewrites the slot.
    std::memcpy(copy, slot, sizeof copy);
    return {platform::load_le32(copy), platform::load_le32(copy + 4),
            platform::load_le64(copy + 8)};
}

void write_slot_header(std::uint8_t* slot, const SlotHeader& h) {
    platform::store_le32(slot, h.length);
    platform::store_le32(slot + 4, h.status);
    platform::store_le64(slot + 8, h.id);
}

// False means the counter still equals `seen`: the flag stays up and the caller may wait for its
// bell. True means it moved, so the caller looks again. The flag store and counter load here, and
// the counter store and flag load on the other side, are all seq_cst, so at least one side sees
// the other's change; weaker ordering could lose a wakeup.
bool sleep_unless_moved(const Region& r, Word flag, Word counter, std::uint32_t seen) {
    r.word(flag).store(1, std::memory_order_seq_cst);
    if (r.word(counter).load(std::memory_order_seq_cst) == seen) return false;
    r.word(flag).store(0, std::memory_order_relaxed);
    return true;
}

// The plain load spares a write to the shared word when nobody waits. The exchange then lowers the
// flag, so one wait costs one ring.
bool must_ring(const Region& r, Word flag) {
    return r.word(flag).load(std::memory_order_seq_cst) != 0 &&
           r.word(flag).exchange(0, std::memory_order_seq_cst) != 0;
}

void ring_bell(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// One read resets the eventfd counter to zero, so several rings collapse into one wakeup and the
// rings must then be checked for work.
void drain_bell(int fd) {
    std::uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof value);
}

// ---- the client's side -------------------------------------------------------------------

ClientSide::~ClientSide() {
    if (bell_daemon_ >= 0) ::close(bell_daemon_);
    if (bell_client_ >= 0) ::close(bell_client_);
}

// Expects the memfd, the daemon's bell and the client's bell, in that order. Takes ownership of
// all three on success; on failure they remain the caller's.
bool ClientSide::attach(const std::vector<int>& fds) {
    if (fds.size() != 3 || !region_.map(fds[0])) return false;
    ::close(fds[0]);  // the mapping stays
    bell_daemon_ = fds[1];
    bell_client_ = fds[2];
    return true;
}

// False means empty, with kClientIdle raised. The payload pointer leads into the shared slot and
// holds only until take_request(); `sane` must be checked before the length is used.
bool ClientSide::next_request(Request& out) {
    std::uint32_t head = 0;
    for (;;) {
        head = region_.word(kRequestHead).load(std::memory_order_acquire);
        if (head != request_tail_) break;
        if (!sleep_unless_moved(region_, kClientIdle, kRequestHead, head)) return false;
    }
    std::uint8_t* slot = region_.request_slot(request_tail_);
    out.header = read_slot_header(slot);
    out.payload = slot + kSlotHeader;
    const SlotHeader& sh = out.header;
    out.sane = head - request_tail_ <= kSlots && !(sh.status == 0 && sh.length > kSlotPayload) &&
               (sh.status == kMarker || plausible_error(sh.status));
    return true;
}

// Once the tail is stored the daemon may refill the slot, so its payload must no longer be in use.
void ClientSide::take_request() {
    ++request_tail_;
    region_.word(kRequestTail).store(request_tail_, std::memory_order_seq_cst);
    if (must_ring(region_, kDaemonWantsRoom)) ring_bell(bell_daemon_);
}

bool ClientSide::reply_room() {
    for (;;) {
        const std::uint32_t tail = region_.word(kReplyTail).load(std::memory_order_acquire);
        // With reply_head_ at 2 and tail at 0xFFFFFFFF the difference is 3, the true number of
        // slots in use.
        if (reply_head_ - tail < kSlots) return true;
        if (!sleep_unless_moved(region_, kClientWantsRoom, kReplyTail, tail)) return false;
    }
}

std::uint8_t* ClientSide::reply_payload() const {
    return region_.reply_slot(reply_head_) + kSlotHeader;
}

// Call after reply_room() returned true and the payload was written through reply_payload(); the
// head store is what makes both visible to the daemon.
void ClientSide::publish_reply(const SlotHeader& h) {
    write_slot_header(region_.reply_slot(reply_head_), h);
    ++reply_head_;
    region_.word(kReplyHead).store(reply_head_, std::memory_order_seq_cst);
    if (must_ring(region_, kDaemonIdle)) ring_bell(bell_daemon_);
}

// ---- the daemon's side -------------------------------------------------------------------

DaemonSide::~DaemonSide() {
    if (bell_in_ >= 0) ::close(bell_in_);
    if (bell_out_ >= 0) ::close(bell_out_);
}

// On false, memfd may still hold an open descriptor for the caller to close; the destructor closes
// the bells.
bool DaemonSide::create(int& memfd, std::size_t private_head) {
    private_head_ = std::min(private_head, kSlotPayload);
    head_copy_ = std::make_unique<std::uint8_t[]>(private_head_);
    memfd = region_.create();
    bell_in_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bell_out_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return memfd >= 0 && bell_in_ >= 0 && bell_out_ >= 0;
}

namespace {

DaemonSide::Reply outcome(DaemonSide::Taken taken) {
    DaemonSide::Reply r;
    r.taken = taken;
    return r;
}

}  // namespace

// Frees the previous reply first, so the spans of an earlier Message end here. With frame_id 0 it
// stops at a marker and leaves it in place. With a frame's id it hands out the messages ahead of
// the marker, one per call, until the marker with that id gives Matched; an empty ring is then
// Bad.
DaemonSide::Reply DaemonSide::take_reply(std::uint64_t frame_id, bool budget_left) {
    release_reply();
    for (;;) {
        const std::uint32_t head = region_.word(kReplyHead).load(std::memory_order_acquire);
        if (head - reply_tail_ > kSlots) return outcome(Taken::Bad);
        if (head == reply_tail_) {
            if (frame_id != 0) return outcome(Taken::Bad);
            if (sleep_unless_moved(region_, kDaemonIdle, kReplyHead, head)) continue;
            return outcome(Taken::Empty);
        }
        if (!budget_left) return outcome(Taken::OverBudget);
        const std::uint8_t* slot = region_.reply_slot(reply_tail_);
        const SlotHeader sh = read_slot_header(slot);
        const bool marker = sh.status == kMarker;
        if (marker && frame_id == 0) return outcome(Taken::AtMarker);
        if (marker ? sh.id != frame_id : sh.status != 0 || sh.length > kSlotPayload) {
            return outcome(Taken::Bad);
        }
        holds_reply_ = true;
        if (marker) {
            release_reply();
            return outcome(Taken::Matched);
        }
        // What the daemon relies on is its own copy: the client may change the slot at
        // any time. The rest is only handed on from where it lies.
        const std::size_t own = std::min<std::size_t>(sh.length, private_head_);
        // With private_head_ 64 and a length of 100, 64 bytes are copied and the last 36 stay in
        // the slot, which is held until release_reply().
        std::memcpy(head_copy_.get(), slot + kSlotHeader, own);
        return {Taken::Message, sh.id, std::span(head_copy_.get(), own),
                std::span(slot + kSlotHeader + own, sh.length - own)};
    }
}

void DaemonSide::release_reply() {
    if (!holds_reply_) return;
    holds_reply_ = false;
    ++reply_tail_;
    region_.word(kReplyTail).store(reply_tail_, std::memory_order_seq_cst);
    if (must_ring(region_, kClientWantsRoom)) ring_bell(bell_out_);
}

// The client may only move the request tail forward, up to the slots filled.
bool DaemonSide::request_tail_sane() {
    // With request_tail_ 10 and request_head_ 14, tails 10 to 14 pass; 15 gives 5 > 4, and 9 wraps
    // to a huge value, so both are refused.
    const std::uint32_t tail = region_.word(kRequestTail).load(std::memory_order_acquire);
    if (tail - request_tail_ > request_head_ - request_tail_) return false;
    request_tail_ = tail;
    return true;
}

DaemonSide::Room DaemonSide::room_for_read() {
    for (;;) {
        if (!request_tail_sane()) return Room::TailOutOfBounds;
        // Promised reads count as filled slots, so each one finds a place when it completes.
        if (reads_out_ + (request_head_ - request_tail_) < kSlots) return Room::Free;
        // Full with nothing promised: ask to be rung when the client takes one.
        if (reads_out_ == 0 &&
            sleep_unless_moved(region_, kDaemonWantsRoom, kRequestTail, request_tail_)) {
            continue;
        }
        return Room::Full;
    }
}

// EMSGSIZE queues a marker without data; any other error, or data too large for a slot (sent as
// EIO), sets ended_ and puts the errno in the status.
DaemonSide::Put DaemonSide::put_request(int error, std::span<const std::uint8_t> data) {
    SlotHeader sh;
    if (error == EMSGSIZE) {
        if (waits_for_read_) return Put::Done;  // one marker stands for the message
        waits_for_read_ = true;
        sh.status = kMarker;
    } else if (error != 0 || data.size() > kSlotPayload) {
        ended_ = true;
        sh.status = static_cast<std::uint32_t>(error != 0 ? error : EIO);
    } else {
        sh.length = static_cast<std::uint32_t>(data.size());
    }
    if (!request_tail_sane()) return Put::TailOutOfBounds;
    // Never when reads are counted: a read is made only for a slot that is free.
    if (request_head_ - request_tail_ >= kSlots) return Put::Full;
    std::uint8_t* slot = region_.request_slot(request_head_);
    write_slot_header(slot, sh);
    if (sh.length > 0) std::memcpy(slot + kSlotHeader, data.data(), sh.length);
    ++request_head_;
    // Stored last, so a client that sees the new head also sees the finished header and payload.
    region_.word(kRequestHead).store(request_head_, std::memory_order_seq_cst);
    if (must_ring(region_, kClientIdle)) ring_bell(bell_out_);
    return Put::Done;
}

}  // namespace devio::ring
