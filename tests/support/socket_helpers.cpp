/*
 * Gives tests local sockets on ports the kernel picks, and a way to collect what is written to
 * file descriptor 2 by pointing it at a temporary file. Each class owns its descriptors, with -1
 * marking one that is not open.
 */
#include "tests/support/socket_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace usbip_test {

namespace {
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}
}  // namespace

Listener::Listener(int backlog) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, backlog);
    socklen_t len = sizeof a;
    // The bind asked for port 0, so the port the kernel chose has to be read back.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

Listener::~Listener() {
    if (fd_ >= 0) close(fd_);
}

// The caller owns the returned descriptor and must close it.
int Listener::accept_within(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

std::uint16_t refused_port() {
    // Bound but never listening: the port stays ours, and connects to it are refused.
    static int holder = [] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return fd;
    }();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

SocketPair::SocketPair() {
    int fds[2] = {-1, -1};
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    ours = fds[0];
    peer = fds[1];
}

SocketPair::~SocketPair() {
    if (ours >= 0) close(ours);
    close_peer();
}

void SocketPair::close_peer() {
    if (peer >= 0) close(peer);
    // Makes a second call, such as the destructor's, do nothing instead of closing a number that
    // may have been reused.
    peer = -1;
}

bool send_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into a false result instead of a fatal SIGPIPE.
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

StderrCapture::StderrCapture() {
    std::fflush(stderr);
    char name[] = "/tmp/usbip_stderr_XXXXXX";
    file_ = mkstemp(name);
    // The unlinked file lives on until its descriptor is closed.
    unlink(name);
    saved_ = dup(2);
    dup2(file_, 2);
}

StderrCapture::~StderrCapture() {
    text();
}

std::string StderrCapture::text() {
    // A later call, including the destructor's, returns the stored text.
    if (saved_ < 0) return captured_;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    // Descriptor 2 shared this file offset, so it stands at the end of the output.
    lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(file_, buf, sizeof buf)) > 0) captured_.append(buf, static_cast<size_t>(n));
    close(file_);
    file_ = -1;
    return captured_;
}

}  // namespace usbip_test
