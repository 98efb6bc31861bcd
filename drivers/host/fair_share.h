// Slots of one kind that a driver daemon has a fixed number of (import workers, name
// look-ups), shared between the uids of its clients so that no uid takes them from the
// others: a uid holds at most half of them (at least one). Root is held to the total
// only. A uid refused because it holds its half has only itself to wait for; one
// refused because the others hold every slot while its own half is free is to be
// queued (or to wait) until a slot comes back, never turned away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>

namespace drivers {

class FairShare {
  public:
    enum class Take { Taken, UidFull, AllBusy };

    explicit FairShare(std::size_t slots) : slots_(slots) {}
    FairShare(const FairShare&) = delete;
    FairShare& operator=(const FairShare&) = delete;

    std::size_t slots() const { return slots_; }
    // The most one uid other than root may hold.
    std::size_t per_uid() const { return slots_ / 2 > 0 ? slots_ / 2 : 1; }

    Take try_take(uid_t uid);
    // Waits until a slot is taken, the uid is at its half, or `deadline` passes (then
    // AllBusy).
    Take take_until(uid_t uid, std::chrono::steady_clock::time_point deadline);
    void give_back(uid_t uid);
    std::size_t held(uid_t uid) const;
    std::size_t used() const;

  private:
    Take take_locked(uid_t uid);

    const std::size_t slots_;
    mutable std::mutex mutex_;
    std::condition_variable returned_;
    std::map<uid_t, std::size_t> held_;
    std::size_t used_ = 0;
};

}  // namespace drivers
