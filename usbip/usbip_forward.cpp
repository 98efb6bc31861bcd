#include "usbip/usbip_forward.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <new>

#include "devio/client/overlapped_socket.h"
#include "platform/byte_order.h"
#include "usbip/usbip_network.h"

using platform::MutexGuard;

static_assert(sizeof(usbip_header) == USBIP_HEADER_SIZE);
static_assert(sizeof(usbip_iso_packet_descriptor) == USBIP_ISO_DESC_SIZE);
static_assert(std::atomic<int>::is_always_lock_free, "the interrupt flag is set from a handler");
static_assert(USBIP_TRANSFER_BUFFER_CAP >=
                  USBIP_HEADER_SIZE + (16u << 20) + 1024 * USBIP_ISO_DESC_SIZE,
              "16 MiB of data with its header and iso descriptors");
static_assert(USBIP_TRANSFER_BUFFER_SIZE <= USBIP_TRANSFER_BUFFER_CAP);

UsbipOutQueue out_queue;
std::atomic<int> usbip_interrupted{0};

extern "C" void on_interrupt_signal(int) {
    usbip_interrupted.store(1, std::memory_order_relaxed);
}

// ---- transfer buffers -----------------------------------------------------------------
UsbipTransferBuffer::UsbipTransferBuffer(std::size_t initial) {
    reserve(std::min(initial, USBIP_TRANSFER_BUFFER_CAP), 0);
}

bool UsbipTransferBuffer::reserve(std::size_t bytes, std::size_t keep) {
    if (bytes <= size_) return true;
    if (bytes > USBIP_TRANSFER_BUFFER_CAP) return false;
    const std::size_t size = std::min(std::max(bytes, 2 * size_), USBIP_TRANSFER_BUFFER_CAP);
    std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[size]);
    if (!grown) return false;
    if (data_) std::memcpy(grown.get(), data_.get(), std::min(keep, size_));
    data_ = std::move(grown);
    size_ = size;
    return true;
}

// ---- sizing ---------------------------------------------------------------------------
std::uint64_t urb_iso_count(std::uint32_t number_of_packets) {
    return static_cast<std::int32_t>(number_of_packets) >= 1 ? number_of_packets : 0;
}

urb_lengths urb_request_lengths(std::uint32_t direction, std::uint32_t transfer_buffer_length,
                                std::uint32_t number_of_packets) {
    urb_lengths lengths;
    lengths.data = direction == 0 ? transfer_buffer_length : 0;
    lengths.iso = USBIP_ISO_DESC_SIZE * urb_iso_count(number_of_packets);
    return lengths;
}

urb_lengths urb_reply_lengths(bool answers_out, std::uint32_t actual_length,
                              std::uint32_t number_of_packets) {
    urb_lengths lengths;
    lengths.data = answers_out ? 0 : actual_length;
    lengths.iso = USBIP_ISO_DESC_SIZE * urb_iso_count(number_of_packets);
    return lengths;
}

// ---- outstanding OUT requests ---------------------------------------------------------
std::uint32_t UsbipOutQueue::new_owner() {
    MutexGuard guard(lock_);
    std::uint32_t owner = 0;
    while (owner == 0 || find_loop(owner) != nullptr) owner = next_owner_++;
    loops_.push_back(Loop{owner, 0, false});
    return owner;
}

std::size_t UsbipOutQueue::end_owner(std::uint32_t owner) {
    MutexGuard guard(lock_);
    std::size_t freed = 0;
    for (Entry& entry : entries_) {
        if (entry.owner != owner) continue;
        entry = Entry{};
        ++freed;
    }
    std::erase_if(loops_, [owner](const Loop& loop) { return loop.owner == owner; });
    return freed;
}

UsbipOutQueue::Loop* UsbipOutQueue::find_loop(std::uint32_t owner) {
    for (Loop& loop : loops_)
        if (loop.owner == owner) return &loop;
    return nullptr;
}

