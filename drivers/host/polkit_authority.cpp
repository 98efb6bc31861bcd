/*
 * Turns a yes-or-no question about a connected client into an asynchronous call to polkit, and
 * hands the answer back through a callback. A PeerProcess is filled from the socket first, check()
 * sends it over the bus, and process() reads replies and runs the callbacks. A check lives either
 * in the pending map, while its call is under way, or in the settled queue, when it ended without
 * a reply. Losing the bus moves each pending check into that queue and closes the connection,
 * which the next check() reopens. Callbacks run inside process(), so they may themselves call
 * check() or cancel().
 */
#include "drivers/host/polkit_authority.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

namespace drivers {
namespace {

#ifndef SO_PEERPIDFD
// Lets the code build with headers that lack the option. A kernel that does not know it fails the
// getsockopt call, and read_peer() then opens a pidfd by pid.
#define SO_PEERPIDFD 77
#endif

constexpr const char* kPolkitName = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
// A flag bit of CheckAuthorization. Without it polkit answers at once instead of having an agent
// prompt.
constexpr std::uint32_t kAllowUserInteraction = 1;
// The start-up probe of the bus: a daemon that waits longer for it would only delay
// its service.
constexpr std::uint64_t kProbeTimeoutUs = 5'000'000;

using Clock = std::chrono::steady_clock;

// Gives -1 with errno set on failure; read_peer() tells ESRCH, a process that is gone, from the
// other errors.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Signal 0 delivers nothing and only tests whether the process can be signalled. Any failure
// counts as not alive.
bool pidfd_alive(int pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

// Field 22 of /proc/PID/stat; the fields before it follow the command's name, which
// ends at the last ')' whatever it holds.
bool read_start_time(pid_t pid, std::uint64_t& start) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    // Searching from the end matters because a command's name may itself hold spaces and
    // parentheses: in "42 (a) b) S 1" the state is the "S" after the second ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // After the name come state (field 3) ... starttime (field 22): 20 fields on.
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field)) return false;
    // stoull throws on text that is no number or is too large, and the catch turns that into
    // false. Comparing `used` with the length also rejects trailing characters, as in "123x".
    try {
        std::size_t used = 0;
        start = std::stoull(field, &used);
        return used == field.size();
    } catch (...) {
        return false;
    }
}

// Prefers the D-Bus error's name and message. Without one it falls back to the errno value in r,
// which may have either sign, since sd-bus returns negative ones.
std::string bus_error_text(const sd_bus_error* error, int r) {
    if (error != nullptr && sd_bus_error_is_set(error))
        return std::string(error->name) + ": " + (error->message ? error->message : "");
    return std::strerror(r < 0 ? -r : r);
}

}  // namespace

// The string goes to polkit as it stands and selects the policy entry, so it must match an
// installed action exactly.
const char* action_id(Action action) {
    switch (action) {
        case Action::Attach:
            return "org.talverinoksum.attach";
        case Action::DetachAny:
            return "org.talverinoksum.detach-any";
        case Action::ManageRules:
            return "org.talverinoksum.manage-rules";
    }
    return nullptr;
}

// Each phrase has to read on from "not authorised to " in refusal_text().
const char* action_purpose(Action action) {
    switch (action) {
        case Action::Attach:
            return "attach devices";
        case Action::DetachAny:
            return "detach devices other users attached";
        case Action::ManageRules:
            return "manage the auto-attach rules";
    }
    return "do this";
}

std::string refusal_text(Action action) {
    const char* id = action_id(action);
    return std::string("not authorised to ") + action_purpose(action) + " (" +
           (id != nullptr ? id : "?") + ")";
}

// ---- the peer ---------------------------------------------------------------------------

PeerProcess::PeerProcess(PeerProcess&& other) noexcept
    : pid_(other.pid_), uid_(other.uid_), start_time_(other.start_time_), pidfd_(other.pidfd_) {
    // The descriptor has one owner; left in `other`, it would be closed a second time by that
    // object's destructor.
    other.pidfd_ = -1;
}

PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (pidfd_ >= 0) ::close(pidfd_);
        pid_ = other.pid_;
        uid_ = other.uid_;
        start_time_ = other.start_time_;
        pidfd_ = std::exchange(other.pidfd_, -1);
    }
    return *this;
}

PeerProcess::~PeerProcess() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

