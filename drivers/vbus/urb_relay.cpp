/*
 * Carries URB requests from each port's host socket to the handle that owns the port, and the
 * replies back. Host bytes are read on epoll events and cut into requests; submits get a
 * relay-wide sequence number and wait until deliver() pairs them with a read. A reply written by
 * the handle is matched by that number through routes_, checked against its request and sent on
 * under the host's own number. A request withdrawn after delivery leaves its number in dropped_,
 * so its late answer is swallowed. Ending a port closes its link at once and removes it later.
 */
#include "drivers/vbus/urb_relay.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "drivers/host/daemon_log.h"
#include "platform/byte_order.h"

namespace drivers::vbus {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;
// The most one wake-up takes of a host's stream: the loop serves others between.
constexpr std::size_t kLargeReadChunk = 1u << 20;
// Events taken from the relay's epoll set per wake-up of the server's loop.
constexpr int kEventsPerWake = 32;
// The epoll tag of the stall timer; ports are tagged with their number.
constexpr std::uint64_t kTimerTag = ~std::uint64_t{0};
constexpr std::uint32_t kReadInterest = EPOLLIN | EPOLLRDHUP;

std::size_t iso_bytes(const usbip::UrbHeader& h) {
    return h.has_iso() ? std::size_t{h.packets()} * usbip::kIsoDescriptorSize : 0;
}

// What a submit's reply may bring back: its IN data and its iso descriptors.
std::uint64_t largest_reply(const usbip::UrbHeader& h) {
    // Summed in 64 bits: words[1] comes from the host and can be close to 4 GiB, which could wrap
    // a 32-bit sum and pass the kMaxMessage check.
    const std::uint64_t data = h.direction == usbip::kDirIn ? h.words[1] : 0;
    return usbip::kUrbHeaderSize + data + iso_bytes(h);
}

// The bytes [from, to) of a message, as at most two pieces: what lies in its head, then
// what lies in the rest. The pieces written to `out`, none of them empty.
std::size_t message_pieces(const devio::WrittenMessage& m, std::size_t from, std::size_t to,
                           iovec* out) {
    // With a 48-byte head, the range 40 to 60 gives 8 bytes at head + 40, then 12 bytes at rest +
    // 0. An empty range gives no pieces.
    std::size_t count = 0;
    const std::size_t head = m.head.size();
    if (from < head && from < to) {
        const std::size_t end = std::min(to, head);
        out[count++] = {m.head.data() + from, end - from};
        from = end;
    }
    if (from < to) {
        // Sent or copied, never changed: the rest may be memory the client shares.
        out[count++] = {const_cast<std::uint8_t*>(m.rest.data()) + (from - head), to - from};
    }
    return count;
}

long long milliseconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

UrbRelay::~UrbRelay() {
    if (poll_fd_ >= 0) {
        // The watch goes before its descriptor is closed, since its callback captures this relay.
        // Port sockets are not closed here.
        server_.remove_watch(poll_fd_);
        close(poll_fd_);
    }
    if (timer_fd_ >= 0) close(timer_fd_);
}

int UrbRelay::start_polling() {
    // The first port sets this up and later ones share it: the server's loop watches one epoll
    // descriptor, which stands for every port socket and the stall timer.
    if (poll_fd_ >= 0) return 0;
    poll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTimerTag;
    if (poll_fd_ < 0 || timer_fd_ < 0 || epoll_ctl(poll_fd_, EPOLL_CTL_ADD, timer_fd_, &ev) != 0 ||
        server_.add_watch(poll_fd_, [this] { on_poll_ready(); }) != 0) {
        // Saved before the closes below, which may overwrite errno. With both descriptors back at
        // -1, the next add_port starts afresh.
        const int e = errno;
        if (poll_fd_ >= 0) close(poll_fd_);
        if (timer_fd_ >= 0) close(timer_fd_);
        poll_fd_ = timer_fd_ = -1;
        return e;
    }
    return 0;
}

int UrbRelay::add_port(int port, HandleId owner, int fd) {
    if (int e = start_polling()) return e;
    epoll_event ev{};
    ev.events = kReadInterest;
    ev.data.u64 = static_cast<std::uint64_t>(port);
    // Registered before links_ is touched, so a failure here leaves no half-made link behind.
    if (epoll_ctl(poll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return errno;
    Link& link = links_[port];
    link = Link{};
    link.owner = owner;
    link.fd = fd;
    // A fresh generation tells this use of the port number from earlier ones, so a port_gone still
    // posted for an earlier use does nothing.
    link.generation = ++last_generation_;
    link.interest = ev.events;
    // A handle whose last port went had its reads refused; a new port lets it read again.
    handles_[owner].ended = false;
    return 0;
}

void UrbRelay::remove_port(int port) {
    auto it = links_.find(port);
    if (it == links_.end()) return;
    if (it->second.open) epoll_ctl(poll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    HandleId owner = it->second.owner;
    links_.erase(it);
    auto h = handles_.find(owner);
    if (h != handles_.end())
        std::erase_if(h->second.messages, [&](const Message& m) {
            if (m.port != port) return false;
            routes_.erase(platform::load_be32(m.bytes.data() + 4));
            return true;
        });
    // What the reader already has may still be answered; those answers are dropped.
    for (auto route = routes_.begin(); route != routes_.end();) {
        if (route->second.port != port) {
            ++route;
            continue;
        }
        dropped_[route->first] = owner;
        route = routes_.erase(route);
    }
    end_reads_if_portless(owner);
}

void UrbRelay::close_link(int port) {
    // The entry stays in links_ and its input buffer is left alone, because take_requests may be
    // walking both further up the call stack. Clearing the output queue also takes the link out of
    // the stall check.
    Link& link = links_[port];
    if (!link.open) return;
    epoll_ctl(poll_fd_, EPOLL_CTL_DEL, link.fd, nullptr);
    link.open = false;
    link.paused = false;
    link.out.clear();
}

void UrbRelay::end_port(int port) {
    auto it = links_.find(port);
    if (it == links_.end()) return;
    close_link(port);
    const std::uint64_t generation = it->second.generation;
    // Posted, so that the port goes after the call that found its end has left the link.
    server_.post([this, port, generation] { port_gone(port, generation); });
}

void UrbRelay::port_gone(int port, std::uint64_t generation) {
    auto it = links_.find(port);
    // Two calls to end_port in one turn post this twice. If port 3 ended as generation 7 and was
    // plugged in again as 8, a leftover call carrying 7 must not remove the new link.
    if (it == links_.end() || it->second.generation != generation) return;
    port_ended_(port);
    remove_port(port);  // in case the owner kept it
}

void UrbRelay::end_reads_if_portless(HandleId owner) {
    // Relies on the caller having erased the port from links_ already; one remaining port of the
    // same owner keeps the reads parked.
    for (const auto& entry : links_)
        if (entry.second.owner == owner) return;
    const auto it = handles_.find(owner);
    if (it == handles_.end()) return;
    // Nothing more will come for this handle: its reader learns it now.
    HandleQueue& q = it->second;
    q.ended = true;
    while (!q.reads.empty()) {
        const ReadId read = q.reads.front().read;
        q.reads.pop_front();
        // A cancelled read is taken off the queue without being completed; the others fail with
        // ENODEV.
        if (q.cancelled.erase(read) == 0) server_.complete_read(owner, read, {}, ENODEV);
    }
    q.cancelled.clear();
}

void UrbRelay::on_poll_ready() {
    epoll_event events[kEventsPerWake];
    // The timeout of 0 never blocks the server's loop. The set is level-triggered, so events
    // beyond kEventsPerWake are reported again on the next wake-up.
    const int n = epoll_wait(poll_fd_, events, kEventsPerWake, 0);
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kTimerTag) {
            // Its count is of no use; reading it only clears the readiness.
            std::uint64_t expirations = 0;
            [[maybe_unused]] const ssize_t n_read =
                read(timer_fd_, &expirations, sizeof expirations);
            // Forgotten before the check: arm_stall_timer ignores a time later than timer_due_, so
            // a stale value would keep the next deadline from being armed.
            timer_due_ = {};
            check_stalls();
        } else {
            on_port_event(static_cast<int>(events[i].data.u64), events[i].events);
        }
    }
}

void UrbRelay::on_port_event(int port, std::uint32_t events) {
    // Looked up for each event: an earlier one of this wake-up may have ended the port.
    auto it = links_.find(port);
    if (it == links_.end() || !it->second.open) return;
    Link& link = it->second;
    // Room first: it may let a paused host's requests be taken.
    if (events & EPOLLOUT) {
        on_writable(port, link);
        it = links_.find(port);
        if (it == links_.end() || !it->second.open) return;
    }
    // A hang-up on a link that is not paused goes through on_readable, so bytes the host sent
    // before leaving are still read. A paused link does no reading, yet epoll reports EPOLLHUP and
    // EPOLLERR regardless of interest, so the port is ended directly; otherwise the loop would
    // wake for them without end.
    if (!link.paused && (events & (kReadInterest | EPOLLHUP | EPOLLERR))) {
        on_readable(port, link);
    } else if (events & (EPOLLHUP | EPOLLERR)) {
        drivers::log_line(drivers::LogLevel::Info, "port %d: its host let the device go", port);
        end_port(port);
    }
}

std::size_t UrbRelay::read_size(const Link& link) {
    if (link.skip > 0) return std::min(link.skip, kLargeReadChunk);
    if (link.input.size() < usbip::kUrbHeaderSize) return kReadChunk;
    const usbip::UrbHeader h = usbip::decode_header_be(link.input.data());
    const std::uint64_t size = usbip::kUrbHeaderSize + usbip::request_payload(h);
    if (size <= link.input.size()) return kReadChunk;
    // The rest of a large request is taken up to its end and no further, so that it
    // can be handed on in the buffer it was read into.
    const std::uint64_t rest = size - link.input.size();
    return rest < kReadChunk ? kReadChunk : std::min<std::uint64_t>(rest, kLargeReadChunk);
}

void UrbRelay::on_readable(int port, Link& link) {
    const HandleId owner = link.owner;
    std::size_t taken = 0;
    while (link.open && !link.paused && taken < kLargeReadChunk) {
        const std::size_t want = read_size(link);
        const std::size_t held = link.input.size();
        link.input.resize(held + want);
        const ssize_t n = recv(link.fd, link.input.data() + held, want, MSG_DONTWAIT);
        // Cut back to what really arrived, since the bytes beyond are unset. Shrinking allocates
        // nothing, so errno is still the one recv left for the tests below.
        link.input.resize(held + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            drivers::log_line(drivers::LogLevel::Info, "port %d: its host let the device go", port);
            end_port(port);
            break;
        }
        taken += static_cast<std::size_t>(n);
        if (!take_requests(port, link)) {
            drivers::log_line(drivers::LogLevel::Warning,
                              "port %d: its host sent what is not a request", port);
            end_port(port);
            break;
        }
        // A short read emptied the socket: another would find nothing.
        if (static_cast<std::size_t>(n) < want) break;
    }
    // Dropped only now that take_requests has returned and no longer walks the buffer.
    if (!link.open) link.input.clear();
    update_interest(port, link);
    // One delivery for the whole burst, after all requests of this wake-up have been queued.
    deliver(owner);
}

void UrbRelay::on_writable(int port, Link& link) {
    bool moved = false;
    if (link.out.flush(link.fd, moved) != 0) {
        drivers::log_line(drivers::LogLevel::Warning, "port %d: its host takes no more", port);
        end_port(port);
        return;
    }
    if (moved) link.last_taken = Clock::now();
    // Pausing starts at queue_pause and ends at half of it, so a queue hovering around one level
    // does not switch reading on and off. With a limit of 1000 bytes, a link paused at 1000 stays
    // paused at 501 and resumes at 500.
    if (!link.paused || link.out.bytes() > limits_.queue_pause / 2) {
        update_interest(port, link);
        return;
    }
    // Half drained: the host's requests are taken again, first those already read.
    link.paused = false;
    const HandleId owner = link.owner;
    // Whole requests may be sitting in the input buffer since the pause. Epoll knows nothing of
    // them, so waiting for EPOLLIN could leave them there indefinitely.
    if (!take_requests(port, link)) {
        drivers::log_line(drivers::LogLevel::Warning,
                          "port %d: its host sent what is not a request", port);
        end_port(port);
        link.input.clear();
    }
    update_interest(port, link);
    deliver(owner);
}

void UrbRelay::update_interest(int port, Link& link) {
    if (!link.open) return;
    // EPOLLOUT is asked for only while something is queued; an idle socket is nearly always
    // writable and would wake the loop constantly.
    const std::uint32_t want =
        (link.paused ? 0u : kReadInterest) | (link.out.empty() ? 0u : std::uint32_t{EPOLLOUT});
    if (want == link.interest) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = static_cast<std::uint64_t>(port);
    // Recorded only on success, so that a failed change is tried again at the next call.
    if (epoll_ctl(poll_fd_, EPOLL_CTL_MOD, link.fd, &ev) == 0) link.interest = want;
}

void UrbRelay::check_stalls() {
    const Clock::time_point now = Clock::now();
    Clock::time_point next{};
    for (auto& [port, link] : links_) {
        if (!link.open || link.out.empty()) continue;
        // With a stall limit of 10 s and hosts that last took bytes at 100 s and 104 s, the check
        // at 110 s ends the first port and arms the timer for 114 s. Since end_port only posts the
        // removal, links_ does not change under this loop.
        const Clock::time_point due = link.last_taken + limits_.stall;
        if (due <= now) {
            drivers::log_line(drivers::LogLevel::Warning,
                              "port %d: its host has taken nothing for %lld ms (%zu bytes "
                              "waiting); unplugging it",
                              port, milliseconds(now - link.last_taken), link.out.bytes());
            end_port(port);
        } else if (next == Clock::time_point{} || due < next) {
            next = due;
        }
    }
    if (next != Clock::time_point{}) arm_stall_timer(next);
}

void UrbRelay::arm_stall_timer(Clock::time_point when) {
    // An armed timer that fires earlier finds the later stall on its check.
    if (timer_due_ != Clock::time_point{} && timer_due_ <= when) return;
    const auto since = when.time_since_epoch();
    itimerspec spec{};
    // The steady clock is CLOCK_MONOTONIC on Linux, so its time can be passed as an absolute one.
    // 12.5 s becomes 12 in tv_sec and 500,000,000 in tv_nsec.
    spec.it_value.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    spec.it_value.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since % std::chrono::seconds(1))
            .count());
    // An all-zero it_value would disarm the timer instead of firing it.
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    if (timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr) == 0) timer_due_ = when;
}