UsbipOutQueue::Loop* UsbipOutQueue::furthest_over(std::size_t limit) {
    Loop* furthest = nullptr;
    for (Loop& loop : loops_) {
        if (loop.held > limit && (furthest == nullptr || loop.held > furthest->held)) {
            furthest = &loop;
        }
    }
    return furthest;
}

bool UsbipOutQueue::claim(std::uint32_t owner, std::uint32_t wire_seqnum) {
    MutexGuard guard(lock_);
    Loop* loop = find_loop(owner);
    const std::size_t limit = part(loops_.size());
    if (loop == nullptr || loop->overdrawn || loop->held >= limit) return false;
    for (Entry& entry : entries_) {
        if (entry.owner != 0) continue;
        entry = Entry{owner, wire_seqnum};
        ++loop->held;
        return true;
    }
    // The table is full while this loop is under its part, so another is over its own.
    Loop* over = furthest_over(limit);
    if (over == nullptr) return false;
    over->overdrawn = true;
    for (Entry& entry : entries_) {
        if (entry.owner != over->owner) continue;
        entry = Entry{owner, wire_seqnum};
        --over->held;
        ++loop->held;
        return true;
    }
    return false;
}

bool UsbipOutQueue::release(std::uint32_t owner, std::uint32_t wire_seqnum) {
    MutexGuard guard(lock_);
    for (Entry& entry : entries_) {
        if (entry.owner != owner || entry.wire_seqnum != wire_seqnum) continue;
        entry = Entry{};
        if (Loop* loop = find_loop(owner)) --loop->held;
        return true;
    }
    return false;
}

bool UsbipOutQueue::overdrawn(std::uint32_t owner) const {
    MutexGuard guard(lock_);
    for (const Loop& loop : loops_)
        if (loop.owner == owner) return loop.overdrawn;
    return false;
}

std::size_t UsbipOutQueue::used() const {
    MutexGuard guard(lock_);
    std::size_t count = 0;
    for (const Entry& entry : entries_) count += entry.owner != 0 ? 1 : 0;
    return count;
}

std::size_t UsbipOutQueue::held(std::uint32_t owner) const {
    MutexGuard guard(lock_);
    std::size_t count = 0;
    for (const Entry& entry : entries_) count += entry.owner == owner ? 1 : 0;
    return count;
}

// ---- the loop -------------------------------------------------------------------------
namespace {

constexpr int kWaitSliceMs = 100;
constexpr std::size_t kSeqnumOffset = 4;
constexpr std::size_t kDevidOffset = 8;
constexpr std::size_t kDirectionOffset = 12;
constexpr std::size_t kEpOffset = 16;
constexpr std::size_t kTransferLengthOffset = 24;
constexpr std::size_t kPacketsOffset = 32;
constexpr std::uint32_t kNoPackets = 0xFFFFFFFF;

// One run's reads and writes, each with its own automatic-reset event: the driver read
// (the driver's requests), the socket read of a reply's header, and the driver write
// (the replies).
struct ForwardRun {
    explicit ForwardRun(usbip_forward_slot& s) : slot(s), owner(out_queue.new_owner()) {
        driver_read.event = &driver_read_done;
        driver_write.event = &driver_write_done;
    }

