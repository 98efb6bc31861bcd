// Device handles: one local stream connection to the driver daemon per handle. The
// handle has no thread of its own: whichever thread waits for an answer (in a request,
// in get_result() with wait or in wait_any on a read's event) pumps the connection,
// taking every frame that has arrived and handing each answer to the request with its id.
//
// Locking: read_mutex serialises pumping (it is held only while draining what has
// arrived, never across a wait). Impl::mutex guards the table of outstanding requests;
// an answer's bytes are copied into the caller's buffer only while that mutex is held
// and the request is still in the table, so once cancel(), close() or a time-out has
// taken a request out of the table nothing touches its buffer again. Each request's
// state has a mutex of its own (taken after Impl::mutex), and an event's sources are
// changed under the event's mutex, taken last.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "devio/client/device_impl.h"
#include "devio/client/devio.h"
#include "devio/client/internal.h"
#include "devio/wire/frame.h"
#include "devio/wire/ring.h"
#include "platform/thread_annotations.h"

namespace devio {
namespace {

// An eventfd per thread that waits for answers: whoever takes an answer off the
// connection wakes the thread waiting for it through this.
class ThreadWaker {
  public:
    ThreadWaker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~ThreadWaker() {
        if (fd_ >= 0) ::close(fd_);
    }
    ThreadWaker(const ThreadWaker&) = delete;
    ThreadWaker& operator=(const ThreadWaker&) = delete;

