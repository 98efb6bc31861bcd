// The driver side of device I/O: what a driver daemon uses to publish a device interface
// in the registry folder and to serve the handles that programs open on it.
//
// One Server publishes one device interface: a listening local stream socket in the
// registry folder plus an entry file that list_interfaces() reads. Every connection to
// that socket is one opened handle. The peer's credentials are checked when it connects:
// uid 0, the daemon's own uid and members of the devio group are served; anybody else
// is refused (their Device::open fails with kErrDenied).
//
// Every peer is held to limits (limits.h) so that no one of them can take the daemon from
// the others: a uid holds at most kMaxHandlesPerUser handles (more are refused with
// kErrTooMany), a handle at most kMaxPendingReads pending reads (more fail with
// kErrNoRoom), and a frame that has begun must be whole within kFrameTimeoutMs (else the
// handle is dropped). A frame larger than the daemon declared it takes closes its handle
// (Refused, EMSGSIZE); so does one that would make its uid hold more than the daemon's
// budget per uid (Refused, kErrNoRoom), as does an answer queued past it. A connection's
// input buffer goes back to its base size after a large frame. Every wake-up of the loop does a
// bounded amount of work per descriptor, so stop() and the daemon's own descriptors are served
// during a flood, and the memory of closed handles is given back to the system.
//
// Requests are checked against the daemon's control table BEFORE a handler sees them:
// an unknown code, an input size outside the entry's bounds or an output offered under
// its least is refused with EINVAL; an output offered over its largest answer is cut to
// it. A frame that breaks the framing closes that handle.
//
// Threads: the server runs one loop (run() on the caller's thread, or start() on a
// thread of its own). Every callback runs on that loop thread, one at a time, so the
// callbacks need no lock among themselves. complete_read(), post(), stop() and
// handle_count() may be called from any thread. A daemon that has descriptors of its own
// (a socket to a box, a timerfd) adds them with add_watch(); its callback runs on the
// loop thread too. Work that blocks belongs on the daemon's own threads, which hand
// results back with complete_read() or post().
//
// Nothing here throws; errors are errno values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devio/server/limits.h"
#include "devio/wire/errors.h"
#include "devio/wire/registry.h"

namespace devio {

// ---- the registry folder ----------------------------------------------------------------
// The group whose members may open handles: $TALV_DEVIO_GROUP when set and not empty,
// else "talverinoksum". Absent groups are fine (then only uid 0 and the daemon's uid).
std::string devio_group_name();

// Makes sure registry_dir() exists and is safe to publish in. The folder belongs to the
// running user (root for an installed daemon) and nobody else may write in it: mode
// 2750 with the devio group (members may reach the sockets and read the entries, and
// files made in it inherit the group), or 0750 while that group does not exist or (for
// a user other than root) cannot be given. A missing folder is created so; an existing
// one is checked through an opened descriptor, never by path: a symlink, another owner,
// or write access for its group or others refuse it. A group that has appeared since
// the folder was made is applied. Returns 0, or -1 with errno set (EPERM for a folder
// refused as unsafe); `why` gets the reason as a sentence fit for a log.
// With `open_to_all` (a daemon that decides per handle who may do what) the folder is
// mode 0755: every local user may reach the sockets.
int prepare_registry_dir(std::string& why, bool open_to_all = false);
inline constexpr unsigned kRegistryDirMode = 02750;
inline constexpr unsigned kOpenRegistryDirMode = 0755;

// Small files of a daemon's own beside its entries (records that must outlive the
// process, say). `name` is a file name of [A-Za-z0-9_.-] not starting with '.'; the
// text at most kMaxRegistryFile bytes. Writing replaces the file whole (a temporary file
// renamed into place, mode 0640, the folder's group) and never follows a link; reading
// takes only a regular file of at most that size, never following a link or waiting on
// a FIFO. 0, or -1 with errno set. Call prepare_registry_dir() (or publish) first.
int write_registry_file(const std::string& name, std::string_view text);
int read_registry_file(const std::string& name, std::string& text);

// ---- requests ---------------------------------------------------------------------------
// Identifies one opened handle for the lifetime of the server (never reused).
using HandleId = std::uint64_t;
// Identifies one pending read of a handle.
using ReadId = std::uint64_t;
// Identifies one control request of a handle that is answered later.
using ControlId = std::uint64_t;

// A control handler: `in` is the request's input (its size already checked); `out` is a
// zero-filled buffer of the size the client offered, cut to the entry's out_max (and
// checked against its out_min). The handler writes its answer at the front of `out` and sets
// `returned` (at most out.size()). Returns 0 to accept, or an errno value to refuse
// (the client's control() then fails with that error).
using ControlHandler = std::function<int(HandleId handle, std::span<const std::uint8_t> in,
                                         std::span<std::uint8_t> out, std::size_t& returned)>;

// One row of the control table.
struct ControlEntry {
    std::uint32_t code = 0;
    std::size_t in_min = 0;  // input size range, inclusive (in_min == in_max for exact)
    std::size_t in_max = 0;
    std::size_t out_min = 0;  // the output buffer must offer at least this much
    std::size_t out_max = 0;  // the largest answer the handler gives (a larger offer is cut)
    ControlHandler handler;
};

// One message a handle wrote. `head` is the server's own copy of its first bytes (all of
// a message that came as a frame; at most ServerConfig::private_write_head bytes of one
// that came through a shared ring): the callback may rely on them and change them in
// place. `rest` follows it and may be the client's own memory, which can change at any
// moment: it is only passed on (sent, or copied out and checked there), never relied on
// where it lies. Both are valid only during the callback.
struct WrittenMessage {
    std::span<std::uint8_t> head;
    std::span<const std::uint8_t> rest;

