// Who may use a driver daemon, decided per handle and per action.
//
// With a polkit authority on the system bus, any local user may connect, and a handle
// may do nothing but greet and ask until polkit has said yes to the action its request
// needs: the first such request starts the question (ask()), the server holds that
// request, and polkit's answer lets it through or refuses it, naming the action. An
// answer holds for the handle it was asked for, never for other handles of the same
// user. Root is always allowed. Handles that polkit has not yet allowed anything are
// few per uid and short-lived, so that no user can hold the daemon's memory or polkit's
// time with them.
//
// Without an authority (no system bus, no polkitd: containers, minimal servers) the
// gate is the one of old, decided when a handle connects: root, the daemon's own user
// and the members of the drivers' group may attach (and detach their own), nobody else
// connects; what polkit keeps for administrators (detaching another user's device,
// managing rules) is root's alone.
//
// One thread: the server's loop. Nothing throws.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "drivers/host/polkit_authority.h"

namespace drivers {

class AccessGate {
  public:
    using Handle = std::uint64_t;
    using Clock = std::chrono::steady_clock;

    // Handles of one uid that polkit has not allowed anything yet, at most.
    static constexpr std::size_t kMaxUnauthorisedPerUser = 8;
    // How long such a handle may stay without a question pending.
    static constexpr std::chrono::milliseconds kUnauthorisedLifetime{5000};
    // How long polkit may take to answer a question an agent may not ask about: less
    // than a client waits for a request's answer, so that the refusal reaches it.
    static constexpr std::chrono::milliseconds kQuietCheckTimeout{1500};

    // `authority` null: the group gate.
    explicit AccessGate(std::unique_ptr<PolkitAuthority> authority);
    ~AccessGate();
    AccessGate(const AccessGate&) = delete;
    AccessGate& operator=(const AccessGate&) = delete;

    bool asks_polkit() const { return authority_ != nullptr; }
    PolkitAuthority* authority() const { return authority_.get(); }

    // A handle has connected on `socket`, its peer `uid` as the kernel recorded it.
    // `interactive`: an agent may ask the user for a password on its behalf. 0 to
    // admit it, or the errno to refuse it with: EMFILE (its uid holds all the
    // unauthorised handles it may), ESRCH (the client has gone already).
    int open(Handle handle, int socket, uid_t uid, bool interactive = false);
    // Whether an agent may ask on the handle's behalf (the client says so when it
    // greets, after open).
    void set_interactive(Handle handle, bool interactive);
    // The handle has gone: a question pending for it is withdrawn.
    void close(Handle handle);

    enum class Decision { Allowed, Refused, Waiting };
    // Whether `handle` may do `action`. Waiting: polkit is being asked (the first time)
    // and `resume` runs on the loop once it has answered; ask again then. A handle the
    // gate does not know is refused.
    Decision ask(Handle handle, Action action, std::function<void()> resume);
    // Why the last question about `action` for the handle was refused, for the log
    // (polkit's refusal, its silence, a bus that has gone); "" when it said no.
    std::string refusal_detail(Handle handle, Action action) const;
    // Allowed at least one action (root is; every handle is behind the group gate).
    bool authorised(Handle handle) const;

    // Handles whose unauthorised time is over, for the server to close. Also tells when
    // to look again (`next`, unchanged when nothing is due).
    std::vector<Handle> expired(Clock::time_point now, Clock::time_point& next) const;

    // The authority's part of the loop (polkit_authority.h); -1, 0, -1 without one.
    int fd() const;
    std::uint64_t openings() const;
    short events() const;
    int timeout_ms() const;
    void process();

  private:
    enum class State { Unknown, Waiting, Allowed, Refused };
    struct Question {
        State state = State::Unknown;
        PolkitAuthority::CheckId check = 0;
        std::string detail;
        std::vector<std::function<void()>> resume;
    };
    struct Peer {
        uid_t uid = 0;
        bool interactive = false;
        bool authorised = false;
        Clock::time_point unauthorised_since;
        PeerProcess process;
        std::map<Action, Question> questions;
    };
    void answered(Handle handle, Action action, const Verdict& verdict);
    bool any_waiting(const Peer& peer) const;

    std::unique_ptr<PolkitAuthority> authority_;
    std::unordered_map<Handle, Peer> peers_;
    std::unordered_map<uid_t, std::size_t> unauthorised_of_uid_;
};

}  // namespace drivers