// Starts from an empty object, which also closes a pidfd from an earlier call. On a failure after
// the credentials were read, pid and uid stay set, so callers must go by the return value and not
// by the fields.
int PeerProcess::read_peer(int socket) {
    *this = PeerProcess();
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errno;
    // The kernel reports pid 0 for a peer it cannot name in this process's pid namespace; there is
    // then nothing to ask polkit about.
    if (cred.pid <= 0) return ESRCH;
    pid_ = cred.pid;
    uid_ = cred.uid;
    int fd = -1;
    len = sizeof fd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &fd, &len) != 0 || fd < 0) {
        fd = open_pidfd(pid_);
        // Only ESRCH ends the call here. With any other error, such as a kernel without pidfds, fd
        // stays -1 and the subject is described by pid, start time and uid alone.
        if (fd < 0 && errno == ESRCH) return ESRCH;
    }
    pidfd_ = fd;
    if (!read_start_time(pid_, start_time_)) return ESRCH;
    // Read while the pidfd's process lives, /proc/PID was that process's.
    if (pidfd_ >= 0 && !pidfd_alive(pidfd_)) return ESRCH;
    return 0;
}

// ---- the authority ----------------------------------------------------------------------

struct PolkitAuthority::Impl {
    // Supplies the timeout for checks that bring none of their own.
    Options options;
    // Null while the connection is closed; fd(), events() and check() take their closed-bus paths
    // from that.
    sd_bus* bus = nullptr;
    std::uint64_t openings = 0;
    // Starts at 1 and only grows, so 0 is never handed out.
    CheckId next_id = 1;
    // Makes the cancellation strings of this object differ from one another.
    std::uint64_t cancel_counter = 0;

    // One call under way. sd-bus holds its raw address as the callback's userdata, so it is kept
    // behind a unique_ptr, whose target does not move when the map or the pointer does. The slot
    // must be released before the object is freed.
    struct Pending {
        Impl* impl = nullptr;
        CheckId id = 0;
        sd_bus_slot* slot = nullptr;
        Done done;
        std::string cancellation;  // for an interactive check: withdraws its prompt
        // Lets on_reply() tell a real time-out from a missing reply reported earlier.
        Clock::time_point deadline;
    };
    std::map<CheckId, std::unique_ptr<Pending>> pending;
    // Checks that ended without a call (no bus): answered by the next process().
    struct Settled {
        CheckId id;
        Done done;
        Verdict verdict;
    };
    // In order of ending. While it holds anything, timeout_ms() returns 0, so the loop calls
    // process() without waiting.
    std::deque<Settled> settled;

    // Releasing the slots first unregisters the callbacks that point at the Pending objects. The
    // checks' `done` functions are dropped without being run.
    ~Impl() {
        for (auto& [id, p] : pending) sd_bus_slot_unref(p->slot);
        close_bus();
    }

    void close_bus() {
        if (bus != nullptr) sd_bus_close_unref(bus);
        bus = nullptr;
    }

