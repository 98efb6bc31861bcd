/*
 * Wraps the system's stream socket and resolver calls behind plain descriptors and simple return
 * codes. A typical connection resolves a name, opens a socket for one of the addresses, makes it
 * non-blocking, starts the connect and waits for writability, which also checks that the connect
 * succeeded. Socket calls leave their reason in errno for last_error, while the resolver calls
 * return codes of their own. Resolving, waiting, sending and receiving first look for a
 * process-wide hook and, if one is set, call it in place of the system.
 */
#include "platform/net/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform::net {
namespace {

using SendFn = long (*)(int, const void*, std::size_t);
using RecvFn = long (*)(int, void*, std::size_t);
using WaitFn = int (*)(int, Readiness, int);
using ResolveFn = int (*)(const std::string&, const std::string&, std::vector<StreamAddress>&);

// Each call loads its pointer once and uses that copy, so a hook reset in between cannot turn into
// a call through null.
std::atomic<SendFn> g_send_hook{nullptr};
std::atomic<RecvFn> g_recv_hook{nullptr};
std::atomic<WaitFn> g_wait_hook{nullptr};
std::atomic<ResolveFn> g_resolve_hook{nullptr};

int set_int_option(int sock, int level, int name, int value) {
    return setsockopt(sock, level, name, &value, sizeof value) == 0 ? 0 : -1;
}

// A writable socket may still be one whose connect failed: the system reports such a
// socket as writable, with the failure pending. Only a connected, error-free socket is
// ready for sending.
bool connected_without_error(int sock) {
    int pending = 0;
    socklen_t len = sizeof pending;
    // Reading SO_ERROR also clears it, so the code is copied into errno here; a second query would
    // no longer find it.
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &len) != 0 || pending != 0) {
        if (pending != 0) errno = pending;
        return false;
    }
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    // Catches a socket that was never connected: it has no pending error, but it has no peer
    // either.
    return getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0;
}

}  // namespace

int resolve_stream(const std::string& host, const std::string& service,
                   std::vector<StreamAddress>& out) {
    // Cleared before the hook runs too, so results of an earlier call never mix with new ones.
    out.clear();
    if (ResolveFn hook = g_resolve_hook.load()) return hook(host, service, out);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    hints.ai_flags = 0;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) return rc;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        StreamAddress a;
        // An address too long for the fixed storage is skipped rather than cut short, and the
        // remaining ones are still used.
        if (ai->ai_addrlen > a.storage.size()) continue;
        a.family = ai->ai_family;
        a.socktype = ai->ai_socktype;
        a.protocol = ai->ai_protocol;
        a.length = static_cast<std::uint32_t>(ai->ai_addrlen);
        std::memcpy(a.storage.data(), ai->ai_addr, ai->ai_addrlen);
        out.push_back(a);
    }
    freeaddrinfo(list);
    return 0;
}

std::string resolver_error_text(int code) {
    const char* text = gai_strerror(code);
    return text != nullptr ? text : std::string();
}

// Both texts are assigned only after the lookup succeeds, so on failure the caller's strings keep
// their old values.
int numeric_name(const StreamAddress& address, std::string& host, std::string& service) {
    char h[1025] = {};
    char s[32] = {};
    sockaddr_storage sa{};
    if (address.length > sizeof sa) return EAI_FAMILY;
    // The byte array has no alignment guarantee for a socket address, so the bytes are copied into
    // a properly aligned one.
    std::memcpy(&sa, address.storage.data(), address.length);
    int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), address.length, h, sizeof h, s,
                         sizeof s, NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) return rc;
    host = h;
    service = s;
    return 0;
}

int open_stream_socket(const StreamAddress& address) {
    // SOCK_CLOEXEC is applied as the socket is created, leaving no moment in which a program
    // started by another thread could inherit it.
    int fd = socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
    return fd >= 0 ? fd : -1;
}

int set_nodelay(int sock, bool on) {
    return set_int_option(sock, IPPROTO_TCP, TCP_NODELAY, on);
}

int set_keepalive(int sock, bool on) {
    return set_int_option(sock, SOL_SOCKET, SO_KEEPALIVE, on);
}

int set_dead_peer_timeout(int sock, int user_timeout_ms, int idle_s, int interval_s) {
    // This limit is in milliseconds, while the idle and interval values below are in seconds. The
    // first option that fails stops the sequence, and those already set stay in force.
    int rc = set_int_option(sock, IPPROTO_TCP, TCP_USER_TIMEOUT, user_timeout_ms);
    if (rc == 0) rc = set_int_option(sock, IPPROTO_TCP, TCP_KEEPIDLE, idle_s);
    if (rc == 0) rc = set_int_option(sock, IPPROTO_TCP, TCP_KEEPINTVL, interval_s);
    // Probes are counted against the time limit, not by number; the count only matters
    // where the limit is not honoured.
    const int probes = interval_s > 0 ? user_timeout_ms / 1000 / interval_s + 1 : 1;
    // With a limit of 30000 ms and an interval of 5 s the count is 30000 / 1000 / 5 + 1 = 7. An
    // interval of zero or less gives 1, which avoids dividing by zero.
    if (rc == 0) rc = set_int_option(sock, IPPROTO_TCP, TCP_KEEPCNT, probes);
    return rc;
}

