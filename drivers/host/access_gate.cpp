/*
 * Keeps one Peer per connected handle and, within it, one Question per action, and decides from
 * them whether a request may go on. open admits a handle, ask starts or joins a question, answered
 * records the verdict and runs the held requests, and close withdraws what is still pending. A
 * handle not yet authorised is counted in unauthorised_of_uid_ from open until its first yes or
 * its close, whichever comes first. Without an authority, open authorises the handles it is given
 * and ask decides from uid and action alone.
 */
#include "drivers/host/access_gate.h"

#include <cerrno>
#include <utility>

namespace drivers {

AccessGate::AccessGate(std::unique_ptr<PolkitAuthority> authority)
    : authority_(std::move(authority)) {}

// The callback given to check() captures `this`, so questions still waiting are cancelled before
// the peers they would look up are destroyed.
AccessGate::~AccessGate() {
    if (!authority_) return;
    for (auto& [handle, peer] : peers_)
        for (auto& [action, q] : peer.questions)
            if (q.state == State::Waiting) authority_->cancel(q.check);
}

int AccessGate::open(Handle handle, int socket, uid_t uid, bool interactive) {
    Peer peer;
    peer.uid = uid;
    peer.interactive = interactive;
    // Behind the group gate the connection itself was the check; root needs none.
    peer.authorised = !authority_ || uid == 0;
    if (!peer.authorised) {
        // With a limit of 8, a uid holding eight unauthorised handles gets EMFILE for the ninth.
        // Handles already allowed something are no longer in the count.
        auto held = unauthorised_of_uid_.find(uid);
        if (held != unauthorised_of_uid_.end() && held->second >= kMaxUnauthorisedPerUser)
            return EMFILE;
        if (const int e = peer.process.read_peer(socket); e != 0) return e;
        // Both from the kernel's record of the connection; they differ only when the
        // caller's record is not this socket's.
        if (peer.process.uid() != uid) return EPERM;
        // Counted after the last check that can refuse, so a handle turned away leaves nothing to
        // undo.
        ++unauthorised_of_uid_[uid];
        peer.unauthorised_since = Clock::now();
    }
    peers_.insert_or_assign(handle, std::move(peer));
    return 0;
}

void AccessGate::set_interactive(Handle handle, bool interactive) {
    if (auto it = peers_.find(handle); it != peers_.end()) it->second.interactive = interactive;
}

void AccessGate::close(Handle handle) {
    auto it = peers_.find(handle);
    if (it == peers_.end()) return;
    Peer& peer = it->second;
    for (auto& [action, q] : peer.questions)
        if (q.state == State::Waiting && authority_) authority_->cancel(q.check);
    // An authorised handle left the count in answered, or never entered it, so taking it off here
    // as well would free a place that another handle still holds.
    if (!peer.authorised) {
        auto held = unauthorised_of_uid_.find(peer.uid);
        if (held != unauthorised_of_uid_.end() && --held->second == 0)
            unauthorised_of_uid_.erase(held);
    }
    peers_.erase(it);
}

AccessGate::Decision AccessGate::ask(Handle handle, Action action, std::function<void()> resume) {
    auto it = peers_.find(handle);
    // This comes before the root check: an unknown handle, or an action without an id, is refused
    // even for uid 0.
    if (it == peers_.end() || action_id(action) == nullptr) return Decision::Refused;
    Peer& peer = it->second;
    if (peer.uid == 0) return Decision::Allowed;
    // Behind the group gate a member may attach and detach its own; what polkit
    // keeps for administrators stays root's.
    if (!authority_) return action == Action::Attach ? Decision::Allowed : Decision::Refused;
    // The first ask about an action creates its entry in state Unknown. Later asks find the stored
    // answer, so polkit is asked at most once per handle and action.
    Question& q = peer.questions[action];
    switch (q.state) {
        case State::Allowed:
            return Decision::Allowed;
        case State::Refused:
            return Decision::Refused;
        case State::Waiting:
            // Further requests for the same action join the pending question, and each one's
            // resume runs when the single answer comes.
            if (resume) q.resume.push_back(std::move(resume));
            return Decision::Waiting;
        case State::Unknown:
            break;
    }
    q.state = State::Waiting;
    if (resume) q.resume.push_back(std::move(resume));
    const auto timeout =
        peer.interactive
            ? std::chrono::milliseconds(0) /* the authority's own */
            : std::chrono::duration_cast<std::chrono::milliseconds>(kQuietCheckTimeout);
    q.check = authority_->check(
        peer.process, action, peer.interactive,
        [this, handle, action](const Verdict& verdict) { answered(handle, action, verdict); },
        timeout);
    return Decision::Waiting;
}

void AccessGate::answered(Handle handle, Action action, const Verdict& verdict) {
    auto it = peers_.find(handle);
    // The handle may have closed before its answer arrived; the verdict is then dropped.
    if (it == peers_.end()) return;
    Peer& peer = it->second;
    Question& q = peer.questions[action];
    q.state = verdict.allowed() ? State::Allowed : State::Refused;
    q.detail = verdict.detail;
    // The first yes to one action authorises the handle for good and frees its place in the uid's
    // count. Other actions still need their own answer.
    if (verdict.allowed() && !peer.authorised) {
        peer.authorised = true;
        auto held = unauthorised_of_uid_.find(peer.uid);
        if (held != unauthorised_of_uid_.end() && --held->second == 0)
            unauthorised_of_uid_.erase(held);
    } else if (!peer.authorised) {
        // Its time as an unauthorised handle starts again from the answer.
        peer.unauthorised_since = Clock::now();
    }
    // The callbacks are moved to a local first, because one that closes this handle destroys `q`
    // and the vector inside it while the loop is running.
    auto resume = std::move(q.resume);
    q.resume.clear();
    // A callback may close handles (this one included): nothing of `peer` after this.
    for (auto& fn : resume) fn();
}

std::string AccessGate::refusal_detail(Handle handle, Action action) const {
    auto it = peers_.find(handle);
    if (it == peers_.end()) return "the handle has gone";
    auto q = it->second.questions.find(action);
    return q != it->second.questions.end() ? q->second.detail : "";
}

bool AccessGate::authorised(Handle handle) const {
    auto it = peers_.find(handle);
    return it != peers_.end() && it->second.authorised;
}

bool AccessGate::any_waiting(const Peer& peer) const {
    for (const auto& [action, q] : peer.questions)
        if (q.state == State::Waiting) return true;
    return false;
}

std::vector<AccessGate::Handle> AccessGate::expired(Clock::time_point now,
                                                    Clock::time_point& next) const {
    std::vector<Handle> due;
    for (const auto& [handle, peer] : peers_) {
        // A question pending ends by its own time-out; the handle's time runs after.
        if (peer.authorised || any_waiting(peer)) continue;
        // `next` is only ever lowered, so the caller can pass in a wake-up time of its own. A
        // handle unauthorised since 0 ms is due at 5000 ms; looked at when `now` is 4000, it
        // brings a later `next` down to 5000.
        const auto end = peer.unauthorised_since + kUnauthorisedLifetime;
        if (end <= now)
            due.push_back(handle);
        else if (end < next)
            next = end;
    }
    return due;
}

// Without an authority the results suit poll directly: it skips descriptor -1 and takes a time-out
// of -1 as no limit.
int AccessGate::fd() const {
    return authority_ ? authority_->fd() : -1;
}

std::uint64_t AccessGate::openings() const {
    return authority_ ? authority_->openings() : 0;
}

short AccessGate::events() const {
    return authority_ ? authority_->events() : 0;
}

int AccessGate::timeout_ms() const {
    return authority_ ? authority_->timeout_ms() : -1;
}

void AccessGate::process() {
    if (authority_) authority_->process();
}

}  // namespace drivers
