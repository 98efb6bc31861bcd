#include "drivers/host/box_import.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/byte_order.h"

namespace drivers {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on fd until the deadline: 0, or ETIMEDOUT / the poll error.
int wait_for(int fd, short events, Clock::time_point deadline) {
    while (true) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, remaining_ms(deadline));
        if (n > 0) return 0;
        if (n == 0) return ETIMEDOUT;
        if (errno != EINTR) return errno;
    }
}

int connect_one(const addrinfo* ai, Clock::time_point deadline, int& fd_out) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return errno;
    int error = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        error = errno == EINPROGRESS ? wait_for(fd, POLLOUT, deadline) : errno;
        if (error == 0) {
            socklen_t len = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        }
    }
    if (error != 0) {
        close(fd);
        return error;
    }
    fd_out = fd;
    return 0;
}

int connect_before(const std::string& host, const std::string& service, Clock::time_point deadline,
                   int& fd_out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr)
        return EHOSTUNREACH;
    int error = EHOSTUNREACH;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        error = connect_one(ai, deadline, fd_out);
        if (error == 0 || error == ETIMEDOUT) break;
    }
    freeaddrinfo(list);
    return error;
}

int send_all(int fd, const std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (int e = wait_for(fd, POLLOUT, deadline)) return e;
            continue;
        }
        return n < 0 ? errno : ECONNRESET;
    }
    return 0;
}

int receive_all(int fd, std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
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
            if (int e = wait_for(fd, POLLIN, deadline)) return e;
            continue;
        }
        return errno;
    }
    return 0;
}

int check_reply_header(const std::uint8_t (&reply)[kOpCommonSize]) {
    if (platform::load_be16(reply) != kUsbipVersion) return EPROTO;
    if (platform::load_be16(reply + 2) != kOpRepImport) return EPROTO;
    if (platform::load_be32(reply + 4) != 0) return ENODEV;
    return 0;
}

int exchange(int fd, const std::string& busid, Clock::time_point deadline, ImportedDevice& out) {
    std::uint8_t request[kOpCommonSize + kBusidSize];
    put_import_request(request, busid);
    if (int e = send_all(fd, request, sizeof request, deadline)) return e;
    std::uint8_t reply[kOpCommonSize];
    if (int e = receive_all(fd, reply, sizeof reply, deadline)) return e;
    if (int e = check_reply_header(reply)) return e;
    std::uint8_t record[kUsbDeviceSize];
    if (int e = receive_all(fd, record, sizeof record, deadline)) return e;
    // The whole 32-byte field must name the device asked for, as the request did.
    if (std::memcmp(record + 256, request + kOpCommonSize, kBusidSize) != 0) return EPROTO;
    out = parse_usb_device(record);
    return 0;
}

}  // namespace

int import_device(const std::string& host, const std::string& service, const std::string& busid,
                  int time_limit_ms, ImportResult& out) {
    if (busid.empty() || busid.size() >= kBusidSize) return EINVAL;
    const auto deadline = Clock::now() + std::chrono::milliseconds(time_limit_ms);
    int fd = -1;
    if (int e = connect_before(host, service, deadline, fd)) return e;
    ImportedDevice device;
    if (int e = exchange(fd, busid, deadline, device)) {
        close(fd);
        return e;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int e = errno;
        close(fd);
        return e;
    }
    out.fd = fd;
    out.device = std::move(device);
    return 0;
}

}  // namespace drivers
