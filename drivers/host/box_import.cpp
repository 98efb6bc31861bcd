/*
 * Connects to a USB/IP service, asks for one device and hands out the connected socket once the
 * reply names that device. import_device fixes a single deadline and passes it with the stop
 * descriptor in Limits through lookup, connect, send and receive, so the stages share one time
 * budget. Sockets stay non-blocking until the hand-over, with waits going through wait_for. Names
 * are resolved on detached threads whose number g_lookups limits; a slot comes back when the
 * thread ends, even if its import gave up earlier. Helpers return 0 or an errno value.
 */
#include "drivers/host/box_import.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "drivers/host/daemon_log.h"
#include "drivers/host/fair_share.h"
#include "platform/byte_order.h"
#include "platform/thread_annotations.h"

namespace drivers {
namespace {

using Clock = std::chrono::steady_clock;

// With the present values, idle probing takes 5 + 2 * 3 = 11 s and unacknowledged data 10 s, both
// within the bound.
static_assert(kKeepIdleS + kKeepIntervalS * kKeepCount <= 15 && kUserTimeoutMs <= 15000,
              "a silently dead box is noticed within 15 s");

// When every wait of one import ends: its deadline, or a readable stop descriptor.
struct Limits {
    Clock::time_point deadline;
    int stop_fd = -1;
    uid_t uid = 0;  // who asked
};

// Rounds up, so 0.4 ms left becomes 1 and poll does not time out before the deadline. A passed
// deadline gives 0, which makes poll look once without waiting; a negative number would make it
// wait for ever.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on fd: 0, or ETIMEDOUT, ECANCELED (stop) or the poll error.
int wait_for(int fd, short events, const Limits& limits) {
    while (true) {
        // A negative descriptor is left out by poll.
        pollfd p[2] = {{fd, events, 0}, {limits.stop_fd, POLLIN, 0}};
        int n = poll(p, 2, remaining_ms(limits.deadline));
        // Stop wins when both descriptors are ready. An error or hang-up on `fd` also counts as
        // ready and returns 0, leaving it to the caller's next socket call to report what
        // happened.
        if (n > 0) return p[1].revents != 0 ? ECANCELED : 0;
        if (n == 0) return ETIMEDOUT;
        // After a signal the loop works out the remaining time afresh, so interruptions cannot
        // stretch the wait past the deadline.
        if (errno != EINTR) return errno;
    }
}

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// One name lookup on a thread of its own. The thread owns a share of it, so a lookup
// that outlives its import frees itself when it ends.
struct Lookup {
    uid_t uid = 0;
    std::string host;
    std::string service;
    int done_fd = -1;  // readable once the lookup has ended
    platform::Mutex mutex;
    addrinfo* result TALV_GUARDED_BY(mutex) = nullptr;
    int status TALV_GUARDED_BY(mutex) = EAI_AGAIN;

