#include "tests/support/notify_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace talv_test {

NotifyListener::NotifyListener(const std::string& address) : address_(address) {
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    if (address.empty() || address.size() > sizeof at.sun_path) return;
    const bool abstract = address[0] == '@';
    if (!abstract && address.size() == sizeof at.sun_path) return;
    std::memcpy(at.sun_path, address.data(), address.size());
    if (abstract) at.sun_path[0] = '\0';
    // An abstract name is every byte the length covers, so it gets no terminator, while a path
    // counts its NUL: "@ab" adds 3 bytes to the offset, "/ab" adds 4.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                               (abstract ? 0 : 1));
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&at), length) == 0;
}

NotifyListener::~NotifyListener() {
    if (fd_ >= 0) close(fd_);
    // Unlinks only after a successful bind, so a path already taken by another socket stays.
    if (bound_ && address_[0] == '/') unlink(address_.c_str());
}

std::string NotifyListener::next(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (!bound_ || poll(&p, 1, timeout_ms) != 1) return "<none>";
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? "<error>" : std::string(buffer, static_cast<std::size_t>(n));
}

std::string own_abstract_name(const std::string& what) {
    return "@talv-notify-test/" + std::to_string(getpid()) + "/" + what;
}

}  // namespace talv_test