bool UrbRelay::take_requests(int port, Link& link) {
    // Counts the bytes consumed so far; they are removed in a single move at the end. A request
    // that has not fully arrived stays in the buffer for the next read. The result is false only
    // for a command that is neither submit nor unlink.
    std::size_t at = 0;
    bool ok = true;
    // Tested on every round because answering the host from inside the loop may pause or close
    // this very link.
    while (link.open && !link.paused) {
        if (link.skip > 0) {
            // The payload of a refused request may span many reads. With 5,000,000 bytes to skip
            // and 1,000 in the buffer, 4,999,000 remain for later rounds.
            const std::size_t n = std::min(link.skip, link.input.size() - at);
            at += n;
            link.skip -= n;
            if (link.skip > 0) break;
        }
        if (link.input.size() - at < usbip::kUrbHeaderSize) break;
        const usbip::UrbHeader h = usbip::decode_header_be(link.input.data() + at);
        if (h.command != usbip::kCmdSubmit && h.command != usbip::kCmdUnlink) {
            ok = false;
            break;
        }
        const std::uint64_t payload = usbip::request_payload(h);
        const std::uint64_t size = usbip::kUrbHeaderSize + payload;
        // The reply is measured too: an IN submit is short on the wire, yet the data it asks for
        // could make an answer larger than a message may be.
        if (h.command == usbip::kCmdSubmit &&
            (size > kMaxMessage || largest_reply(h) > kMaxMessage)) {
            drivers::log_line(drivers::LogLevel::Warning,
                              "port %d: a request for %u bytes is more than %zu; "
                              "it fails with -EOVERFLOW",
                              port, h.words[1], kMaxMessage);
            // Refused on its header alone, without gathering the payload first. Moving past the
            // header and setting skip keeps the stream in step with the next request.
            answer_host(port, link, h, usbip::kRetSubmit, -EOVERFLOW);
            at += usbip::kUrbHeaderSize;
            link.skip = static_cast<std::size_t>(payload);
            continue;
        }
        if (link.input.size() - at < size) break;
        if (h.command == usbip::kCmdUnlink) {
            answer_unlink(port, link, h);
        } else if (at == 0 && size == link.input.size()) {
            // The buffer holds this request alone: it is handed on as it is.
            ByteBuffer bytes = take_spare();
            // The spare is empty, so the swap leaves input empty as well and the return can bypass
            // erase_front.
            bytes.swap(link.input);
            route_request(port, link, std::move(bytes));
            return true;
        } else {
            ByteBuffer bytes = take_spare();
            bytes.assign(link.input.data() + at, static_cast<std::size_t>(size));
            route_request(port, link, std::move(bytes));
        }
        at += size;
    }
    link.input.erase_front(at);
    return ok;
}

