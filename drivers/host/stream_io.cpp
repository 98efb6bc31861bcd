/*
 * Both loops step past what the kernel took or gave until nothing is left, so an error midway
 * leaves part of the buffer already transferred.
 */
#include "drivers/host/stream_io.h"

#include <sys/socket.h>

#include <cerrno>

namespace drivers {

int send_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which by default ends
        // the process, instead of giving EPIPE.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EPIPE;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int receive_all(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : ECONNRESET;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace drivers
