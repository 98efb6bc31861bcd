/*
 * Keeps a count of slots per uid and one of all slots under a single mutex. Both ways of taking go
 * through the same locked check, which raises the two counts together, and a returned slot wakes
 * the waiters to run that check again.
 */
#include "drivers/host/fair_share.h"

namespace drivers {

FairShare::Take FairShare::take_locked(uid_t uid) {
    const auto it = held_.find(uid);
    const std::size_t mine = it == held_.end() ? 0 : it->second;
    if (uid != 0 && mine >= per_uid()) return Take::UidFull;
    if (used_ >= slots_) return Take::AllBusy;
    ++held_[uid];
    ++used_;
    return Take::Taken;
}

FairShare::Take FairShare::try_take(uid_t uid) {
    std::lock_guard<std::mutex> guard(mutex_);
    return take_locked(uid);
}

FairShare::Take FairShare::take_until(uid_t uid, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
        const Take take = take_locked(uid);
        if (take != Take::AllBusy) return take;
        if (returned_.wait_until(guard, deadline) == std::cv_status::timeout) {
            return take_locked(uid);
        }
    }
}

void FairShare::give_back(uid_t uid) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = held_.find(uid);
        // A return without a matching take changes nothing, so used_ cannot wrap below zero.
        if (it == held_.end() || it->second == 0) return;
        if (--it->second == 0) held_.erase(it);
        --used_;
    }
    // Wakes all waiters: a single one might find itself at UidFull and leave the slot unused.
    returned_.notify_all();
}

std::size_t FairShare::held(uid_t uid) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = held_.find(uid);
    return it == held_.end() ? 0 : it->second;
}

std::size_t FairShare::used() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return used_;
}

}  // namespace drivers
