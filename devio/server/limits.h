// What one peer may make a driver daemon hold, and the accounting that holds every uid
// to it. Some limits are the same for every daemon (handles per uid, pending reads per
// handle, the time an unfinished frame may take); the others each daemon declares for
// what its own requests need (ServerConfig::limits): the largest frame a client may send,
// and the bytes the handles of one uid may make it hold at once.
//
// Each control code's row in the daemon's table bounds its request (RequestBounds): the
// input sizes it takes, the least output a client must offer and the most the handler
// ever answers. A larger offer is cut to that most, so that the size a client names never
// decides what the daemon allocates.
//
// A limit that is hit refuses or closes only the offender's handle, and the daemon's log
// says which uid met which limit (at most one line per uid and limit every few seconds,
// with a count of the ones left out). Root is held to no budget: its requests are always
// served.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "devio/wire/frame.h"

namespace devio {

// ---- the same for every daemon ----------------------------------------------------------
inline constexpr std::size_t kMaxHandlesPerUser = 64;
inline constexpr std::size_t kMaxPendingReads = 1024;
inline constexpr int kFrameTimeoutMs = 2000;
// Shared rings (a region of about 8 MiB each) a uid may hold at once; more are refused
// and those handles go on with frames.
inline constexpr std::size_t kMaxRingsPerUser = 16;
// What the answers queued for one client keep between them once sent; a queue that grew
// past it gives the rest back, and what it holds beyond it counts against the budget.
inline constexpr std::size_t kKeepOutCapacity = 64 * 1024;
// The input buffer a connection keeps between frames: never more than this, and never
// less than kMinInboxBase (many small frames per receive).
inline constexpr std::size_t kMaxInboxBase = 128 * 1024;
inline constexpr std::size_t kMinInboxBase = 4096;

// ---- declared by each daemon ------------------------------------------------------------
struct ServerLimits {
    // The largest payload a client's frame may carry (at most frame::kMaxPayload): a
    // header that names more closes its handle.
    std::size_t max_frame = frame::kMaxPayload;
    // The bytes the handles of one uid may make the daemon hold at once beyond their base
    // buffers: unfinished frames, frames waiting their turn, answers the client has not
    // taken. 0: kBudgetFrames of the largest frame, at least kMinUidBudget.
    std::size_t uid_budget = 0;
};
inline constexpr std::size_t kBudgetFrames = 3;
inline constexpr std::size_t kMinUidBudget = 8 * 1024 * 1024;

// The budget `limits` give each uid but root.
std::size_t uid_budget(const ServerLimits& limits);
// The input buffer each connection keeps between frames under `limits`.
std::size_t inbox_base(const ServerLimits& limits);
// The largest frame payload `limits` let a client send.
std::size_t max_frame(const ServerLimits& limits);

// ---- the request table's bounds ---------------------------------------------------------
struct RequestBounds {
    std::size_t in_min = 0;  // input size range, inclusive
    std::size_t in_max = 0;
    std::size_t out_min = 0;  // the output a client must offer at least
    std::size_t out_max = 0;  // the largest answer the handler gives
};

// The output size a request gets: what its client offered, cut to out_max; nullopt for a
// request its row refuses (input outside [in_min, in_max], an offer under out_min).
std::optional<std::size_t> bound_request(const RequestBounds& b, std::size_t in_size,
                                         std::size_t offered);

// Why a row cannot be served under `limits` (ranges upside down, an input or answer
// larger than a frame may carry), as a sentence; empty for a sound row.
std::string unsound_bounds(const RequestBounds& b, const ServerLimits& limits);

// ---- accounting -------------------------------------------------------------------------
// The bytes each uid's handles hold, against one budget for every uid but root.
class UidBudget {
  public:
    explicit UidBudget(std::size_t per_uid = kMinUidBudget) : per_uid_(per_uid) {}

    std::size_t per_uid() const { return per_uid_; }
    // Whether `uid` may hold `more` bytes beyond what it holds now (root always may).
    bool allows(unsigned uid, std::size_t more) const;
    // What `uid` holds changes from `before` to `after` bytes.
    void move(unsigned uid, std::size_t before, std::size_t after);
    std::size_t held(unsigned uid) const;

  private:
    std::size_t per_uid_;
    std::unordered_map<unsigned, std::size_t> held_;
};

// The limits a peer can meet, for the log.
enum class Limit { Handles, FrameSize, Budget, PendingReads, FrameTime };
const char* limit_name(Limit limit);

// Keeps a flood of refusals from flooding the log: one line per uid and limit every
// kLimitLogGapMs, saying how many were left out since the last.
inline constexpr int kLimitLogGapMs = 5000;
class LimitLog {
  public:
    using Clock = std::chrono::steady_clock;
    // Whether a line about `uid` meeting `limit` is due at `now`; `left_out` gets the
    // number of hits not logged since the last line.
    bool due(unsigned uid, Limit limit, Clock::time_point now, std::size_t& left_out);

  private:
    struct Last {
        Clock::time_point at{};
        std::size_t left_out = 0;
    };
    std::unordered_map<std::uint64_t, Last> last_;
};

}  // namespace devio