    usbip_forward_slot& slot;
    devio::Event driver_read_done{devio::Event::Reset::Automatic};
    devio::Event header_read_done{devio::Event::Reset::Automatic};
    devio::Event driver_write_done{devio::Event::Reset::Automatic};
    devio::Overlapped driver_read;
    devio::Overlapped driver_write;
    devio::OverlappedSocketRead sock_read;
    std::uint32_t owner;
    // Header bytes received so far: a header may arrive in several pieces.
    std::size_t header_have = 0;
    // When the latest piece of a header still incomplete arrived.
    std::chrono::steady_clock::time_point header_progress{};
};

bool still_wanted(const usbip_forward_slot& slot) {
    return slot.active->load() != 0 && (slot.stop == nullptr || slot.stop->load() == 0) &&
           usbip_interrupted.load(std::memory_order_relaxed) == 0;
}

// Sends and receives of the loop: the connection stays in blocking mode for its reads,
// but no transfer waits past a stop or a peer that stands still.
int transfer(ForwardRun& run, std::uint8_t* bytes, std::size_t length, int sending) {
    return usbip_xmit_while(run.slot.sock, bytes, length, sending, USBIP_FORWARD_STALL_MS,
                            [&run] { return still_wanted(run.slot); });
}

std::uint32_t wire_word(const std::uint8_t* p) {
    std::uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Descriptors sit right behind the data, at any alignment, so they are converted word
// by word through the byte helpers.
void iso_descs_to_host(std::uint8_t* first, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count * 4; ++i) {
        std::uint8_t* p = first + 4 * i;
        std::uint32_t host = platform::load_be32(p);
        std::memcpy(p, &host, sizeof host);
    }
}

// The driver takes each reply whole; a write that does not complete at once with every
// byte is a failed one.
bool write_reply(ForwardRun& run, std::span<const std::uint8_t> reply, long& written, int& ok) {
    written = 0;
    ok = run.slot.dev->write_async(reply, run.driver_write) ? 1 : 0;
    if (ok == 0) return false;
    std::size_t bytes = 0;
    ok = run.slot.dev->get_result(run.driver_write, bytes, true) ? 1 : 0;
    written = static_cast<long>(bytes);
    return ok != 0 && bytes == reply.size();
}

bool write_header_reply(ForwardRun& run, std::span<const std::uint8_t> header) {
    long written = 0;
    int ok = 0;
    if (write_reply(run, header, written, ok)) return true;
    usbip_err("last error:%ld\n", static_cast<long>(devio::last_error()));
    usbip_err("out:%ld ret:%d\n", written, ok);
    usbip_err("write dev failed\n");
    return false;
}

// A request whose answer would be larger than the loop carries is not sent: the driver
// gets its answer at once, a failed URB, and the attachment goes on.
int refuse_request(ForwardRun& run, const std::uint8_t* request, std::uint64_t reply_size) {
    usbip_header reply{};
    reply.base.command = USBIP_RET_SUBMIT;
    reply.base.seqnum = platform::load_be32(request + kSeqnumOffset);
    reply.base.devid = platform::load_be32(request + kDevidOffset);
    reply.base.direction = platform::load_be32(request + kDirectionOffset);
    reply.base.ep = platform::load_be32(request + kEpOffset);
    reply.u.ret_submit.status = static_cast<std::uint32_t>(-EOVERFLOW);
    usbip_err("urb %u refused: its reply may take %llu bytes, more than %llu\n", reply.base.seqnum,
              static_cast<unsigned long long>(reply_size),
              static_cast<unsigned long long>(USBIP_TRANSFER_BUFFER_CAP));
    std::uint8_t bytes[USBIP_HEADER_SIZE];
    std::memcpy(bytes, &reply, sizeof bytes);
    return write_header_reply(run, bytes) ? 0 : -1;
}

int write_to_sock(std::size_t count, ForwardRun& run) {
    if (count < USBIP_HEADER_SIZE) {
        usbip_err("read dev len: %d\n\n", static_cast<int>(count));
        return -1;
    }
    // A request from the ring shared with the driver goes out of its slot as it lies.
    const std::span<std::uint8_t> lent = run.slot.dev->lent_request();
    std::uint8_t* bytes = lent.empty() ? run.slot.dev_to_sock->span().data() : lent.data();
    std::uint32_t direction = platform::load_be32(bytes + kDirectionOffset);
    std::uint32_t packets = platform::load_be32(bytes + kPacketsOffset);
    std::uint32_t transfer_length = platform::load_be32(bytes + kTransferLengthOffset);
    urb_lengths lengths = urb_request_lengths(direction, transfer_length, packets);
    if (urb_iso_count(packets) == 0) platform::store_be32(bytes + kPacketsOffset, kNoPackets);
    if (count != lengths.total()) {
        usbip_err("read dev len:%d out_len:%ldiso_len: %ld\n\n", static_cast<int>(count),
                  static_cast<long>(lengths.data), static_cast<long>(lengths.iso));
        return -1;
    }
    // An IN request is small; its reply brings the data back.
    const std::uint64_t reply_size =
        urb_reply_lengths(direction == 0, transfer_length, packets).total();
    if (reply_size > USBIP_TRANSFER_BUFFER_CAP) return refuse_request(run, bytes, reply_size);
    if (direction == 0 && !out_queue.claim(run.owner, wire_word(bytes + kSeqnumOffset))) {
        usbip_err("out q full\n");
        return -1;
    }
    int sent = transfer(run, bytes, count, 1);
    run.slot.dev->return_request();
    if (sent < 0 || static_cast<std::size_t>(sent) != count) {
        usbip_err("send sock len:%d, ret:%d\n\n", static_cast<int>(count), sent);
        return -1;
    }
    return 0;
}

// Another loop under its part took one of this loop's entries: this loop held more than
// its part of the table and ends as if it had been refused an entry.
bool lost_out_entries(const ForwardRun& run) {
    if (!out_queue.overdrawn(run.owner)) return false;
    usbip_err("out q full\n");
    return true;
}

int write_to_dev(std::size_t count, ForwardRun& run) {
    if (count != USBIP_HEADER_SIZE) {
        usbip_err("read from sock ret %d not equal a usbip_header\n", static_cast<int>(count));
        return -1;
    }
    UsbipTransferBuffer& buffer = *run.slot.sock_to_dev;
    std::uint8_t* bytes = buffer.span().data();
    const std::uint32_t wire_seqnum = wire_word(bytes + kSeqnumOffset);
    usbip_header header;
    std::memcpy(&header, bytes, sizeof header);
    if (usbip_header_correct_endian(header) < 0) return -1;
    if (header.base.seqnum % 100 == 0) {
        usbip_log_text("Receive sequence:    %d\r", static_cast<int>(header.base.seqnum));
    }
    // Past its part of the table this loop no longer knows which replies answer OUTs.
    if (lost_out_entries(run)) return -1;
    bool answers_out = out_queue.release(run.owner, wire_seqnum);
    std::uint32_t packets = header.u.ret_submit.number_of_packets;
    urb_lengths lengths =
        urb_reply_lengths(answers_out, header.u.ret_submit.actual_length, packets);
    if (lengths.iso == 0) header.u.ret_submit.number_of_packets = 0;
    std::memcpy(bytes, &header, sizeof header);

    if (lengths.data == 0 && lengths.iso == 0) {
        return write_header_reply(run, buffer.span().first(USBIP_HEADER_SIZE)) ? 0 : -1;
    }
    const std::uint64_t total = lengths.total();
    const auto data_length = static_cast<std::uint32_t>(lengths.data);  // a 32-bit field
    // No request the loop sends has a reply above the cap, so such a reply is a broken one.
    if (!usbip_reply_fits(data_length, packets) ||
        !buffer.reserve(static_cast<std::size_t>(total), USBIP_HEADER_SIZE)) {
        usbip_err("too big len %d %ld %ld\n", static_cast<int>(total),
                  static_cast<long>(lengths.data), static_cast<long>(lengths.iso));
        return -1;
    }
    // Straight into the slot of the ring shared with the driver when it fits one.
    const std::span<std::uint8_t> slot = run.slot.dev->reply_space(static_cast<std::size_t>(total));
    if (!slot.empty()) {
        std::memcpy(slot.data(), bytes, USBIP_HEADER_SIZE);
        bytes = slot.data();
    } else {
        bytes = buffer.span().data();
    }
    const std::size_t rest = static_cast<std::size_t>(lengths.data + lengths.iso);
    int received = transfer(run, bytes + USBIP_HEADER_SIZE, rest, 0);
    if (received < 0 || static_cast<std::size_t>(received) != rest) {
        usbip_err("recv from sock failed %d %ld\n", received, static_cast<long>(rest));
        return -1;
    }
    if (lengths.iso != 0) {
        iso_descs_to_host(bytes + USBIP_HEADER_SIZE + lengths.data, urb_iso_count(packets));
    }
    long written = 0;
    int ok = 0;
    if (!slot.empty()) {
        if (run.slot.dev->write_reply_space(static_cast<std::size_t>(total), run.driver_write)) {
            return 0;
        }
        usbip_err("last error:%ld\n\n", static_cast<long>(devio::last_error()));
        usbip_err("write dev failed\n");
        return -1;
    }
    if (!write_reply(run, buffer.span().first(static_cast<std::size_t>(total)), written, ok)) {
        usbip_err("last error:%ld\n\n", static_cast<long>(devio::last_error()));
        usbip_err("out:%ld ret:%d len:%d\n\n", written, ok, static_cast<int>(total));
        usbip_err("write dev failed\n");
        return -1;
    }
    return 0;
}

// A request longer than the buffer was kept by the driver: read it again into a larger
// buffer. False once the buffer is at its cap.
bool grow_for_request(ForwardRun& run) {
    if (!run.slot.dev_to_sock->grow(0)) return false;
    usbip_dbg("request buffer grown to %zu bytes\n", run.slot.dev_to_sock->size());
    return true;
}

int dev_read_async(ForwardRun& run) {
    usbip_forward_slot& slot = run.slot;
    for (;;) {
        if (!slot.dev->read_async(slot.dev_to_sock->span(), run.driver_read)) {
            usbip_err("read:%d x:%d\n\n", 0, devio::last_error());
            return -1;
        }
        std::size_t bytes = 0;
        if (!slot.dev->get_result(run.driver_read, bytes, false)) {
            int error = devio::last_error();
            if (error == devio::kErrPending) return 0;
            if (error == EMSGSIZE && grow_for_request(run)) continue;
            usbip_err("read:%d x:%d\n\n", 0, error);
            return -1;
        }
        if (write_to_sock(bytes, run) < 0) return -1;
    }
}

int dev_read_completed(ForwardRun& run) {
    usbip_forward_slot& slot = run.slot;
    std::size_t bytes = 0;
    if (!slot.dev->get_result(run.driver_read, bytes, false)) {
        int error = devio::last_error();
        // The event of a read that completed at once may still be set; the read now
        // outstanding is simply not done yet.
        if (error == devio::kErrPending) return 0;
        if (error == EMSGSIZE && grow_for_request(run)) return dev_read_async(run);
        usbip_err("get overlapping failed: %ld\n", static_cast<long>(error));
        return -1;
    }
    if (write_to_sock(bytes, run) < 0) return -1;
    return dev_read_async(run);
}

// Adds the bytes of a completed header read. 1 when the header is still incomplete
// (read on), 0 when it was handed on, -1 to end the loop. A connection that ends inside
// or before a header is refused by write_to_dev.
int take_header_bytes(ForwardRun& run, std::size_t bytes) {
    run.header_have += bytes;
    run.header_progress = std::chrono::steady_clock::now();
    if (bytes != 0 && run.header_have < USBIP_HEADER_SIZE) return 1;
    std::size_t count = run.header_have;
    run.header_have = 0;
    if (count != USBIP_HEADER_SIZE) {
        usbip_err("incomplete header %d %d\n\n", static_cast<int>(count), 0);
    }
    return write_to_dev(count, run) < 0 ? -1 : 0;
}

int sock_read_async(ForwardRun& run) {
    usbip_forward_slot& slot = run.slot;
    for (;;) {
        std::span<std::uint8_t> rest =
            slot.sock_to_dev->span().subspan(run.header_have, USBIP_HEADER_SIZE - run.header_have);
        if (!run.sock_read.start(slot.sock, rest, &run.header_read_done)) {
            int error = errno;
            slot.sock_read_pending->store(0);
            usbip_err("read:%d err:%d\n\n", 0, error);
            return -1;
        }
        std::size_t bytes = 0;
        int error = 0;
        if (!run.sock_read.result(bytes, error, false)) {
            if (error == devio::kErrPending) {
                slot.sock_read_pending->store(1);
                return 0;
            }
            slot.sock_read_pending->store(0);
            usbip_err("read:%d err:%d\n\n", 0, error);
            return -1;
        }
        slot.sock_read_pending->store(0);
        if (take_header_bytes(run, bytes) < 0) return -1;
    }
}

int sock_read_completed(ForwardRun& run) {
    usbip_forward_slot& slot = run.slot;
    std::size_t bytes = 0;
    int error = 0;
    if (!run.sock_read.result(bytes, error, false)) {
        if (error == devio::kErrPending) {
            slot.sock_read_pending->store(1);
            return 0;
        }
        slot.sock_read_pending->store(0);
        usbip_err("get overlapping failed: %ld\n", static_cast<long>(error));
        return -1;
    }
    slot.sock_read_pending->store(0);
    if (take_header_bytes(run, bytes) < 0) return -1;
    return sock_read_async(run);
}

bool keeps_running(const ForwardRun& run, int result) {
    return result == 0 && still_wanted(run.slot) && !lost_out_entries(run);
}

// A header begun and left unfinished for the stall time: the box is no longer sending.
bool header_stalled(const ForwardRun& run) {
    return run.header_have != 0 && std::chrono::steady_clock::now() - run.header_progress >
                                       std::chrono::milliseconds(USBIP_FORWARD_STALL_MS);
}

// The records belong to this run, so no read may outlive it.
void end_outstanding_reads(ForwardRun& run) {
    run.slot.dev->cancel();
    run.sock_read.cancel();
    run.slot.sock_read_pending->store(0);
}

}  // namespace

