// Stream sockets for the USB/IP client: name resolution, non-blocking connect,
// readiness waits, option calls, byte transfer and error texts.
//
// Sockets are plain descriptors (int); -1 stands for no socket. Every function here is
// safe to call from any thread on different sockets and never throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::net {

// One resolved stream address: what a socket is created with and connected to.
struct StreamAddress {
    int family = 0;
    int socktype = 0;
    int protocol = 0;
    std::array<unsigned char, 128> storage{};  // the system's socket address, `length` bytes
    std::uint32_t length = 0;
};

// Resolves host and service (names or numeric texts) into stream addresses of any
// family, in the resolver's order. Returns 0 and fills `out`, or the resolver's nonzero
// error code (then `out` is empty); resolver_error_text() gives its message.
int resolve_stream(const std::string& host, const std::string& service,
                   std::vector<StreamAddress>& out);

// The resolver's message text for one of its error codes.
std::string resolver_error_text(int code);

// Renders an address as numeric host and numeric service texts. Returns 0, or a
// resolver error code (resolver_error_text() gives its message).
int numeric_name(const StreamAddress& address, std::string& host, std::string& service);

// A new socket of the address's family, type and protocol, or -1 (last_error() says why).
int open_stream_socket(const StreamAddress& address);

// Option calls; each returns the option call's result: 0, or -1 on failure.
int set_nodelay(int sock, bool on);
int set_keepalive(int sock, bool on);
// Gives up on a peer that stopped answering: data or keep-alive probes left without an
// acknowledgement for user_timeout_ms end the connection (its next wait reports it,
// the call after fails with ETIMEDOUT). Probes start after idle_s seconds of silence
// and repeat every interval_s seconds; keep-alive must be on for them. 0, or -1.
int set_dead_peer_timeout(int sock, int user_timeout_ms, int idle_s, int interval_s);

// Switches a socket between non-blocking and blocking mode. 0, or -1 on failure.
int set_nonblocking(int sock, bool on);

inline constexpr int kConnectWouldBlock = 1;
// Starts a connect. 0 when connected at once, kConnectWouldBlock when a non-blocking
// connect is under way (wait for writability), -1 on failure.
int connect_socket(int sock, const StreamAddress& address);

enum class Readiness { Read, Write };
// Waits at most timeout_ms for one socket to become ready for reading or writing.
// Returns the count of ready sockets (1 or 0), or -1 on error (including an interrupted
// wait). Any descriptor number works (no descriptor-set size limit).
//
// Writable means connected and free of errors: a socket whose connect failed, or that
// is not connected at all, never counts as writable, so a failed non-blocking connect
// is never mistaken for a connected one. It may be reported as "not ready" at once,
// well before timeout_ms. Readable includes end of stream and pending errors, so the
// following receive reports them.
int wait_socket(int sock, Readiness readiness, int timeout_ms);

// One send or receive (no flags; never raises a broken-pipe signal). Returns the bytes
// moved, 0 when the peer closed (receive; last_error() is then 0), or -1 (last_error()
// says why).
long send_bytes(int sock, const void* data, std::size_t size);
long recv_bytes(int sock, void* data, std::size_t size);
// The same without ever waiting, whatever the socket's mode: -1 with last_error()
// EAGAIN when nothing can move now.
long send_now(int sock, const void* data, std::size_t size);
long recv_now(int sock, void* data, std::size_t size);

// Ends both directions of a connection without closing the socket, so that a thread
// waiting on it wakes (its waits report the socket ready, its calls end). 0, or -1.
int shutdown_socket(int sock);

// Closes a socket; -1 is ignored. 0, or -1 on failure.
int close_socket(int sock);

// The calling thread's last socket error code.
int last_error();

// The system's message text for an error code; empty when the system has no text for
// it (unknown codes).
std::string error_text(int code);

// Test seam: replaces the system's resolver, send, receive and readiness wait. A hook returns
// what the replaced function would, with errno set on failure. Null members (or
// reset_io_hooks) restore the system's calls. Set hooks before the threads that use
// them start.
struct IoHooks {
    int (*resolve)(const std::string& host, const std::string& service,
                   std::vector<StreamAddress>& out) = nullptr;
    long (*send)(int sock, const void* data, std::size_t size) = nullptr;
    long (*recv)(int sock, void* data, std::size_t size) = nullptr;
    int (*wait)(int sock, Readiness readiness, int timeout_ms) = nullptr;
};
void set_io_hooks(const IoHooks& hooks);
void reset_io_hooks();

}  // namespace platform::net
