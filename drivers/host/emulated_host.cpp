/*
 * Plays the host side of USB/IP connections in user space. Each attached device gets a thread that
 * enumerates it over its socket, then waits for bulk workloads and runs them one at a time.
 * Callers never touch the socket's data: they leave a workload or copy the state under the
 * device's mutex, and the thread publishes its progress there. EmulatedHost maps ids to devices
 * under a mutex of its own, which it releases before it stops a device, since stopping waits for
 * the thread.
 */
#include "drivers/host/emulated_host.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "drivers/host/host_control.h"
#include "drivers/host/stream_io.h"
#include "platform/byte_order.h"

namespace drivers {

using namespace host_control;

namespace {

constexpr int kIdlePollMs = 50;
// Replies larger than this are not what any request of ours asked for.
constexpr std::size_t kMaxReplyPayload = kMaxChunk;

constexpr std::uint8_t kGetDescriptor = 6, kSetConfiguration = 9;
constexpr std::uint8_t kDescDevice = 1, kDescConfiguration = 2, kDescEndpoint = 5;

struct Setup {
    std::uint8_t request_type;
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
    std::uint16_t length;
};

// USB setup packets are little-endian, unlike the big-endian URB header that carries them, so
// submit() copies these eight bytes in unchanged. A value of 0x0100 is stored as 00 01.
void put_setup(const Setup& s, std::uint8_t (&out)[8]) {
    out[0] = s.request_type;
    out[1] = s.request;
    platform::store_le16(out + 2, s.value);
    platform::store_le16(out + 4, s.index);
    platform::store_le16(out + 6, s.length);
}

// What a bulk-OUT workload writes: byte i of the stream is i mod 251, so that a byte
// moved or lost shows in what comes back.
void fill_pattern(std::uint8_t* out, std::uint32_t length, std::uint64_t offset) {
    // Starting from the stream offset lets each chunk carry on where the last one ended: offset
    // 500 gives 249, then 250, then 0. The remainder is taken in 64 bits, before narrowing.
    auto value = static_cast<std::uint32_t>(offset % 251);
    for (std::uint32_t i = 0; i < length; ++i) {
        out[i] = static_cast<std::uint8_t>(value);
        if (++value == 251) value = 0;
    }
}

}  // namespace

// One attached device: its connection, its thread and what is known of it. It owns the descriptor
// from construction, and stop() must run exactly once to join the thread and close it.
class EmulatedDevice {
  public:
    EmulatedDevice(int fd, const usbip::ImportedDevice& device, std::atomic<std::uint32_t>& seqnums)
        : fd_(fd), devid_(device.devid()), seqnums_(seqnums) {
        // Enumerating from the start: a query may come before the thread runs.
        platform::MutexGuard lock(mutex_);
        state_.host = kHostEmulated;
        state_.state = kPortEnumerating;
    }

    void start() {
        thread_ = std::thread([this] {
            // Named, so that its CPU can be told from the relay's in the same daemon.
            pthread_setname_np(pthread_self(), kEmulatedHostThreadName);
            run();
        });
    }

    // Ends the device's thread and closes the connection.
    void stop() {
        // Set before the shutdown, so that when a blocked read or write fails the thread already
        // sees a wanted stop and reports a disconnect, not a failure. The descriptor is closed
        // only after the join, or its number could be reused while the thread still works on it.
        stopping_.store(true);
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }

    void snapshot(PortState& out) {
        platform::MutexGuard lock(mutex_);
        out = state_;
    }

    // Only queues the work and returns 0 or a positive errno; the device's thread picks it up in
    // run(), and the caller follows it through snapshot().
    int request_workload(const Workload& work) {
        if (work.kind != kBulkRead && work.kind != kBulkWrite) return EINVAL;
        if (work.chunk > kMaxChunk || work.depth > kMaxDepth) return EINVAL;
        platform::MutexGuard lock(mutex_);
        if (state_.state != kPortEnumerated) return ENODEV;
        std::uint8_t ep = work.kind == kBulkRead ? state_.bulk_in : state_.bulk_out;
        if (ep == 0) return ENOTSUP;
        // Together these refuse a second workload from the moment one is accepted until its result
        // is stored: take_workload() clears pending_, but the running state stays.
        if (state_.work_state == kWorkRunning || pending_) return EBUSY;
        pending_ = true;
        work_ = work;
        // Zero passes the range check above and means the default. A depth of 0 left as it is
        // would let bulk_transfer() submit nothing and still return 0.
        if (work_.chunk == 0) work_.chunk = kDefaultChunk;
        if (work_.depth == 0) work_.depth = kDefaultDepth;
        // Set here and not by the thread, so that a query made at once does not take the previous
        // run's outcome for this one's.
        state_.work_state = kWorkRunning;
        return 0;
    }

