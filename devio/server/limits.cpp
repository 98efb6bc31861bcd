// The limits each daemon declares, the request table's bounds and the accounting of
// each uid's bytes.
#include "devio/server/limits.h"

#include <algorithm>

namespace devio {

// Turns a daemon's declared limits into the numbers the server works with, and keeps two tables by
// uid: the bytes held, and when a limit was last logged. The declared frame size is capped here at
// frame::kMaxPayload, and the default budget, the inbox size and the row checks all start from
// that capped value. Neither UidBudget nor LimitLog takes a lock, so their callers must keep to
// one thread or serialise.
std::size_t max_frame(const ServerLimits& limits) {
    return std::min<std::size_t>(limits.max_frame, frame::kMaxPayload);
}

std::size_t uid_budget(const ServerLimits& limits) {
    if (limits.uid_budget != 0) return limits.uid_budget;
    // With max_frame at 1 MiB, three frames and their headers come to little over 3 MiB, so the 8
    // MiB floor wins. A budget the daemon names itself is used as it stands, even below that
    // floor.
    return std::max(kMinUidBudget, kBudgetFrames * (frame::kHeaderSize + max_frame(limits)));
}

std::size_t inbox_base(const ServerLimits& limits) {
    return std::clamp(frame::kHeaderSize + max_frame(limits), kMinInboxBase, kMaxInboxBase);
}

std::optional<std::size_t> bound_request(const RequestBounds& b, std::size_t in_size,
                                         std::size_t offered) {
    // With out_min 16 and out_max 256, an offer of 8 is refused, 100 stays 100 and 1 MiB becomes
    // 256.
    if (in_size < b.in_min || in_size > b.in_max || offered < b.out_min) return std::nullopt;
    return std::min(offered, b.out_max);
}

std::string unsound_bounds(const RequestBounds& b, const ServerLimits& limits) {
    if (b.in_min > b.in_max) return "its smallest input is larger than its largest";
    if (b.out_min > b.out_max) return "the output it asks for is larger than its largest answer";
    if (b.in_max > max_frame(limits)) {
        return "its largest input (" + std::to_string(b.in_max) +
               " bytes) is more than a frame may carry (" + std::to_string(max_frame(limits)) + ")";
    }
    // Answers are held to the protocol's maximum, not to max_frame(limits), which restricts only
    // what clients send.
    if (b.out_max > frame::kMaxPayload) return "its largest answer is more than a frame carries";
    return {};
}

bool UidBudget::allows(unsigned uid, std::size_t more) const {
    if (uid == 0) return true;
    const std::size_t now = held(uid);
    // Written as a subtraction because now + more could wrap; the first test keeps per_uid_ - more
    // from going below zero. With a budget of 100 and 70 held, 30 more passes and 31 does not.
    return more <= per_uid_ && now <= per_uid_ - more;
}

void UidBudget::move(unsigned uid, std::size_t before, std::size_t after) {
    if (before == after) return;
    std::size_t& held = held_[uid];
    // The min stops the unsigned count from wrapping when `before` exceeds what is recorded: 10
    // held, moving from 15 to 4, leaves 4.
    held = held - std::min(held, before) + after;
    if (held == 0) held_.erase(uid);
}

std::size_t UidBudget::held(unsigned uid) const {
    const auto it = held_.find(uid);
    return it == held_.end() ? 0 : it->second;
}

const char* limit_name(Limit limit) {
    switch (limit) {
        case Limit::Handles:
            return "handles per user";
        case Limit::FrameSize:
            return "frame size";
        case Limit::Budget:
            return "memory budget per user";
        case Limit::PendingReads:
            return "pending reads per handle";
        case Limit::FrameTime:
            return "time for a frame";
    }
    return "limit";
}

bool LimitLog::due(unsigned uid, Limit limit, Clock::time_point now, std::size_t& left_out) {
    // The limit fills the low 8 bits and the uid the bits above: uid 1000 with Limit::Budget (2)
    // gives 256002. Limit values must stay below 256.
    const std::uint64_t key = (std::uint64_t{uid} << 8) | static_cast<std::uint64_t>(limit);
    const auto gap = std::chrono::milliseconds(kLimitLogGapMs);
    const auto [it, first] = last_.try_emplace(key);
    Last& last = it->second;
    if (!first && now - last.at < gap) {
        ++last.left_out;
        return false;
    }
    left_out = last.left_out;
    last = Last{now, 0};
    // Lines of long ago say nothing any more: forget them now and then, so that the
    // table stays as small as the uids that met a limit lately.
    if (last_.size() > 1024) {
        std::erase_if(last_, [&](const auto& entry) { return now - entry.second.at >= gap; });
    }
    return true;
}

}  // namespace devio