int set_nonblocking(int sock, bool on) {
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0) return -1;
    // Only the O_NONBLOCK bit changes; the other status flags are written back as they were read.
    int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted == flags) return 0;
    return fcntl(sock, F_SETFL, wanted) == 0 ? 0 : -1;
}

int connect_socket(int sock, const StreamAddress& address) {
    sockaddr_storage sa{};
    if (address.length > sizeof sa) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(&sa, address.storage.data(), address.length);
    if (connect(sock, reinterpret_cast<const sockaddr*>(&sa), address.length) == 0) return 0;
    if (errno == EINPROGRESS || errno == EWOULDBLOCK) return kConnectWouldBlock;
    return -1;
}

int wait_socket(int sock, Readiness readiness, int timeout_ms) {
    if (WaitFn hook = g_wait_hook.load()) return hook(sock, readiness, timeout_ms);
    pollfd p{};
    p.fd = sock;
    p.events = readiness == Readiness::Read ? POLLIN : POLLOUT;
    // A negative timeout would make poll wait forever, so it is turned into an immediate check.
    int n = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (n < 0) return -1;
    if (n == 0) return 0;
    // poll reports a bad descriptor as a ready entry, not as a failed call, so it is converted to
    // an error here.
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    if (readiness == Readiness::Read) return 1;
    // A failed connect gives 0 just as a timeout does, but with the pending failure now in errno.
    return connected_without_error(sock) ? 1 : 0;
}

long send_bytes(int sock, const void* data, std::size_t size) {
    if (SendFn hook = g_send_hook.load()) return hook(sock, data, size);
    // MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE instead of raising SIGPIPE,
    // which by default ends the process.
    ssize_t n = send(sock, data, size, MSG_NOSIGNAL);
    return n >= 0 ? static_cast<long>(n) : -1;
}

long recv_bytes(int sock, void* data, std::size_t size) {
    long n = -1;
    if (RecvFn hook = g_recv_hook.load()) {
        n = hook(sock, data, size);
    } else {
        ssize_t got = recv(sock, data, size, 0);
        n = got >= 0 ? static_cast<long>(got) : -1;
    }
    // An orderly close is no error; a stale code from an earlier call must not show.
    if (n == 0 && size > 0) errno = 0;
    return n;
}

long send_now(int sock, const void* data, std::size_t size) {
    // The hook is the one send_bytes uses and gets no flags, so it cannot tell the two calls
    // apart.
    if (SendFn hook = g_send_hook.load()) return hook(sock, data, size);
    ssize_t n = send(sock, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    return n >= 0 ? static_cast<long>(n) : -1;
}

long recv_now(int sock, void* data, std::size_t size) {
    long n = -1;
    if (RecvFn hook = g_recv_hook.load()) {
        n = hook(sock, data, size);
    } else {
        // MSG_DONTWAIT applies to this call alone, so a blocking socket stays blocking for
        // recv_bytes.
        ssize_t got = recv(sock, data, size, MSG_DONTWAIT);
        n = got >= 0 ? static_cast<long>(got) : -1;
    }
    if (n == 0 && size > 0) errno = 0;
    return n;
}

int shutdown_socket(int sock) {
    // A negative descriptor returns -1 without a system call, so errno keeps whatever it held
    // before.
    if (sock < 0) return -1;
    return shutdown(sock, SHUT_RDWR) == 0 ? 0 : -1;
}

int close_socket(int sock) {
    if (sock < 0) return 0;
    return close(sock) == 0 ? 0 : -1;
}

int last_error() {
    // errno belongs to the calling thread and later calls may overwrite it, so read it right after
    // the failure.
    return errno;
}

std::string error_text(int code) {
    // strerrordesc_np answers null for codes the system does not know, unlike strerror,
    // which makes up an "Unknown error N" text for them.
    const char* text = strerrordesc_np(code);
    return text != nullptr ? text : std::string();
}

void set_io_hooks(const IoHooks& hooks) {
    // The four stores are separate steps, so a thread running meanwhile could see a mix of old and
    // new hooks.
    g_send_hook.store(hooks.send);
    g_recv_hook.store(hooks.recv);
    g_wait_hook.store(hooks.wait);
    g_resolve_hook.store(hooks.resolve);
}

void reset_io_hooks() {
    set_io_hooks(IoHooks{});
}

}  // namespace platform::net