void UrbRelay::answer_host(int port, Link& link, const usbip::UrbHeader& request,
                           std::uint32_t command, std::int32_t status) {
    usbip::UrbHeader reply;
    reply.command = command;
    reply.seqnum = request.seqnum;
    reply.devid = request.devid;
    reply.direction = request.direction;
    reply.ep = request.ep;
    reply.words[0] = static_cast<std::uint32_t>(status);
    std::uint8_t wire[usbip::kUrbHeaderSize];
    usbip::encode_header_be(reply, wire);
    // The header lives on this stack frame; that is enough, because HostQueue copies whatever the
    // socket does not take at once.
    const iovec piece{wire, sizeof wire};
    send_to_host(port, link, {&piece, 1});
}

ByteBuffer UrbRelay::take_spare() {
    if (spare_.empty()) return {};
    ByteBuffer bytes = std::move(spare_.back());
    spare_.pop_back();
    return bytes;
}

void UrbRelay::keep_spare(ByteBuffer bytes) {
    // Both the number of spares and the capacity of each are bounded, so one burst of large
    // requests does not pin its memory. A buffer that is refused is freed on return.
    if (spare_.size() >= kSpares || bytes.capacity() > kSpareCapacity) return;
    bytes.clear();
    spare_.push_back(std::move(bytes));
}