  private:
    struct Outstanding {
        std::uint32_t seqnum;
        bool in;
        std::uint32_t length;
    };

    // The thread's body. A failed enumeration ends it, while a failed workload is only recorded
    // and the loop goes on.
    void run() {
        int error = enumerate();
        set_state(error == 0 ? kPortEnumerated : ended_state(error));
        if (error != 0) return;
        while (!stopping_.load()) {
            Workload work;
            if (take_workload(work)) {
                run_workload(work);
                continue;
            }
            if (peer_gone()) {
                set_state(kPortDisconnected);
                return;
            }
        }
    }

    std::uint32_t ended_state(int error) const {
        // A lost connection or our own stop() counts as disconnected; other errors, such as EPROTO
        // for a malformed reply or EIO for a stalled request, count as failed.
        return error == ECONNRESET || error == EPIPE || stopping_.load() ? kPortDisconnected
                                                                         : kPortFailed;
    }

    void set_state(std::uint32_t state) {
        platform::MutexGuard lock(mutex_);
        state_.state = state;
    }

    bool take_workload(Workload& work) {
        platform::MutexGuard lock(mutex_);
        if (!pending_) return false;
        pending_ = false;
        work = work_;
        return true;
    }

    // Nothing is outstanding while idle, so anything readable means the other end closed
    // (or talks out of turn, which ends the device just the same).
    bool peer_gone() {
        pollfd p{fd_, POLLIN | POLLRDHUP, 0};
        // This poll is also the idle wait, so a queued workload may wait up to about kIdlePollMs
        // before it is taken. A timeout means the other end is still there; a poll error other
        // than EINTR counts as gone.
        int n = poll(&p, 1, kIdlePollMs);
        return n > 0 || (n < 0 && errno != EINTR);
    }

    // ---- URBs ---------------------------------------------------------------------------
    int submit(std::uint32_t ep, bool in, const std::uint8_t (&setup)[8],
               const std::uint8_t* out_data, std::uint32_t length, std::uint32_t& seqnum) {
        usbip::UrbHeader h;
        h.command = usbip::kCmdSubmit;
        // The counter is shared by all the host's devices, so numbers within one connection rise
        // but may have gaps.
        seqnum = seqnums_.fetch_add(1) + 1;
        h.seqnum = seqnum;
        h.devid = devid_;
        h.direction = in ? usbip::kDirIn : usbip::kDirOut;
        h.ep = ep;
        // In a USB/IP submit, words[1] is the transfer buffer's length and words[3] the
        // isochronous packet count.
        h.words[1] = length;
        h.words[3] = usbip::kNoIsoPackets;
        std::memcpy(h.setup, setup, 8);
        std::uint8_t header[usbip::kUrbHeaderSize];
        usbip::encode_header_be(h, header);
        if (int e = send_all(fd_, header, sizeof header)) return e;
        // Data follows the header only for OUT transfers; for IN, `length` just says how much may
        // come back.
        return in || length == 0 ? 0 : send_all(fd_, out_data, length);
    }

    // One reply, which must answer `o`. IN data lands in `data`.
    int receive(const Outstanding& o, std::int32_t& status, std::uint32_t& actual,
                std::vector<std::uint8_t>& data) {
        std::uint8_t header[usbip::kUrbHeaderSize];
        if (int e = receive_all(fd_, header, sizeof header)) return e;
        usbip::UrbHeader h = usbip::decode_header_be(header);
        // Replies must arrive in the order of submission, because the caller passes its oldest
        // outstanding URB; one that overtakes another ends in EPROTO.
        if (h.command != usbip::kRetSubmit || h.seqnum != o.seqnum) return EPROTO;
        std::size_t payload = usbip::reply_payload(h, o.in);
        // Checked before the buffer is sized, so a length claimed by the other end can neither
        // force a huge allocation nor exceed what was asked for.
        if (payload > kMaxReplyPayload || (o.in && h.actual_length() > o.length)) return EPROTO;
        data.resize(payload);
        if (int e = receive_all(fd_, data.data(), payload)) return e;
        if (o.in) data.resize(h.actual_length());
        status = h.status();
        actual = h.actual_length();
        // Every answered URB is counted, control transfers and those with a failing status
        // included.
        platform::MutexGuard lock(mutex_);
        ++state_.urbs;
        state_.total_bytes += actual;
        return 0;
    }

