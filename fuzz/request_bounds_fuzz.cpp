// A driver daemon's bounds on what a client sends, from arbitrary limits, table rows and
// byte streams: the check of a control request against its row, and the input buffer
// that frames arrive in.
//
// Input: max_frame (le32), inbox base (le16), one row's in_min, in_max, out_min, out_max
// (le32 each), then records of 9 bytes: a kind byte and two le32 values. An even kind
// checks a request (input size, offered output); an odd kind appends a frame (its type
// from the kind, its length from the first value, some over the limit) to a stream that
// is then received in pieces the size of the second value of the first frame record.
//
// Checks: an accepted request lies within its row and gets min(offered, out_max); a
// refused one breaks the row; a row found sound can be served under the limits; the
// buffer never holds more than the largest frame (or its base) needs, agrees with what
// it said it would take, never hands out a frame over the limit, and is back at its base
// size whenever it is empty after a frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "devio/server/limits.h"
#include "devio/wire/frame.h"
#include "platform/byte_order.h"

namespace {

namespace frame = devio::frame;

void check_request(const devio::RequestBounds& row, std::uint32_t in, std::uint32_t offered) {
    const std::optional<std::size_t> out = devio::bound_request(row, in, offered);
    const bool fits = in >= row.in_min && in <= row.in_max && offered >= row.out_min;
    if (out.has_value() != fits) std::abort();
    if (out && *out != std::min<std::size_t>(offered, row.out_max)) std::abort();
}

void check_row(const devio::RequestBounds& row, const devio::ServerLimits& limits) {
    if (!devio::unsound_bounds(row, limits).empty()) return;
    if (row.in_min > row.in_max || row.out_min > row.out_max) std::abort();
    if (row.in_max > devio::max_frame(limits) || row.out_max > frame::kMaxPayload) std::abort();
}

void check_inbox(const std::vector<std::uint8_t>& stream, std::size_t piece, std::size_t limit,
                 std::size_t base) {
    frame::Inbox in;
    in.set_limits(limit, base);
    const std::size_t kept = std::max(base, frame::kHeaderSize);
    const std::size_t largest =
        std::max(kept, frame::kHeaderSize + std::min<std::size_t>(limit, frame::kMaxPayload));
    std::size_t at = 0;
    for (;;) {
        frame::Header h;
        std::span<std::uint8_t> payload;
        const frame::Inbox::Next next = in.next(h, payload);
        if (in.capacity() > largest) std::abort();
        if (next == frame::Inbox::Next::Frame) {
            if (h.length > limit || payload.size() != h.length) std::abort();
            in.consume(h);
            if (in.held() == 0 && in.capacity() != kept) std::abort();
            continue;
        }
        const std::size_t wanted = in.room_wanted();
        if (next == frame::Inbox::Next::Bad) {
            // Refused alike by every call; oversized only when it is.
            if (wanted != 0 || in.make_room()) std::abort();
            if (const auto length = in.oversized(); length && *length <= limit) std::abort();
            return;
        }
        if (at == stream.size()) return;
        if (wanted == 0) {
            if (in.make_room()) std::abort();
            return;
        }
        if (!in.make_room() || in.capacity() != wanted) std::abort();
        const auto space = in.space();
        if (space.empty()) std::abort();
        const std::size_t n = std::min({space.size(), piece, stream.size() - at});
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
        in.received(n);
        at += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kHead = 4 + 2 + 16;
    constexpr std::size_t kRecord = 9;
    if (size < kHead) return 0;
    devio::ServerLimits limits;
    limits.max_frame = platform::load_le32(data) % (1u << 18) + 1;
    const std::size_t base = platform::load_le16(data + 4);
    const devio::RequestBounds row{platform::load_le32(data + 6), platform::load_le32(data + 10),
                                   platform::load_le32(data + 14), platform::load_le32(data + 18)};
    check_row(row, limits);
    if (devio::inbox_base(limits) < devio::kMinInboxBase ||
        devio::inbox_base(limits) > devio::kMaxInboxBase ||
        devio::uid_budget(limits) < devio::kMinUidBudget) {
        std::abort();
    }

    std::vector<std::uint8_t> stream;
    std::size_t piece = 0;
    for (std::size_t at = kHead; at + kRecord <= size; at += kRecord) {
        const std::uint8_t kind = data[at];
        const std::uint32_t a = platform::load_le32(data + at + 1);
        const std::uint32_t b = platform::load_le32(data + at + 5);
        if ((kind & 1) == 0) {
            check_request(row, a, b);
            continue;
        }
        if (piece == 0) piece = b % 8192 + 1;
        const std::uint32_t length = a % static_cast<std::uint32_t>(limits.max_frame + 64);
        const auto type = static_cast<frame::FrameType>(kind >> 3);
        const auto head = frame::encode({length, type, 1, 0, 0});
        if (stream.size() + head.size() + length > (2u << 20)) break;
        stream.insert(stream.end(), head.begin(), head.end());
        stream.resize(stream.size() + length, kind);
    }
    if (!stream.empty()) check_inbox(stream, piece, limits.max_frame, base);
    return 0;
}