std::uint32_t UrbRelay::next_seqnum() {
    // After 0xFFFFFFFF the counter wraps to 0, which is skipped, and goes on at 1 if that is free.
    // Numbers still in routes_ or dropped_ are passed over, since an old answer would otherwise be
    // taken for the new request's.
    do {
        ++last_seqnum_;
    } while (last_seqnum_ == 0 || routes_.count(last_seqnum_) || dropped_.count(last_seqnum_));
    return last_seqnum_;
}

void UrbRelay::route_request(int port, Link& link, ByteBuffer bytes) {
    const usbip::UrbHeader h = usbip::decode_header_be(bytes.data());
    std::uint32_t seqnum = next_seqnum();
    // Hosts number their requests independently, so two ports may both use 5. The relay might send
    // them out as 901 and 902, and the route turns each answer back into 5 on the right port.
    routes_[seqnum] = Route{port, h.seqnum, h.direction == usbip::kDirIn, h.words[1],
                            h.has_iso() ? h.packets() : 0};
    // Only the number is rewritten; the rest of the message stays in the big-endian form the host
    // sent.
    platform::store_be32(bytes.data() + 4, seqnum);
    handles_[link.owner].messages.push_back(Message{port, std::move(bytes)});
}

void UrbRelay::answer_unlink(int port, Link& link, const usbip::UrbHeader& unlink) {
    const std::uint32_t target = unlink.words[0];
    std::int32_t status = 0;  // already answered: nothing left to cancel
    // A search by value, as routes_ is keyed by the relay's number while the host names its own.
    // The port has to match too, because another host may use the same number.
    auto route = std::find_if(routes_.begin(), routes_.end(), [&](const auto& entry) {
        return entry.second.port == port && entry.second.host_seqnum == target;
    });
    if (route != routes_.end()) {
        status = -ECONNRESET;
        const std::uint32_t ours = route->first;
        routes_.erase(route);
        auto& queued = handles_[link.owner].messages;
        const auto before = queued.size();
        std::erase_if(queued, [ours](const Message& m) {
            return platform::load_be32(m.bytes.data() + 4) == ours;
        });
        // A request the reader already has will still be answered; that answer is dropped.
        if (queued.size() == before) dropped_[ours] = link.owner;
    }
    answer_host(port, link, unlink, usbip::kRetUnlink, status);
}