    std::size_t size() const { return head.size() + rest.size(); }
    // The whole message, copied once.
    std::vector<std::uint8_t> copy() const {
        std::vector<std::uint8_t> all(head.begin(), head.end());
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    }
};

struct ServerCallbacks {
    // A handle asks for one message of at most `capacity` bytes. The daemon answers it
    // now or later (from any thread) with complete_read(handle, read, ...). Optional:
    // without it every read fails with EINVAL.
    std::function<void(HandleId handle, ReadId read, std::size_t capacity)> on_read;
    // A handle writes one message. Returns 0 when taken whole, else an errno value. The
    // client's write has ended already; a refusal fails the handle's reads and later
    // writes with the error (devio.h). Optional: without it writes fail with EINVAL.
    std::function<int(HandleId handle, const WrittenMessage& message)> on_write;
    // The client cancelled a pending read (or closed the handle with it pending). The
    // server has already forgotten it; a later complete_read() for it returns false.
    std::function<void(HandleId handle, ReadId read)> on_cancel;
    // A handle was opened (credentials accepted) / has gone (closed by the client, the
    // connection broke, or the server refused a malformed frame). Pending reads of a
    // handle that goes get on_cancel first. Note that list_interfaces() probes presence
    // by connecting, so handles that open and close without a request are normal.
    std::function<void(HandleId handle)> on_open;
    std::function<void(HandleId handle)> on_closed;

    // Who may do what, for a daemon that decides it per handle (ServerConfig::open_to_all).
    // on_admit: a connection whose credentials the kernel recorded (`socket`, `uid`) is
    // about to be a handle: 0 to welcome it, or the errno it is refused with (EMFILE
    // answers kErrTooMany). on_hello: the flags of its greeting (frame::kHello*).
    // may_transfer: whether the handle may read, write and set up its ring yet; what it
    // may not is refused with EACCES, without work. All optional.
    std::function<int(HandleId handle, int socket, unsigned uid)> on_admit;
    std::function<void(HandleId handle, std::uint32_t flags)> on_hello;
    std::function<bool(HandleId handle)> may_transfer;
};

// What to publish and how to serve it.
struct ServerConfig {
    // Every local user may connect (the registry folder 0755, the socket 0666): the
    // daemon decides per handle (callbacks.on_admit, may_transfer and its handlers).
    // False: root, the daemon's user and the devio group's members, as decided when they
    // connect.
    bool open_to_all = false;
    std::string class_guid;   // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; stored upper case
    std::string hardware_id;  // kept as given
    std::string name;         // file name stem in the registry folder ([A-Za-z0-9_.-]+)
    std::vector<ControlEntry> controls;
    ServerCallbacks callbacks;
    // Offers handles a shared ring (ring.h): the server then makes reads of its own, as
    // many as the ring has free slots, and calls on_read for them like for a client's.
    bool shared_ring = false;
    // How much of a message written through the ring is copied out for the daemon to
    // rely on (WrittenMessage::head); the rest is handed on from the shared slot itself.
    std::size_t private_write_head = SIZE_MAX;
    // The largest frame this daemon takes and the budget of each uid. publish() refuses
    // a table with a row these cannot serve (EINVAL, the row in `why`).
    ServerLimits limits;
};

class Server {
  public:
    Server();
    ~Server();  // stops the loop, closes every handle, withdraws the interface
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Prepares the registry folder (prepare_registry_dir), binds the socket and writes
    // the registry entry. Returns 0, or -1 with errno set (EADDRINUSE when a live server
    // already publishes the same name; a stale one left by a dead daemon is replaced) and
    // the reason as a sentence in `why` when given.
    int publish(ServerConfig config, std::string* why = nullptr);