    int fd() const { return fd_; }
    void drain() const {
        std::uint64_t value = 0;
        [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
    }

  private:
    int fd_;
};

// The waker of this thread, once it has waited for an answer (-1 before).
thread_local int t_waker_fd = -1;
thread_local std::uint32_t t_refused_peer_version = 0;
thread_local std::uint32_t t_refused_action = 0;
std::atomic<bool> g_interaction_allowed{false};

// The client's first frame: its protocol version, for the daemon to check.
bool say_hello(int fd, bool interactive) {
    const auto hello =
        frame::encode({0, FrameType::Hello, 0, frame::kProtocolVersion,
                       frame::kCapabilities | (interactive ? frame::kHelloAllowInteraction : 0u)});
    std::size_t sent = 0;
    while (sent < hello.size()) {
        const ssize_t n = ::send(fd, hello.data() + sent, hello.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

ThreadWaker& thread_waker() {
    thread_local ThreadWaker waker;
    t_waker_fd = waker.fd();
    return waker;
}

void wake(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace

std::uint32_t refused_peer_version() {
    return t_refused_peer_version;
}

void set_interaction_allowed(bool allowed) {
    g_interaction_allowed = allowed;
}

bool interaction_allowed() {
    return g_interaction_allowed;
}

std::uint32_t last_refused_action() {
    return t_refused_action;
}

std::string version_mismatch_text(std::uint32_t peer_version) {
    return "the driver speaks device protocol version " + std::to_string(peer_version) +
           ", this program version " + std::to_string(frame::kProtocolVersion) +
           "; install the driver and the program from the same release";
}

void close_all(std::vector<int>& fds) {
    for (const int fd : fds) ::close(fd);
    fds.clear();
}

// Ends a request: copies its bytes, records the outcome, sets its event and wakes its
// waiter. The caller holds Impl::mutex and has taken the request out of the table.
void finish(OpState& op, int error, std::span<const std::uint8_t> data, std::size_t bytes) {
    platform::MutexGuard guard(op.mutex);
    if (op.done) return;
    if (error == 0 && !data.empty()) std::memcpy(op.buffer.data(), data.data(), data.size());
    op.done = true;
    op.error = error;
    op.bytes = error == 0 ? bytes : 0;
    if (op.event) {
        detach_source(*op.event, op.source);
        if (op.bell_source != 0) detach_source(*op.event, op.bell_source);
        op.event->set();
    }
    // A thread that takes its own answer off the connection needs no wake-up.
    if (op.waiter >= 0 && op.waiter != t_waker_fd) wake(op.waiter);
}

int poll_ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

namespace {

int connect_error(int e) {
    if (e == ENOENT || e == ECONNREFUSED || e == ENOTDIR) return kErrNotFound;
    if (e == EACCES || e == EPERM) return kErrDenied;
    return e;
}

}  // namespace

// ---- sending ----------------------------------------------------------------------------

int Device::Impl::send_frame(const frame::Header& h, std::span<const std::uint8_t> payload,
                             Clock::time_point deadline) {
    const frame::HeaderBytes head = frame::encode(h);
    platform::MutexGuard guard(send_mutex);
    std::size_t sent = 0;
    const std::size_t total = head.size() + payload.size();
    while (sent < total) {
        iovec iov[2];
        int count = 0;
        if (sent < head.size()) {
            iov[count++] = {const_cast<std::uint8_t*>(head.data()) + sent, head.size() - sent};
            iov[count++] = {const_cast<std::uint8_t*>(payload.data()), payload.size()};
        } else {
            const std::size_t off = sent - head.size();
            iov[count++] = {const_cast<std::uint8_t*>(payload.data()) + off, payload.size() - off};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            const int ms = poll_ms_until(deadline);
            if (ms == 0 || (::poll(&p, 1, ms) == 0 && Clock::now() >= deadline)) {
                // A frame cut in half cannot be continued later: the stream is lost.
                return sent == 0 ? kErrTimedOut : -kErrTimedOut;
            }
            continue;
        }
        return sent == 0 ? kErrGone : -kErrGone;
    }
    return 0;
}

void Device::Impl::shut_down() {
    ::shutdown(fd, SHUT_RDWR);
}

void Device::Impl::fail_all(int error) {
    auto taken = std::move(pending);
    pending.clear();
    for (auto& [id, op] : taken) finish(*op, error, {}, 0);
}

void Device::Impl::break_connection(int error) {
    {
        platform::MutexGuard guard(mutex);
        if (!broken) {
            broken = true;
            broken_error = error;
        }
        fail_all(error);
    }
    shut_down();
}

// Ends a request whose frame could not be sent, with the sending error; a frame cut in
// half leaves the stream unusable, so the connection goes too. Returns the error.
int Device::Impl::abandon(std::uint64_t id, OpState& op, int send_result) {
    const int error = send_result < 0 ? -send_result : send_result;
    {
        platform::MutexGuard guard(mutex);
        pending.erase(id);
        finish(op, error, {}, 0);
    }
    if (send_result < 0) break_connection(kErrGone);
    return error;
}

// ---- receiving --------------------------------------------------------------------------

// Takes everything that has arrived and hands every whole answer on. Never blocks but
// for another thread's pumping; a connection that ends or breaks the rules fails
// whatever is outstanding.
void Device::Impl::pump() {
    platform::MutexGuard guard(read_mutex);
    for (;;) {
        if (!inbox.make_room()) break;
        const std::span<std::uint8_t> space = inbox.space();
        const ssize_t n = receive(space);
        if (n > 0) {
            inbox.received(static_cast<std::size_t>(n));
            if (!take_frames()) break;
            // A short read took all there was; waits poll the level, so more that
            // arrives later is seen then.
            if (static_cast<std::size_t>(n) < space.size()) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        break;
    }
    inbox.clear();
    break_connection(kErrGone);
}

// Receives what has arrived, keeping descriptors that came with it (a RingReady's).
ssize_t Device::Impl::receive(std::span<std::uint8_t> space) {
    iovec iov{space.data(), space.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n <= 0 || msg.msg_controllen == 0) return n;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int passed_fd = -1;
            std::memcpy(&passed_fd, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
            passed.push_back(passed_fd);
        }
    }
    // Only one RingReady is ever asked for: more than its descriptors is not kept.
    if (passed.size() > 3) close_all(passed);
    return n;
}

// Hands on every whole frame buffered. False for a frame that breaks the rules.
bool Device::Impl::take_frames() {
    for (;;) {
        frame::Header h;
        std::span<std::uint8_t> payload;
        switch (inbox.next(h, payload)) {
            case frame::Inbox::Next::Partial:
                return true;
            case frame::Inbox::Next::Bad:
                return false;
            case frame::Inbox::Next::Frame:
                break;
        }
        if (!dispatch(h, payload)) return false;
        inbox.consume(h);
    }
}

// Hands one answer to its request. False for an answer that breaks the rules.
bool Device::Impl::dispatch(const frame::Header& h, std::span<const std::uint8_t> payload) {
    if (!plausible_error(h.arg0) || (h.arg0 != 0 && h.length != 0)) return false;
    OpKind kind;
    switch (h.type) {
        case FrameType::ControlReply:
            kind = OpKind::Control;
            if (h.arg0 == static_cast<std::uint32_t>(EACCES)) refused_action.store(h.arg1);
            break;
        case FrameType::ReadReply:
            kind = OpKind::Read;
            if (h.arg0 != EMSGSIZE) read_by_frame.store(false);
            break;
        case FrameType::RingReady:
            if (h.length != 0) return false;
            kind = OpKind::Control;
            break;
        case FrameType::WriteReply:
            // Only a refusal is answered, and only for a write that was made.
            if (h.arg0 == 0 || h.length != 0 || h.id == 0 || h.id >= next_id.load()) return false;
            refuse_transfers(static_cast<int>(h.arg0));
            return true;
        default:
            return false;
    }
    platform::MutexGuard guard(mutex);
    const auto it = pending.find(h.id);
    if (it == pending.end()) return h.id != 0 && h.id < next_id.load();  // cancelled or late
    if (it->second->kind != kind) return false;
    const std::shared_ptr<OpState> op = it->second;
    pending.erase(it);
    const int error = static_cast<int>(h.arg0);
    switch (kind) {
        case OpKind::Control: {
            const std::size_t n = std::min(payload.size(), op->buffer.size());
            finish(*op, error, std::span(payload.data(), n), n);
            break;
        }
        case OpKind::Read:
            if (error == 0 && payload.size() > op->buffer.size()) {
                finish(*op, EMSGSIZE, {}, 0);
            } else {
                finish(*op, error, payload, payload.size());
            }
            break;
        case OpKind::Write:
            return false;  // writes end when they are sent
    }
    return true;
}

// The driver refused a write: the reads outstanding end with its error, and so does
// every read and write from now on.
void Device::Impl::refuse_transfers(int error) {
    platform::MutexGuard guard(mutex);
    if (refused == 0) refused = error;
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->second->kind != OpKind::Read) {
            ++it;
            continue;
        }
        finish(*it->second, error, {}, 0);
        it = pending.erase(it);
    }
}

// ---- requests ---------------------------------------------------------------------------

// A fresh request in the table. A read with an event makes the connection a source of
// that event, so that wait_any on it takes the answer off the connection.
std::shared_ptr<OpState> Device::Impl::begin(OpKind kind, Event* event, std::uint64_t& id,
                                             int& error, int ring_bell_fd) {
    auto op = std::make_shared<OpState>();
    op->kind = kind;
    op->event = event;
    op->ring = ring_bell_fd >= 0;
    platform::MutexGuard guard(mutex);
    if (broken || (kind != OpKind::Control && refused != 0)) {
        error = broken ? broken_error : refused;
        return nullptr;
    }
    // The connection stays a source of a ring read too: a daemon that dies shows there.
    if (kind == OpKind::Read && event) {
        op->source = attach_source(*event, fd, [weak = self] {
            if (const auto impl = weak.lock()) impl->pump();
        });
    }
    if (kind == OpKind::Read && event && op->ring) {
        op->bell_source = attach_source(*event, ring_bell_fd, [weak = self] {
            if (const auto impl = weak.lock()) impl->pump_ring();
        });
    }
    id = next_id.fetch_add(1);
    pending.emplace(id, op);
    return op;
}

// Pumps the connection until the request has ended or `deadline` has passed. True
// when it has ended.
bool Device::Impl::wait_for(OpState& op, std::optional<Clock::time_point> deadline) {
    const ThreadWaker& waker = thread_waker();
    {
        platform::MutexGuard guard(op.mutex);
        if (op.done) return true;
        op.waiter = waker.fd();
    }
    // Without a waker of its own the thread looks again every few milliseconds.
    const int slice_ms = waker.fd() >= 0 ? -1 : 5;
    bool ended = false;
    const int bell = ring_bell.load();
    bool rung = bell >= 0;
    for (;;) {
        pump();
        if (rung) pump_ring();
        {
            platform::MutexGuard guard(op.mutex);
            ended = op.done;
        }
        if (ended || (deadline && Clock::now() >= *deadline)) break;
        int ms = deadline ? poll_ms_until(*deadline) : slice_ms;
        if (slice_ms > 0 && (ms < 0 || ms > slice_ms)) ms = slice_ms;
        pollfd fds[3] = {{fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}, {bell, POLLIN, 0}};
        const int ready = ::poll(fds, bell >= 0 ? 3 : 2, ms);
        if (ready > 0 && fds[1].revents != 0) waker.drain();
        rung = ready > 0 && bell >= 0 && fds[2].revents != 0;
    }
    platform::MutexGuard guard(op.mutex);
    op.waiter = -1;
    return op.done;
}

// Waits for a request's answer until `deadline`; then takes it out of the table as
// timed out. Returns the request's error (0 when it completed).
int Device::Impl::wait_or_time_out(std::uint64_t id, OpState& op, Clock::time_point deadline) {
    if (wait_for(op, deadline)) {
        platform::MutexGuard guard(op.mutex);
        return op.error;
    }
    platform::MutexGuard guard(mutex);
    pending.erase(id);
    finish(op, kErrTimedOut, {}, 0);
    platform::MutexGuard op_guard(op.mutex);
    return op.error;
}

Device::~Device() {
    close();
}
Device::Device(Device&&) noexcept = default;
Device& Device::operator=(Device&& other) noexcept {
    if (this != &other) {
        close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Device Device::open(const std::string& path, int& error) {
    return open(path, error, false);
}

Device Device::open(const std::string& path, int& error, bool interactive) {
    Device device;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = path.empty() ? kErrNotFound : ENAMETOOLONG;
        set_last_error(error);
        return device;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno;
        set_last_error(error);
        return device;
    }
    auto impl = std::make_shared<Impl>(fd);
    // A local connect either completes or fails at once, except when the daemon's
    // backlog is full (EAGAIN): a busy or hung daemon gets until the deadline.
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        error = errno == EAGAIN ? kErrTimedOut : connect_error(errno);
        set_last_error(error);
        return device;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The daemon speaks first: welcome or refusal.
    frame::HeaderBytes head{};
    std::size_t got = 0;
    while (got < head.size()) {
        pollfd p{fd, POLLIN, 0};
        const int ms = poll_ms_until(deadline);
        const int ready = ::poll(&p, 1, ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            error = ready == 0 ? kErrTimedOut : errno;
            set_last_error(error);
            return device;
        }
        const ssize_t n = ::recv(fd, head.data() + got, head.size() - got, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            error = kErrGone;
            set_last_error(error);
            return device;
        }
        got += static_cast<std::size_t>(n);
    }
    frame::Header h;
    if (!frame::decode(head.data(), h) || h.length != 0 ||
        (h.type != FrameType::Welcome && h.type != FrameType::Refused)) {
        error = EPROTO;
    } else if (h.type == FrameType::Refused) {
        // The daemon's reason: denied, or a limit of this user reached.
        error = h.arg0 == static_cast<std::uint32_t>(kErrTooMany) ? kErrTooMany : kErrDenied;
    } else if (h.arg0 != frame::kProtocolVersion) {
        t_refused_peer_version = h.arg0;
        error = kErrVersion;
    } else {
        impl->capabilities = h.arg1 & frame::kCapabilities;
        impl->interactive.store(interactive);
        error = say_hello(fd, interactive) ? 0 : kErrGone;
    }
    if (error != 0) {
        set_last_error(error);
        return device;
    }
    impl->self = impl;
    device.impl_ = std::move(impl);
    return device;
}

void Device::end_interaction() {
    if (impl_) impl_->interactive.store(false);
}

bool Device::control(std::uint32_t code, std::span<const std::uint8_t> in,
                     std::span<std::uint8_t> out, std::size_t& returned) {
    returned = 0;
    const std::shared_ptr<Impl> impl = impl_;
    if (!impl) {
        set_last_error(EBADF);
        return false;
    }
    if (in.size() > frame::kMaxPayload || out.size() > frame::kMaxPayload) {
        set_last_error(EINVAL);
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(
                                             impl->interactive.load() ? kInteractiveRequestTimeoutMs
                                                                      : kRequestTimeoutMs);
    t_refused_action = 0;
    impl->refused_action.store(0);
    std::uint64_t id = 0;
    int error = 0;
    const auto op = impl->begin(OpKind::Control, nullptr, id, error);
    if (!op) {
        set_last_error(error);
        return false;
    }
    op->buffer = out;
    frame::Header h{static_cast<std::uint32_t>(in.size()), FrameType::Control, id, code,
                    static_cast<std::uint32_t>(out.size())};
    const int sent = impl->send_frame(h, in, deadline);
    if (sent != 0) impl->abandon(id, *op, sent);
    error = impl->wait_or_time_out(id, *op, deadline);
    if (error != 0) {
        if (error == EACCES) t_refused_action = impl->refused_action.load();
        set_last_error(error);
        return false;
    }
    platform::MutexGuard guard(op->mutex);
    returned = op->bytes;
    return true;
}

// The common start of an overlapped operation: the checks, a fresh id, and the
// operation bound to `ov`. Null with the last error set when it cannot start.
std::shared_ptr<OpState> start_overlapped(const std::shared_ptr<Device::Impl>& impl, OpKind kind,
                                          std::size_t size, Overlapped& ov, std::uint64_t& id,
                                          int ring_bell_fd) {
    if (!impl || size > frame::kMaxPayload) {
        set_last_error(impl ? EINVAL : EBADF);
        return nullptr;
    }
    if (ov.event) ov.event->reset();
    int error = 0;
    std::shared_ptr<OpState> op = impl->begin(kind, ov.event, id, error, ring_bell_fd);
    if (!op) {
        set_last_error(error);
        return nullptr;
    }
    ov.state = op;
    return op;
}

bool Device::read_async(std::span<std::uint8_t> buffer, Overlapped& ov) {
    const std::shared_ptr<Impl> impl = impl_;
    if (impl && impl->ring_bell.load() >= 0 && !impl->read_by_frame.load()) {
        platform::MutexGuard guard(impl->ring_mutex);
        if (impl->ring) return impl->read_from_ring(buffer, ov);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    std::uint64_t id = 0;
    const auto op = start_overlapped(impl, OpKind::Read, buffer.size(), ov, id);
    if (!op) return false;
    op->buffer = buffer;
    const frame::Header h{0, FrameType::Read, id, 0, static_cast<std::uint32_t>(buffer.size())};
    const int sent = impl->send_frame(h, {}, deadline);
    if (sent == 0) return true;
    set_last_error(impl->abandon(id, *op, sent));
    return false;
}

bool Device::write_async(std::span<const std::uint8_t> data, Overlapped& ov) {
    const std::shared_ptr<Impl> impl = impl_;
    if (impl && impl->ring_bell.load() >= 0) {
        platform::MutexGuard guard(impl->ring_mutex);
        if (impl->ring) return impl->write_to_ring(data, ov);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    std::uint64_t id = 0;
    const auto op = start_overlapped(impl, OpKind::Write, data.size(), ov, id);
    if (!op) return false;
    const frame::Header h{static_cast<std::uint32_t>(data.size()), FrameType::Write, id, 0, 0};
    const int sent = impl->send_frame(h, data, deadline);
    if (sent != 0) {
        set_last_error(impl->abandon(id, *op, sent));
        return false;
    }
    // The driver takes writes in order and answers only a refusal, so a write has ended
    // once it is sent: callers reuse the record for the next write at once.
    platform::MutexGuard guard(impl->mutex);
    if (impl->pending.erase(id) > 0) finish(*op, 0, {}, data.size());
    return true;
}

bool Device::get_result(Overlapped& ov, std::size_t& bytes, bool wait) {
    bytes = 0;
    const std::shared_ptr<OpState> op = ov.state;
    if (!op) {
        set_last_error(EINVAL);
        return false;
    }
    // A handle that is gone has ended its requests already.
    const std::shared_ptr<Impl> impl = impl_;
    if (impl && wait) impl->wait_for(*op, std::nullopt);
    platform::MutexGuard guard(op->mutex);
    if (!op->done) {
        set_last_error(kErrPending);
        return false;
    }
    if (op->error != 0) {
        set_last_error(op->error);
        return false;
    }
    bytes = op->bytes;
    return true;
}

void Device::cancel() {
    const std::shared_ptr<Impl> impl = impl_;
    if (!impl) return;
    std::vector<std::uint64_t> reads;
    {
        platform::MutexGuard guard(impl->mutex);
        for (auto it = impl->pending.begin(); it != impl->pending.end();) {
            if (it->second->kind == OpKind::Control) {
                ++it;
                continue;
            }
            // A read from the ring is the client's own business: nothing to tell.
            if (it->second->kind == OpKind::Read && !it->second->ring) reads.push_back(it->first);
            finish(*it->second, kErrCancelled, {}, 0);
            it = impl->pending.erase(it);
        }
    }
    // Tell the daemon so that it drops them too; a late answer is ignored by id.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    for (const std::uint64_t id : reads) {
        const int sent =
            impl->send_frame(frame::Header{0, FrameType::Cancel, id, 0, 0}, {}, deadline);
        if (sent != 0) {
            if (sent < 0) impl->break_connection(kErrGone);
            break;
        }
    }
}

void Device::close() {
    const std::shared_ptr<Impl> impl = std::move(impl_);
    if (!impl) return;
    {
        platform::MutexGuard guard(impl->mutex);
        impl->broken = true;
        impl->broken_error = EBADF;
        impl->fail_all(kErrCancelled);
    }
    impl->shut_down();
}

}  // namespace devio
