#include "platform/notify.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace platform::notify {
namespace {

// The socket address for `address`, with its length: 0, or a negative errno value.
int socket_address(const std::string& address, sockaddr_un& out, socklen_t& length) {
    out = {};
    out.sun_family = AF_UNIX;
    const bool abstract = !address.empty() && address[0] == '@';
    if (!abstract && (address.empty() || address[0] != '/')) return -EAFNOSUPPORT;
    // A path needs its terminating zero in the address; an abstract name is exactly as
    // long as it is, its leading zero standing for the '@'.
    if (address.size() + (abstract ? 0 : 1) > sizeof out.sun_path) return -EINVAL;
    std::memcpy(out.sun_path, address.data(), address.size());
    if (abstract) out.sun_path[0] = '\0';
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                    (abstract ? 0 : 1));
    return 0;
}

}  // namespace

int notify_to(const std::string& address, std::string_view state) {
    sockaddr_un to;
    socklen_t length = 0;
    if (int rc = socket_address(address, to, length); rc != 0) return rc;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    // A manager too busy to take the datagram must not hold the daemon up for long.
    const timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ssize_t sent;
    do {
        sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&to), length);
    } while (sent < 0 && errno == EINTR);
    const int error = errno;
    close(fd);
    if (sent < 0) return -error;
    // A datagram goes whole or not at all.
    return static_cast<std::size_t>(sent) == state.size() ? 1 : -EMSGSIZE;
}

int notify(std::string_view state) {
    const char* address = std::getenv("NOTIFY_SOCKET");
    if (address == nullptr || *address == '\0') return 0;
    return notify_to(address, state);
}

}  // namespace platform::notify
