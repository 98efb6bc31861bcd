/*
 * Sets up a fixed-size memory region shared by two processes, moves slot headers in and out of it,
 * and decides when one side has to wake the other. create() builds the memfd, stamps its header
 * and returns the descriptor for the caller to own; map() takes such a descriptor and keeps the
 * mapping only if size and header match. A side about to sleep calls sleep_unless_moved(), and the
 * side that moved the counter asks must_ring() before it calls ring_bell().
 */
#include "platform/devio/ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::devio::ring {

Region::~Region() {
    if (base_) ::munmap(base_, kRegionSize);
}

int Region::create() {
    const int fd = ::memfd_create("devio-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    // Sealed against resizing, so that the client can never make the daemon's mapping
    // fault by cutting the file short.
    if (::ftruncate(fd, static_cast<off_t>(kRegionSize)) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        const int e = errno;
        ::close(fd);
        // close() may overwrite errno, so the number of the real failure is put back.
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
    store_le32(base_, kMagic);
    store_le32(base_ + 4, kLayout);
    store_le32(base_ + 8, kSlots);
    store_le32(base_ + 12, static_cast<std::uint32_t>(kSlotSize));
    return fd;
}

bool Region::map(int memfd) {
    struct stat st {};
    if (::fstat(memfd, &st) != 0) return false;
    // Checked before the header is read: touching a mapped page past the end of a shorter file
    // raises SIGBUS.
    if (st.st_size != static_cast<off_t>(kRegionSize)) {
        errno = EPROTO;
        return false;
    }
    void* p = ::mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (p == MAP_FAILED) return false;
    auto* base = static_cast<std::uint8_t*>(p);
    if (load_le32(base) != kMagic || load_le32(base + 4) != kLayout ||
        load_le32(base + 8) != kSlots || load_le32(base + 12) != kSlotSize) {
        ::munmap(p, kRegionSize);
        errno = EPROTO;
        return false;
    }
    base_ = base;
    return true;
}

SlotHeader read_slot_header(const std::uint8_t* slot) {
    std::uint8_t copy[kSlotHeader];
    // Decoding from a private copy keeps the other side from changing a field between reads.
    std::memcpy(copy, slot, sizeof copy);
    return {load_le32(copy), load_le32(copy + 4), load_le64(copy + 8)};
}

void write_slot_header(std::uint8_t* slot, const SlotHeader& h) {
    store_le32(slot, h.length);
    store_le32(slot + 4, h.status);
    store_le64(slot + 8, h.id);
}

bool sleep_unless_moved(const Region& r, Word flag, Word counter, std::uint32_t seen) {
    // The flag goes up before the counter is read. In the other order, a move between the two
    // steps would find no flag to ring for, and this side would sleep through it.
    r.word(flag).store(1, std::memory_order_seq_cst);
    if (r.word(counter).load(std::memory_order_seq_cst) == seen) return false;
    r.word(flag).store(0, std::memory_order_relaxed);
    return true;
}

bool must_ring(const Region& r, Word flag) {
    // The plain load spares a write when nobody sleeps; the exchange lets one caller alone take
    // the flag and ring.
    return r.word(flag).load(std::memory_order_seq_cst) != 0 &&
           r.word(flag).exchange(0, std::memory_order_seq_cst) != 0;
}

void ring_bell(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void drain_bell(int fd) {
    std::uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof value);
}

}  // namespace platform::devio::ring