void UrbRelay::send_to_host(int port, Link& link, std::span<const iovec> pieces) {
    if (!link.open) return;
    const bool was_empty = link.out.empty();
    if (link.out.send(link.fd, pieces) != 0) {
        drivers::log_line(drivers::LogLevel::Warning, "port %d: its host takes no more", port);
        end_port(port);
        return;
    }
    if (link.out.empty()) return;
    // Past the ceiling the port is ended. The lower queue_pause merely stops taking requests,
    // which keeps new answers from being caused while those already under way may still add to the
    // queue.
    if (link.out.bytes() > limits_.queue_ceiling) {
        drivers::log_line(drivers::LogLevel::Warning,
                          "port %d: its host leaves %zu bytes unread; unplugging it", port,
                          link.out.bytes());
        end_port(port);
        return;
    }
    // The stall clock starts only when the queue stops being empty. Restarting it for every reply
    // would let a host that takes nothing look alive as long as answers keep coming.
    if (was_empty) {
        link.last_taken = Clock::now();
        arm_stall_timer(link.last_taken + limits_.stall);
    }
    if (link.out.bytes() >= limits_.queue_pause) link.paused = true;
    update_interest(port, link);
}

const char* UrbRelay::reply_fault(const Route& route, const usbip::UrbHeader& reply) {
    // Returns the name of the offending field for the log, or null if the reply fits. A direction
    // of 0 is accepted for either kind of request.
    if (reply.direction != 0 && reply.direction != (route.in ? usbip::kDirIn : usbip::kDirOut)) {
        return "direction";
    }
    // The host made room for no more than it asked for: after a request for 512 bytes, 13 is a
    // valid short answer and 513 is a fault.
    if (reply.actual_length() > route.transfer_length) return "actual_length";
    const std::uint32_t packets = reply.has_iso() ? reply.packets() : 0;
    if (packets != route.iso_packets) return "number_of_packets";
    return nullptr;
}

