// Asking polkit whether the process at the other end of a daemon's socket may do
// something. The daemons decide per action (attach, detach another user's device, ...),
// and polkit answers from its policy and the administrator's rules: the person at the
// active local session may attach without a password, anybody else may need an
// administrator, whose password an authentication agent asks for when the client allowed
// it to.
//
// The question goes to org.freedesktop.PolicyKit1 over the system bus as a
// CheckAuthorization call about a unix-process subject: the peer's pid, its start time
// and its uid as the kernel recorded them when it connected, and a pidfd of it where the
// kernel offers one, so that a pid reused meanwhile is never mistaken for the client.
// Nothing the client says about itself goes into the question.
//
// Nothing here blocks: the loop that serves the daemon's clients watches fd() for
// events() and wakes after timeout_ms(), then calls process(), which runs the callbacks
// of the checks that have ended. An answer that has not come within the timeout (25 s:
// time for a person to type a password into an agent's prompt), or a bus that has gone,
// ends that check with an answer that refuses; the next check connects again.
//
// One thread: every call on the loop's thread. Nothing throws.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace drivers {

// What a client may be allowed to do, each one polkit action.
enum class Action : std::uint32_t { Attach = 1, DetachAny = 2, ManageRules = 3 };
// "org.talverinoksum.attach", ...; nullptr for a value that is none of them.
const char* action_id(Action action);
// What the action lets a user do, for a refusal: "attach devices", ...
const char* action_purpose(Action action);
// "not authorised to attach devices (org.talverinoksum.attach)"
std::string refusal_text(Action action);

// The process at the other end of a connected local socket, as the kernel recorded it
// when it connected. Owns its pidfd.
class PeerProcess {
  public:
    PeerProcess() = default;
    PeerProcess(PeerProcess&& other) noexcept;
    PeerProcess& operator=(PeerProcess&& other) noexcept;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess();

    // Reads the peer of `socket`: pid and uid from SO_PEERCRED; a pidfd from
    // SO_PEERPIDFD (the very process that connected), or else one opened for that pid
    // at once (before Linux 6.5: the client may have ended and its pid been taken in
    // the moment since it connected); the start time from /proc, read while the pidfd
    // shows the process alive. 0, or an errno value (ESRCH: the client has gone).
    int read_peer(int socket);

    pid_t pid() const { return pid_; }
    uid_t uid() const { return uid_; }
    // Clock ticks after boot, as /proc/PID/stat gives it.
    std::uint64_t start_time() const { return start_time_; }
    // -1 where the kernel offers none.
    int pidfd() const { return pidfd_; }

  private:
    pid_t pid_ = 0;
    uid_t uid_ = 0;
    std::uint64_t start_time_ = 0;
    int pidfd_ = -1;
};

// polkit's answer to one check.
enum class Answer {
    Yes,          // authorised
    No,           // not authorised
    NeedsAgent,   // authorised only after authentication, and no agent could ask for it
    TimedOut,     // no answer within the timeout
    Unreachable,  // no bus, or polkit is not on it
};
struct Verdict {
    Answer answer = Answer::No;
    // Why, as a sentence for the log: polkit's error, the bus's, ... ("" for Yes and No).
    std::string detail;
    bool allowed() const { return answer == Answer::Yes; }
};

class PolkitAuthority {
  public:
    struct Options {
        std::chrono::milliseconds timeout{25000};
    };

    // Connects to the system bus and makes sure polkit's authority is on it (running,
    // or started by the bus on demand). A short wait, for a daemon's start: never on
    // its loop. nullptr with the reason in `why` when the system has no bus or no
    // polkit.
    static std::unique_ptr<PolkitAuthority> connect(const Options& options, std::string& why);

    ~PolkitAuthority();
    PolkitAuthority(const PolkitAuthority&) = delete;
    PolkitAuthority& operator=(const PolkitAuthority&) = delete;

    // The loop's part: wait until fd() has any of events() (POLLIN, POLLOUT), or for
    // timeout_ms() (-1: no time-out), then call process(). fd() is -1 while the bus is
    // closed (the next check opens it again); it may change after process() and check().
    int fd() const;
    // Counts the bus's openings: a new one may reuse the old descriptor's number.
    std::uint64_t openings() const;
    short events() const;
    int timeout_ms() const;
    void process();

    // Asks whether `peer` may do `action`; `interactive` lets polkit have an agent ask
    // for a password. `done` runs once, from a later process() (never from check()),
    // unless cancel() comes first. `timeout` (zero: the one of Options) bounds the wait
    // for this answer. Returns the check's id (never 0).
    using CheckId = std::uint64_t;
    using Done = std::function<void(const Verdict&)>;
    CheckId check(const PeerProcess& peer, Action action, bool interactive, Done done,
                  std::chrono::milliseconds timeout = {});
    // Forgets a check whose client has gone: `done` will not run, and an agent's prompt
    // for it is withdrawn.
    void cancel(CheckId id);
    // Checks asked and not yet answered.
    std::size_t pending() const;

    struct Impl;

  private:
    explicit PolkitAuthority(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace drivers