    ~Lookup() {
        platform::MutexGuard guard(mutex);
        if (result != nullptr) freeaddrinfo(result);
        if (done_fd >= 0) close(done_fd);
    }
};

FairShare g_lookups(kMaxLookups);

// A free lookup within the import's time, looking at the stop descriptor between short
// waits: 0, EAGAIN (the uid's half is taken, or none came free in time) or ECANCELED.
int take_lookup(const Limits& limits) {
    // take_until does not watch the stop descriptor, so waiting in slices of 50 ms bounds how long
    // a stop can go unnoticed.
    constexpr auto kSlice = std::chrono::milliseconds(50);
    for (;;) {
        const auto until = std::min(limits.deadline, Clock::now() + kSlice);
        switch (g_lookups.take_until(limits.uid, until)) {
            case FairShare::Take::Taken:
                return 0;
            case FairShare::Take::UidFull:
                drivers::log_line(drivers::LogLevel::Warning,
                                  "uid %u runs %zu of the %zu name lookups; another is refused",
                                  static_cast<unsigned>(limits.uid), g_lookups.per_uid(),
                                  g_lookups.slots());
                // A uid at its own limit is refused at once, without waiting for one of its
                // lookups to end.
                return EAGAIN;
            case FairShare::Take::AllBusy:
                break;
        }
        if (Clock::now() >= limits.deadline) return EAGAIN;
        pollfd p{limits.stop_fd, POLLIN, 0};
        if (limits.stop_fd >= 0 && poll(&p, 1, 0) > 0) return ECANCELED;
    }
}

addrinfo stream_hints(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

void run_lookup(const std::shared_ptr<Lookup>& lookup) {
    const addrinfo hints = stream_hints(0);
    addrinfo* list = nullptr;
    int status = getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &hints, &list);
    {
        // The result is stored before done_fd is signalled, so a woken importer finds it in place.
        // The lock is released first, so that the importer need not wait for it on waking.
        platform::MutexGuard guard(lookup->mutex);
        lookup->result = list;
        lookup->status = status;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(lookup->done_fd, &one, sizeof one);
    // Given back here and not by the importer: a lookup that outlives its import still occupies a
    // thread and must keep counting until it ends.
    g_lookups.give_back(lookup->uid);
}

// Looks a name up without waiting past the limits: 0 with `out`, or an errno value.
int look_up_name(const std::string& host, const std::string& service, const Limits& limits,
                 AddressList& out) {
    if (int e = take_lookup(limits)) return e;
    auto lookup = std::make_shared<Lookup>();
    lookup->uid = limits.uid;
    lookup->host = host;
    lookup->service = service;
    lookup->done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (lookup->done_fd < 0) {
        const int e = errno;
        // No thread exists yet to return the slot, so this path and the failed thread start below
        // do it themselves. Once the thread runs, the slot is its to return.
        g_lookups.give_back(limits.uid);
        return e;
    }
    try {
        // The lambda's copy of the shared_ptr keeps the Lookup and its descriptor open, so the
        // thread can still write to done_fd after this function has returned on a time-out or
        // stop.
        std::thread([lookup] { run_lookup(lookup); }).detach();
    } catch (const std::system_error&) {
        g_lookups.give_back(limits.uid);
        return EAGAIN;
    }
    if (int e = wait_for(lookup->done_fd, POLLIN, limits)) return e;
    platform::MutexGuard guard(lookup->mutex);
    if (lookup->status != 0 || lookup->result == nullptr) return EHOSTUNREACH;
    // Ownership of the list moves to `out`; leaving null behind keeps ~Lookup from freeing it a
    // second time.
    out.reset(std::exchange(lookup->result, nullptr));
    return 0;
}

// The addresses of host:service: numeric ones at once, names through a lookup.
int resolve(const std::string& host, const std::string& service, const Limits& limits,
            AddressList& out) {
    // The numeric flags keep this call from asking a name server, so it can run on the calling
    // thread without risking the deadline.
    const addrinfo hints = stream_hints(AI_NUMERICHOST | AI_NUMERICSERV);
    addrinfo* list = nullptr;
    const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (status == 0 && list != nullptr) {
        out.reset(list);
        return 0;
    }
    if (list != nullptr) freeaddrinfo(list);
    // EAI_NONAME here means that the text is not numeric, which is the one failure worth a real
    // lookup. This covers a service given by name too, since the lookup drops both flags.
    if (status != EAI_NONAME) return EHOSTUNREACH;
    return look_up_name(host, service, limits, out);
}

// Lets a box that vanished without a word end its connection within seconds.
int watch_liveness(int fd) {
    const int on = 1, idle = kKeepIdleS, interval = kKeepIntervalS, count = kKeepCount;
    const unsigned timeout = kUserTimeoutMs;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout) != 0)
        return errno;
    return 0;
}

// Makes one attempt with one address. `fd_out` is set only on success; on failure the socket is
// closed here.
int connect_one(const addrinfo* ai, const Limits& limits, int& fd_out) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return errno;
    int error = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        // A non-blocking connect usually reports EINPROGRESS. The socket turns writable when the
        // attempt ends, whether it worked or not, so SO_ERROR has to be read to tell a connection
        // from, say, ECONNREFUSED.
        error = errno == EINPROGRESS ? wait_for(fd, POLLOUT, limits) : errno;
        if (error == 0) {
            socklen_t len = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        }
    }
    if (error == 0) error = watch_liveness(fd);
    if (error != 0) {
        close(fd);
        return error;
    }
    fd_out = fd;
    return 0;
}