void UrbRelay::deliver(HandleId handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return;
    HandleQueue& q = it->second;
    // The oldest message goes to the oldest read. A read too small for it is used up with EMSGSIZE
    // while the message stays first: 1,048 bytes fail a read of 512 and go to a following one of
    // 2,048.
    while (!q.messages.empty() && !q.reads.empty()) {
        const PendingRead r = q.reads.front();
        q.reads.pop_front();
        if (q.cancelled.erase(r.read) > 0) continue;
        const Message& m = q.messages.front();
        // Kept for a read with room for it; the reader learns it must ask for more.
        if (m.bytes.size() > r.capacity) {
            server_.complete_read(handle, r.read, {}, EMSGSIZE);
            continue;
        }
        // When the completion is not accepted the read is spent but the message stays queued for
        // the next one. Its route remains either way until the reply or an unlink.
        if (!server_.complete_read(handle, r.read, m.bytes.bytes())) continue;
        keep_spare(std::move(q.messages.front().bytes));
        q.messages.pop_front();
    }
}

void UrbRelay::on_read(HandleId handle, ReadId read, std::size_t capacity) {
    // Creates the queue if there is none, so a read may be parked before the handle has any port.
    HandleQueue& q = handles_[handle];
    if (q.ended) {
        server_.complete_read(handle, read, {}, ENODEV);
        return;
    }
    q.reads.push_back(PendingRead{read, capacity});
    deliver(handle);
}

void UrbRelay::on_cancel(HandleId handle, ReadId read) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return;
    HandleQueue& q = it->second;
    q.cancelled.insert(read);
    // Cancelled reads are only marked, and swept once they exceed half of those parked, which
    // spares a search per cancel. With 10 parked, the fifth cancel leaves them and the sixth
    // sweeps.
    if (q.cancelled.size() * 2 > q.reads.size()) {
        std::erase_if(q.reads,
                      [&q](const PendingRead& r) { return q.cancelled.count(r.read) > 0; });
        q.cancelled.clear();
    }
}