void usbip_vbus_forward(usbip_forward_slot& slot) {
    ForwardRun run(slot);
    if (!run.driver_read_done.valid() || !run.header_read_done.valid() ||
        !run.driver_write_done.valid()) {
        usbip_err("cannot create new events\n");
        return;
    }
    // The loop is the one place that knows an attachment is being carried, so it takes
    // the interrupt itself: Ctrl-C then ends every attachment through its own ending
    // (reads cancelled, device unplugged, handle closed) instead of killing the process
    // with devices still plugged into the driver. A program that handles interrupts its
    // own way blocks them in every thread (as the command line does); a blocked signal
    // never reaches this handler.
    std::signal(SIGINT, on_interrupt_signal);

    // Through memory shared with the driver when it offers that; else frames as ever.
    if (slot.dev->attach_ring()) {
        slot.dev->lend_requests(true);
    } else {
        usbip_dbg("no shared ring with the driver: %d\n", devio::last_error());
    }
    // A side that cannot even start its first read has failed: nothing would ever be
    // carried in that direction, so the attachment ends at once.
    int result = dev_read_async(run);
    if (result == 0) result = sock_read_async(run);
    devio::Event* both[2] = {&run.driver_read_done, &run.header_read_done};
    if (result == 0) {
        do {
            int which = devio::wait_any(both, kWaitSliceMs);
            if (which == 0) {
                result = dev_read_completed(run);
            } else if (which == 1) {
                result = sock_read_completed(run);
            } else if (which != devio::kWaitTimeout) {
                usbip_err("unknown ret %d\n\n", which);
                break;
            } else if (header_stalled(run)) {
                usbip_err("incomplete header %d %d\n\n", static_cast<int>(run.header_have), 0);
                break;
            }
        } while (keeps_running(run, result));
    }
    usbip_err_plain("\n\n");
    if (usbip_interrupted.load(std::memory_order_relaxed) != 0) {
        usbip_err_plain("CTRL-C received\n\n");
    }
    end_outstanding_reads(run);
    out_queue.end_owner(run.owner);
}