int connect_before(const std::string& host, const std::string& service, const Limits& limits,
                   int& fd_out) {
    AddressList list(nullptr, freeaddrinfo);
    if (int e = resolve(host, service, limits, list)) return e;
    int error = EHOSTUNREACH;
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        error = connect_one(ai, limits, fd_out);
        // A refused address leads on to the next one, for example from IPv6 to IPv4. A time-out or
        // stop ends the search, because the other addresses share the same limits. If none works,
        // the last error is returned.
        if (error == 0 || error == ETIMEDOUT || error == ECANCELED) break;
    }
    return error;
}

int send_all(int fd, const std::uint8_t* data, std::size_t size, const Limits& limits) {
    std::size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE. The
        // kernel may take only part of the data, hence the running offset.
        ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (int e = wait_for(fd, POLLOUT, limits)) return e;
            continue;
        }
        return n < 0 ? errno : ECONNRESET;
    }
    return 0;
}

// Reads exactly `size` bytes and never more, so anything the box sends after its reply stays in
// the socket for whoever takes the connection over.
int receive_all(int fd, std::uint8_t* data, std::size_t size, const Limits& limits) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = recv(fd, data + done, size - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return ECONNRESET;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (int e = wait_for(fd, POLLIN, limits)) return e;
            continue;
        }
        return errno;
    }
    return 0;
}

// The header is big-endian: version in bytes 0-1, reply code in 2-3, status in 4-7. The status is
// looked at last, as it means something only in a reply of the right kind.
int check_reply_header(const std::uint8_t (&reply)[usbip::kOpCommonSize]) {
    if (platform::load_be16(reply) != usbip::kUsbipVersion) return EPROTO;
    if (platform::load_be16(reply + 2) != usbip::kOpRepImport) return EPROTO;
    if (platform::load_be32(reply + 4) != 0) return ENODEV;
    return 0;
}

int exchange(int fd, const std::string& busid, const Limits& limits, usbip::ImportedDevice& out) {
    std::uint8_t request[usbip::kOpCommonSize + usbip::kBusidSize];
    usbip::put_import_request(request, busid);
    if (int e = send_all(fd, request, sizeof request, limits)) return e;
    std::uint8_t reply[usbip::kOpCommonSize];
    if (int e = receive_all(fd, reply, sizeof reply, limits)) return e;
    // Checked before the device record is read, so a refusal comes back as ENODEV at once instead
    // of waiting for a record that does not follow.
    if (int e = check_reply_header(reply)) return e;
    std::uint8_t record[usbip::kUsbDeviceSize];
    if (int e = receive_all(fd, record, sizeof record, limits)) return e;
    // The whole 32-byte field must name the device asked for, as the request did.
    if (std::memcmp(record + 256, request + usbip::kOpCommonSize, usbip::kBusidSize) != 0)
        return EPROTO;
    out = usbip::parse_usb_device(record);
    return 0;
}

}  // namespace

int import_device(const std::string& host, const std::string& service, const std::string& busid,
                  int time_limit_ms, ImportResult& out, int stop_fd, uid_t uid) {
    // The name must leave room for a closing zero in its 32-byte field: 31 characters pass, 32 do
    // not.
    if (busid.empty() || busid.size() >= usbip::kBusidSize) return EINVAL;
    const Limits limits{Clock::now() + std::chrono::milliseconds(time_limit_ms), stop_fd, uid};
    int fd = -1;
    if (int e = connect_before(host, service, limits, fd)) return e;
    usbip::ImportedDevice device;
    if (int e = exchange(fd, busid, limits, device)) {
        close(fd);
        return e;
    }
    int one = 1;
    // Sends small packets without delay. The result is ignored because the connection also works
    // without this setting.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int e = errno;
        close(fd);
        return e;
    }
    // `out` is written only after the last step that can fail, so a failed import leaves it as it
    // was.
    out.fd = fd;
    out.device = std::move(device);
    return 0;
}

}  // namespace drivers