    // One control transfer; a stalled or failed request gives EIO.
    int control(const Setup& s, std::vector<std::uint8_t>& data) {
        // `data` serves both ways: it supplies the bytes of an OUT request and is then overwritten
        // with the reply's payload.
        std::uint8_t setup[8];
        put_setup(s, setup);
        bool in = (s.request_type & 0x80) != 0;
        Outstanding o{0, in, s.length};
        if (int e = submit(0, in, setup, data.data(), in ? s.length : 0, o.seqnum)) return e;
        std::int32_t status = 0;
        std::uint32_t actual = 0;
        if (int e = receive(o, status, actual, data)) return e;
        return status == 0 ? 0 : EIO;
    }

    int get_descriptor(std::uint8_t type, std::uint16_t length, std::vector<std::uint8_t>& out) {
        Setup s{0x80, kGetDescriptor, static_cast<std::uint16_t>(type << 8), 0, length};
        if (int e = control(s, out)) return e;
        // A shorter descriptor than requested is let through here, so callers check the size they
        // need.
        if (out.size() < 2 || out[1] != type) return EPROTO;
        return 0;
    }

    // ---- enumeration --------------------------------------------------------------------
    int enumerate() {
        // Reads the device descriptor, then the configuration's first 9 bytes for its total
        // length, then all of it, and selects it. For one interface with two bulk endpoints the
        // total is 9 + 9 + 7 + 7 = 32. Each step marks its bit in `seen`, so a failed enumeration
        // shows how far it got.
        std::vector<std::uint8_t> d;
        if (int e = get_descriptor(kDescDevice, 18, d)) return e;
        if (d.size() < 18) return EPROTO;
        mark(kSeenDevice, [&](PortState& s) {
            s.vendor = platform::load_le16(d.data() + 8);
            s.product = platform::load_le16(d.data() + 10);
        });
        if (int e = get_descriptor(kDescConfiguration, 9, d)) return e;
        if (d.size() < 9) return EPROTO;
        std::uint16_t total = platform::load_le16(d.data() + 2);
        // With the exact size check below, this guarantees the 9 header bytes that
        // read_configuration() and d[5] index without checks.
        if (total < 9) return EPROTO;
        mark(kSeenConfigHeader, [](PortState&) {});
        if (int e = get_descriptor(kDescConfiguration, total, d)) return e;
        if (d.size() != total) return EPROTO;
        mark(kSeenConfigWhole, [&](PortState& s) { read_configuration(d, s); });
        std::uint8_t value = d[5];
        d.clear();
        if (int e = control(Setup{0x00, kSetConfiguration, value, 0, 0}, d)) return e;
        mark(kSeenConfigurationSet, [](PortState&) {});
        return 0;
    }

    template <typename Fill>
    void mark(std::uint32_t bit, Fill fill) {
        // The bit and the values it announces change under one lock, so a snapshot never shows the
        // bit without them.
        platform::MutexGuard lock(mutex_);
        state_.seen |= bit;
        fill(state_);
    }

    static void read_configuration(const std::vector<std::uint8_t>& d, PortState& s) {
        s.interfaces = d[4];
        s.configuration = d[5];
        // Each descriptor starts with its own length, which gives the step to the next. A length
        // below 2 ends the walk, since 0 would keep it in place forever.
        for (std::size_t at = 0; at + 2 <= d.size() && d[at] >= 2; at += d[at]) {
            if (d[at + 1] != kDescEndpoint || d[at] < 7 || at + 7 > d.size()) continue;
            std::uint8_t address = d[at + 2];
            bool bulk = (d[at + 3] & 0x03) == 0x02;
            if (!bulk) continue;
            std::uint8_t& slot = (address & 0x80) ? s.bulk_in : s.bulk_out;
            // The first bulk endpoint in each direction wins, whichever interface it belongs to.
            // Address 0x81 with attributes 0x02 goes to bulk_in; a slot left at 0 makes
            // request_workload() answer ENOTSUP.
            if (slot == 0) slot = address;
        }
    }

    // ---- workloads ----------------------------------------------------------------------
    void run_workload(const Workload& work) {
        const auto started = std::chrono::steady_clock::now();
        std::uint64_t moved = 0;
        Checksum hash;
        int result = bulk_transfer(work, moved, hash);
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - started);
        platform::MutexGuard lock(mutex_);
        // The outcome and its figures are stored under one lock, so whoever sees the work finished
        // also sees its totals. After a failure they cover the part done so far.
        state_.work_state = result == 0 ? kWorkDone : kWorkFailed;
        state_.work_result = result;
        state_.work_bytes = moved;
        state_.work_checksum = hash.value();
        state_.work_micros = static_cast<std::uint64_t>(micros.count());
    }