    // The device path programs open (the socket path); empty before publish().
    const std::string& path() const;

    // Runs the loop on this thread until stop(). Returns 0, or -1 with errno set.
    int run();
    // Runs the loop on a thread of the server's own. Returns 0, or -1 with errno set.
    int start();
    // Ends the loop (from any thread, or from a callback); joins the loop thread when
    // start() made one and stop() is not called on it. Idempotent. Not for signal
    // handlers: a daemon that stops on a signal watches a signalfd with add_watch().
    void stop();
    // Withdraws the interface: removes the entry and the socket file and closes every
    // handle (their clients see kErrGone). Any thread; while the loop runs on another
    // thread the work is done there and this waits for it. The destructor does this too.
    void withdraw();

    // Answers a pending read with one message (error 0) or an error. Thread-safe. Returns
    // false when that read is not pending any more (cancelled, handle gone). A message
    // longer than the read's capacity fails the read with EMSGSIZE instead.
    bool complete_read(HandleId handle, ReadId read, std::span<const std::uint8_t> data,
                       int error = 0);

    // Inside a control handler: the request will be answered by complete_control()
    // instead of by the handler's return, which is then ignored, so that slow work runs
    // elsewhere while the loop serves the others. Sets `request`. False (the handler
    // answers as usual) outside a handler, or when the client has another request of
    // the same id still unanswered.
    bool answer_later(ControlId& request);
    // Answers a request left for later: `data` (cut to the output the client offered)
    // when error is 0, else the error. Thread-safe. False when the request is not
    // waiting any more (its handle has gone). On the loop thread the answer goes out at
    // once, and false also means that the client has hung up, so the answer will never
    // be read; from another thread true only means the answer is on its way.
    bool complete_control(HandleId handle, ControlId request, std::span<const std::uint8_t> data,
                          int error = 0);

    // Inside a control handler: the request waits (its handle's later frames behind it)
    // until resume(handle), and is then handled again, from the start; the handler's
    // return is ignored. For a question the daemon asks elsewhere first (polkit's).
    void hold();
    // Serves a held request again. Loop thread.
    void resume(HandleId handle);
    // Inside a control handler that refuses: the refusal names this action (the reply's
    // frame::kAction*), so that the client can say what it was not allowed.
    void refuse_action(std::uint32_t action);

    // Runs `fn` on the loop thread soon. Thread-safe. False when the loop has ended.
    bool post(std::function<void()> fn);

    // Calls `on_ready` on the loop thread whenever `fd` is readable (or has hung up)
    // until remove_watch(fd). The daemon keeps owning fd. Call from the loop thread or
    // before run()/start(). Returns 0, or -1 with errno set.
    int add_watch(int fd, std::function<void()> on_ready);
    void remove_watch(int fd);

    // Closes one handle from the daemon's side (its client sees kErrGone). Loop thread.
    void close_handle(HandleId handle);

    // Number of open handles. Thread-safe.
    std::size_t handle_count() const;

    // The uid of the peer that opened `handle`, as its credentials said; nullopt for a
    // handle that is not open. Loop thread (callbacks and handlers).
    std::optional<unsigned> handle_uid(HandleId handle) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace devio