void UrbRelay::handle_closed(HandleId handle) {
    handles_.erase(handle);
    // No answer can come from a closed handle, so its numbers become free again. A remove_port run
    // after this would add the port's unanswered requests to dropped_ anew.
    std::erase_if(dropped_, [handle](const auto& entry) { return entry.second == handle; });
}

int UrbRelay::on_write(HandleId handle, const devio::WrittenMessage& message) {
    // The head must hold the whole header, because it is decoded from there alone. Unlike the
    // requests handed out, replies carry their header in host byte order.
    if (message.head.size() < usbip::kUrbHeaderSize) return EINVAL;
    usbip::UrbHeader h = usbip::decode_header_host(message.head.data());
    if (h.command != usbip::kRetSubmit && h.command != usbip::kRetUnlink) return EINVAL;
    auto route = routes_.find(h.seqnum);
    if (route == routes_.end()) {
        // The late answer to a request whose host will not see it.
        auto dropped = dropped_.find(h.seqnum);
        // A number belongs to the handle that was given the request; the same answer from another
        // handle is refused, and the entry stays for its owner.
        if (dropped == dropped_.end() || dropped->second != handle) return EINVAL;
        dropped_.erase(dropped);
        return 0;
    }
    auto link = links_.find(route->second.port);
    if (link == links_.end() || link->second.owner != handle) return EINVAL;
    if (const char* fault =
            h.command == usbip::kRetSubmit ? reply_fault(route->second, h) : nullptr) {
        drivers::log_line(drivers::LogLevel::Warning,
                          "port %d: a reply its request does not allow (%s); unplugging it",
                          route->second.port, fault);
        end_port(route->second.port);
        return EINVAL;
    }
    // Only an IN reply carries data; for OUT, actual_length is a mere count. An IN reply of 18
    // bytes without iso packets must therefore be 48 + 18 = 66 bytes long. On a mismatch the route
    // is kept, so a correct reply can still follow.
    std::size_t data_size =
        h.command == usbip::kRetSubmit && route->second.in ? h.actual_length() : 0;
    std::size_t iso = h.command == usbip::kRetSubmit ? iso_bytes(h) : 0;
    if (message.size() != usbip::kUrbHeaderSize + data_size + iso) return EINVAL;

    // One sendmsg: the header from here, the data from wherever the message holds it,
    // and the iso descriptors from a copy of their own turned into wire form.
    h.seqnum = route->second.host_seqnum;
    if (h.command == usbip::kRetSubmit && !h.has_iso()) h.words[3] = 0;
    std::uint8_t header[usbip::kUrbHeaderSize];
    usbip::encode_header_be(h, header);
    // Four suffice: the header, up to two pieces of data where it crosses from head to rest, and
    // the iso descriptors.
    iovec pieces[4];
    std::size_t count = 0;
    pieces[count++] = {header, sizeof header};
    const std::size_t end = usbip::kUrbHeaderSize + data_size;
    count += message_pieces(message, usbip::kUrbHeaderSize, end, pieces + count);
    if (iso > 0) {
        iso_wire_.resize(iso);
        iovec from[2];
        std::uint8_t* to = iso_wire_.data();
        for (std::size_t i = 0, n = message_pieces(message, end, end + iso, from); i < n; ++i) {
            std::memcpy(to, from[i].iov_base, from[i].iov_len);
            to += from[i].iov_len;
        }
        // The descriptors consist of 32-bit fields, so turning each word to big-endian converts
        // them all. The copy is what gets changed, never the client's message.
        for (std::size_t at = 0; at < iso; at += 4) {
            std::uint32_t v;
            std::memcpy(&v, iso_wire_.data() + at, 4);
            platform::store_be32(iso_wire_.data() + at, v);
        }
        pieces[count++] = {iso_wire_.data(), iso};
    }
    // The host's number has already been copied into h, so the route can go. The link stays valid
    // through the send, as a failure there only posts the port's removal, and the write itself
    // still counts as good.
    routes_.erase(route);
    // A host that is gone has no use for the reply.
    send_to_host(link->first, link->second, {pieces, count});
    return 0;
}

}  // namespace drivers::vbus