    // Opens the system bus ($DBUS_SYSTEM_BUS_ADDRESS, as every client of it reads).
    // Connecting does not wait; the bus's greeting is bounded like the start-up probe,
    // so that a bus that accepts and never answers cannot hold a daemon's start.
    int open_bus(std::string& why) {
        // A variable that is set but empty counts as unset, and the usual socket path is used.
        const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        const std::string address =
            env != nullptr && *env != 0 ? env : "unix:path=/run/dbus/system_bus_socket";
        sd_bus* b = nullptr;
        // Each step runs only if the one before succeeded, so r ends as the first failure. The
        // bus-client setting and the time-out must be in place before sd_bus_start(), which begins
        // the greeting. The member `bus` is assigned only on full success and must be null on
        // entry, as the old connection would otherwise be lost.
        int r = sd_bus_new(&b);
        if (r >= 0) r = sd_bus_set_address(b, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(b, 1);
        if (r >= 0) r = sd_bus_set_method_call_timeout(b, kProbeTimeoutUs);
        if (r >= 0) r = sd_bus_start(b);
        if (r < 0) {
            sd_bus_unref(b);
            why = std::string("no system bus: ") + std::strerror(-r);
            return r;
        }
        bus = b;
        // The loop can compare this count to notice a new connection even when the descriptor's
        // number is unchanged.
        ++openings;
        return 0;
    }

    // Whether polkit is on the bus now, or the bus starts it on demand.
    bool authority_present(std::string& why) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int has_owner = 0;
        int r = call_bus(&error, &reply, "NameHasOwner", "s", kPolkitName);
        if (r >= 0) r = sd_bus_message_read(reply, "b", &has_owner);
        sd_bus_message_unref(reply);
        reply = nullptr;
        if (r < 0) {
            why = "the system bus does not answer: " + bus_error_text(&error, r);
            sd_bus_error_free(&error);
            return false;
        }
        if (has_owner) return true;
        bool activatable = false;
        r = call_bus(&error, &reply, "ListActivatableNames", "");
        if (r >= 0) {
            char** names = nullptr;
            if (sd_bus_message_read_strv(reply, &names) >= 0 && names != nullptr) {
                // The caller owns the array and each string in it, so the loop runs to the end and
                // frees them all even after a match.
                for (char** n = names; *n != nullptr; ++n) {
                    activatable = activatable || std::strcmp(*n, kPolkitName) == 0;
                    free(*n);
                }
                free(names);
            }
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        if (!activatable) why = std::string(kPolkitName) + " is not on the system bus";
        return activatable;
    }

    // Sends one blocking call to the bus driver itself. `types` is used only when `arg` is given.
    // The caller releases both the reply and the error.
    int call_bus(sd_bus_error* error, sd_bus_message** reply, const char* method, const char* types,
                 const char* arg = nullptr) {
        sd_bus_message* m = nullptr;
        int r =
            sd_bus_message_new_method_call(bus, &m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", method);
        if (r >= 0 && arg != nullptr) r = sd_bus_message_append(m, types, arg);
        if (r >= 0) r = sd_bus_call(bus, m, kProbeTimeoutUs, error, reply);
        sd_bus_message_unref(m);
        return r;
    }

    // Queues the verdict instead of running `done`, which keeps the promise that no callback runs
    // from inside check().
    void settle(CheckId id, Done done, Answer answer, std::string detail) {
        settled.push_back({id, std::move(done), Verdict{answer, std::move(detail)}});
    }

    // Appends the arguments in CheckAuthorization's fixed order: the subject (sa{sv}), the action
    // id, an empty a{ss} of details, the flags and the cancellation id. Each D-Bus type letter
    // must match the C type passed through the variable arguments, hence the casts. A negative r
    // stops all later steps and is returned.
    int build_question(sd_bus_message* m, const PeerProcess& peer, Action action, bool interactive,
                       const std::string& cancellation) {
        int r = sd_bus_message_open_container(m, 'r', "sa{sv}");
        if (r >= 0) r = sd_bus_message_append(m, "s", "unix-process");
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
        if (r >= 0)
            r = sd_bus_message_append(m, "{sv}", "pid", "u",
                                      static_cast<std::uint32_t>(peer.pid()));
        if (r >= 0)
            r = sd_bus_message_append(m, "{sv}", "start-time", "t",
                                      static_cast<std::uint64_t>(peer.start_time()));
        if (r >= 0)
            r = sd_bus_message_append(m, "{sv}", "uid", "i", static_cast<std::int32_t>(peer.uid()));
        // Left out when there is no pidfd, as -1 cannot be sent as a descriptor. sd-bus duplicates
        // the descriptor, so the peer keeps its own.
        if (r >= 0 && peer.pidfd() >= 0)
            r = sd_bus_message_append(m, "{sv}", "pidfd", "h", peer.pidfd());
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_append(m, "s", action_id(action));
        if (r >= 0) r = sd_bus_message_append(m, "a{ss}", 0);
        if (r >= 0) r = sd_bus_message_append(m, "u", interactive ? kAllowUserInteraction : 0u);
        if (r >= 0) r = sd_bus_message_append(m, "s", cancellation.c_str());
        return r;
    }

    // Called by sd_bus_process(), for a reply as well as for the time-out error that sd-bus makes
    // itself.
    static int on_reply(sd_bus_message* reply, void* userdata, sd_bus_error* /*ret*/) {
        auto* p = static_cast<Pending*>(userdata);
        Impl* impl = p->impl;
        auto it = impl->pending.find(p->id);
        if (it == impl->pending.end()) return 0;
        // Taken out of the map before `done` runs: the callback may start or cancel checks, and
        // this one must no longer count as pending or be found by its id. `own` keeps it alive
        // until the function returns.
        std::unique_ptr<Pending> own = std::move(it->second);
        impl->pending.erase(it);
        own->slot = sd_bus_slot_unref(own->slot);
        Verdict verdict = read_verdict(reply, Clock::now() >= own->deadline);
        if (own->done) own->done(verdict);
        return 0;
    }

    static Verdict read_verdict(sd_bus_message* reply, bool past_deadline) {
        if (const sd_bus_error* e = sd_bus_message_get_error(reply); e != nullptr) {
            const std::string text = bus_error_text(e, 0);
            // The bus also reports NoReply when polkit drops off before answering, so the error
            // counts as a time-out only once the deadline has passed.
            if (past_deadline && sd_bus_error_has_name(e, SD_BUS_ERROR_NO_REPLY))
                return {Answer::TimedOut, "polkit did not answer in time (" + text + ")"};
            return {Answer::Unreachable, "polkit refused the question: " + text};
        }
        // sd-bus stores a D-Bus boolean in an int; a C++ bool here would be overwritten past its
        // end.
        int authorised = 0, challenge = 0;
        int r = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
        if (r >= 0) r = sd_bus_message_read(reply, "bb", &authorised, &challenge);
        if (r < 0)
            return {Answer::Unreachable,
                    std::string("polkit's answer was malformed: ") + std::strerror(-r)};
        // Tested before `challenge`, so a yes stands whatever the second flag says. The details
        // after the two flags are not read.
        if (authorised) return {Answer::Yes, ""};
        if (challenge)
            return {Answer::NeedsAgent, "authentication is needed and no agent could ask for it"};
        return {Answer::No, ""};
    }

    // An empty string marks a check that was not interactive and so has no prompt. No reply is
    // requested, so nothing has to be tracked for this call.
    void withdraw_prompt(const std::string& cancellation) {
        if (bus == nullptr || cancellation.empty()) return;
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus, &m, kPolkitName, kAuthorityPath,
                                               kAuthorityInterface, "CancelCheckAuthorization");
        if (r >= 0) r = sd_bus_message_append(m, "s", cancellation.c_str());
        if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
        if (r >= 0) sd_bus_send(bus, m, nullptr);
        sd_bus_message_unref(m);
    }

    // The bus has closed: every check still waiting on it ends.
    void fail_pending(const std::string& why) {
        // Empties the map first, then gives each check an Unreachable verdict under its old id.
        // Slots are released before the bus is closed. When process() calls this, the verdicts are
        // delivered later in that same call.
        auto all = std::move(pending);
        pending.clear();
        for (auto& [id, p] : all) {
            sd_bus_slot_unref(p->slot);
            settle(id, std::move(p->done), Answer::Unreachable, why);
        }
        close_bus();
    }
};

PolkitAuthority::PolkitAuthority(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PolkitAuthority::~PolkitAuthority() = default;

std::unique_ptr<PolkitAuthority> PolkitAuthority::connect(const Options& options,
                                                          std::string& why) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    // If either step fails, destroying `impl` closes whatever was opened.
    if (impl->open_bus(why) < 0 || !impl->authority_present(why)) return nullptr;
    return std::unique_ptr<PolkitAuthority>(new PolkitAuthority(std::move(impl)));
}

int PolkitAuthority::fd() const {
    return impl_->bus != nullptr ? sd_bus_get_fd(impl_->bus) : -1;
}

std::uint64_t PolkitAuthority::openings() const {
    return impl_->openings;
}

short PolkitAuthority::events() const {
    if (impl_->bus == nullptr) return 0;
    const int e = sd_bus_get_events(impl_->bus);
    return e > 0 ? static_cast<short>(e) : 0;
}

int PolkitAuthority::timeout_ms() const {
    if (!impl_->settled.empty()) return 0;
    if (impl_->bus == nullptr) return -1;
    std::uint64_t at = 0;
    // sd-bus gives an absolute time in microseconds of CLOCK_MONOTONIC, which is why that same
    // clock is read below; UINT64_MAX means that no time-out is set.
    if (sd_bus_get_timeout(impl_->bus, &at) < 0 || at == UINT64_MAX) return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
                                 static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    if (at <= now_us) return 0;
    // Rounded up, so that the loop does not wake just before the time-out and spin.
    const std::uint64_t ms = (at - now_us + 999) / 1000;
    // With 1500 us left, (1500 + 999) / 1000 gives 2 ms. Waits above a minute are cut to 60000,
    // which also keeps the value within an int; the loop then merely wakes early and asks again.
    return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

void PolkitAuthority::process() {
    Impl& s = *impl_;
    // A bounded number of messages per call, so that the daemon's other work gets its
    // turn however much the bus sends.
    for (int i = 0; i < 64 && s.bus != nullptr; ++i) {
        // Handles at most one message or time-out, and may run on_reply(). Zero means that nothing
        // is left to do for now.
        const int r = sd_bus_process(s.bus, nullptr);
        if (r < 0) {
            s.fail_pending(std::string("the system bus has gone: ") + std::strerror(-r));
            break;
        }
        if (r == 0) break;
    }
    if (s.bus != nullptr && sd_bus_is_open(s.bus) <= 0) s.fail_pending("the system bus has gone");
    // Only what had ended by now: a callback that asks again is answered next time.
    for (std::size_t n = s.settled.size(); n > 0 && !s.settled.empty(); --n) {
        // Moved out and popped before the call, since `done` may itself change the queue.
        Impl::Settled next = std::move(s.settled.front());
        s.settled.pop_front();
        if (next.done) next.done(next.verdict);
    }
}

// Every path returns a fresh id and leaves the check in exactly one place: `pending` when the call
// was queued, `settled` when it was not. The peer is only read while the message is built.
PolkitAuthority::CheckId PolkitAuthority::check(const PeerProcess& peer, Action action,
                                                bool interactive, Done done,
                                                std::chrono::milliseconds timeout) {
    Impl& s = *impl_;
    if (timeout.count() <= 0) timeout = s.options.timeout;
    const CheckId id = s.next_id++;
    std::string why;
    // Reopens a closed bus without probing for polkit again; if polkit is absent, the call itself
    // comes back with an error.
    if (s.bus == nullptr && s.open_bus(why) < 0) {
        s.settle(id, std::move(done), Answer::Unreachable, why);
        return id;
    }
    auto p = std::make_unique<Impl::Pending>();
    p->impl = &s;
    p->id = id;
    p->done = std::move(done);
    p->deadline = Clock::now() + timeout;
    // Process id and counter together give each prompt its own name, for example "talv-4321-7",
    // which cancel() sends back to withdraw it.
    if (interactive)
        p->cancellation =
            "talv-" + std::to_string(::getpid()) + "-" + std::to_string(++s.cancel_counter);
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(s.bus, &m, kPolkitName, kAuthorityPath,
                                           kAuthorityInterface, "CheckAuthorization");
    if (r >= 0) r = s.build_question(m, peer, action, interactive, p->cancellation);
    const auto timeout_us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    // Only queues the call. The callback cannot run before the next sd_bus_process(), so adding
    // `p` to the map further down is early enough.
    if (r >= 0) r = sd_bus_call_async(s.bus, &p->slot, m, Impl::on_reply, p.get(), timeout_us);
    sd_bus_message_unref(m);
    if (r < 0) {
        s.settle(id, std::move(p->done), Answer::Unreachable,
                 std::string("cannot ask polkit: ") + std::strerror(-r));
        // A bus that cannot take a message is opened anew for the next check.
        if (sd_bus_is_open(s.bus) <= 0) s.fail_pending("the system bus has gone");
        return id;
    }
    s.pending.emplace(id, std::move(p));
    return id;
}

// Covers both places a check can be in; an id that is unknown or already answered changes nothing.
// It may be called from a callback.
void PolkitAuthority::cancel(CheckId id) {
    Impl& s = *impl_;
    std::erase_if(s.settled, [id](const Impl::Settled& e) { return e.id == id; });
    auto it = s.pending.find(id);
    if (it == s.pending.end()) return;
    // Dropped before the prompt is withdrawn, so that neither a late answer nor polkit's error for
    // the cancelled call reaches a Pending freed below.
    sd_bus_slot_unref(it->second->slot);
    s.withdraw_prompt(it->second->cancellation);
    s.pending.erase(it);
}

// Settled checks that still wait for process() are not counted.
std::size_t PolkitAuthority::pending() const {
    return impl_->pending.size();
}

}  // namespace drivers