    // 0, a URB status (negative) or a negative errno.
    int bulk_transfer(const Workload& work, std::uint64_t& moved, Checksum& hash) {
        const bool in = work.kind == kBulkRead;
        std::uint8_t address;
        {
            platform::MutexGuard lock(mutex_);
            address = in ? state_.bulk_in : state_.bulk_out;
        }
        // The low four bits are the endpoint number, so 0x81 gives 1; the direction travels
        // separately in the URB header.
        const std::uint32_t ep = address & 0x0F;
        const std::uint8_t no_setup[8] = {};
        std::deque<Outstanding> outstanding;
        std::vector<std::uint8_t> buffer(work.chunk), reply;
        std::uint64_t requested = 0;
        while (moved < work.total || !outstanding.empty()) {
            // Keeps up to `depth` URBs in flight. With a total of 100, chunk 40 and depth 2, it
            // submits 40 and 40, and after the first reply the last 20.
            while (outstanding.size() < work.depth && requested < work.total) {
                auto length = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(work.chunk, work.total - requested));
                if (!in) fill_pattern(buffer.data(), length, requested);
                Outstanding o{0, in, length};
                if (int e = submit(ep, in, no_setup, buffer.data(), length, o.seqnum)) return -e;
                // Hashed when sent, so after a failure the checksum may cover chunks that were
                // never confirmed.
                if (!in) hash.add(buffer.data(), length);
                outstanding.push_back(o);
                requested += length;
            }
            if (outstanding.empty()) break;
            Outstanding o = outstanding.front();
            outstanding.pop_front();
            std::int32_t status = 0;
            std::uint32_t actual = 0;
            if (int e = receive(o, status, actual, reply)) return -e;
            // A positive status is turned into -EIO to keep the result either 0 or negative.
            if (status != 0) return status < 0 ? status : -EIO;
            if (in) {
                // An empty read would be asked for again without end.
                if (actual == 0) return -EIO;
                hash.add(reply.data(), actual);
                // If 30 bytes come back for a request of 40, `requested` drops from 80 to 70 and
                // the refill loop asks for the missing 10 along with the rest.
                requested -= o.length - actual;  // a short read is asked for again
            }
            moved += in ? actual : o.length;
        }
        return 0;
    }

    const int fd_;
    const std::uint32_t devid_;
    std::atomic<std::uint32_t>& seqnums_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    // Never held during socket I/O, so a query does not wait for the other end.
    platform::Mutex mutex_;
    PortState state_ TALV_GUARDED_BY(mutex_);
    bool pending_ TALV_GUARDED_BY(mutex_) = false;
    Workload work_ TALV_GUARDED_BY(mutex_);
};

EmulatedHost::EmulatedHost() = default;

std::uint32_t EmulatedHost::kind() const {
    return kHostEmulated;
}

EmulatedHost::~EmulatedHost() {
    std::map<int, std::shared_ptr<EmulatedDevice>> left;
    {
        platform::MutexGuard lock(mutex_);
        // Emptied under the lock but stopped outside it, because each stop() waits for a thread to
        // finish.
        left.swap(devices_);
    }
    for (auto& [id, device] : left) device->stop();
}

// Takes over `fd`, which the device's stop() closes. Ids count upwards and are not handed out
// again after a detach.
int EmulatedHost::attach(int fd, const usbip::ImportedDevice& device) {
    auto d = std::make_shared<EmulatedDevice>(fd, device, seqnums_);
    int id;
    {
        platform::MutexGuard lock(mutex_);
        id = next_id_++;
        devices_[id] = d;
    }
    d->start();
    return id;
}

void EmulatedHost::detach(int id) {
    std::shared_ptr<EmulatedDevice> d;
    {
        platform::MutexGuard lock(mutex_);
        auto it = devices_.find(id);
        if (it == devices_.end()) return;
        d = std::move(it->second);
        // Removing the entry under the lock means that of two detaches of one id only the first
        // reaches stop(); the other finds nothing and returns.
        devices_.erase(it);
    }
    d->stop();
}

// Returns a shared owner, so the object stays alive for the caller even if detach() removes it
// meanwhile.
std::shared_ptr<EmulatedDevice> EmulatedHost::find(int id) {
    platform::MutexGuard lock(mutex_);
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : it->second;
}

bool EmulatedHost::query(int id, PortState& out) {
    auto d = find(id);
    if (!d) return false;
    d->snapshot(out);
    return true;
}

bool EmulatedHost::gone(int id) {
    PortState state;
    // False for an unknown id, and also for a device whose enumeration failed without the
    // connection being lost.
    return query(id, state) && state.state == kPortDisconnected;
}

int EmulatedHost::run_workload(int id, const Workload& work) {
    auto d = find(id);
    // ENODEV stands both for an unknown id and for a device that is not, or no longer, enumerated.
    return d ? d->request_workload(work) : ENODEV;
}

}  // namespace drivers
