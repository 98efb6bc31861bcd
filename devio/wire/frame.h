// The frames of a device handle's connection, shared by the client (devio.h) and the
// server (devio_server.h). Every frame is a fixed 24-byte header, little-endian, then
// `length` payload bytes:
//
//   offset size field
//        0    4 length   payload bytes after the header (at most kMaxPayload)
//        4    2 type     FrameType
//        6    2 zero     must be 0
//        8    8 id       request id chosen by the client (0 for Welcome/Refused/Hello)
//       16    4 arg0     Control: code; replies: error (0 or errno); Cancel: 0;
//                        Welcome, Hello: the sender's kProtocolVersion
//       20    4 arg1     Control: output capacity; Read: capacity; Refused: the server's
//                        kProtocolVersion; Welcome, Hello: the sender's capabilities
//                        (kCapabilities bits; a peer that knows none sends 0 and
//                        ignores the field); else 0
//
// The server serves a handle's frames in order. A write is answered only when it is
// refused, so a client needs no answer to go on writing.
//
// The server speaks first: Welcome when the peer's credentials are accepted, Refused
// (arg0 = EACCES) otherwise. A client that finds another protocol version in the Welcome
// hangs up; otherwise its first frame is Hello with its own version, and a server of
// another version answers it with Refused (arg0 = EPROTONOSUPPORT) and hangs up. Either
// side says both versions. Anything that breaks these rules closes the connection.
//
// Capabilities are what both sides offered in Welcome and Hello; only those are used.
// kCapRing: the client may ask for the handle's shared ring (ring.h) with RingSetup; the
// server answers RingReady carrying the region's memfd and the two doorbells (the
// daemon's, then the client's) as SCM_RIGHTS, or with an error and no descriptors, and
// the handle goes on with frames. A peer without the ring never sees these frames.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "platform/byte_order.h"

namespace devio::frame {

inline constexpr std::size_t kHeaderSize = 24;
// Raised whenever a frame or its meaning changes, so that a tool and a daemon built apart
// never misread each other.
inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::uint32_t kCapRing = 1;
inline constexpr std::uint32_t kCapabilities = kCapRing;
// A flag of the client's Hello beside its capabilities: while the daemon asks polkit
// whether this handle may act, an authentication agent may ask its user for a password.
inline constexpr std::uint32_t kHelloAllowInteraction = 1u << 31;

// What a request may need polkit to allow (org.talverinoksum.*). A reply that refuses a
// request for want of one (error EACCES) names it in arg1; 0 names none.
inline constexpr std::uint32_t kActionAttach = 1;       // org.talverinoksum.attach
inline constexpr std::uint32_t kActionDetachAny = 2;    // org.talverinoksum.detach-any
inline constexpr std::uint32_t kActionManageRules = 3;  // org.talverinoksum.manage-rules
// "org.talverinoksum.attach", ...; nullptr for another value.
inline const char* action_id(std::uint32_t action) {
    switch (action) {
        case kActionAttach:
            return "org.talverinoksum.attach";
        case kActionDetachAny:
            return "org.talverinoksum.detach-any";
        case kActionManageRules:
            return "org.talverinoksum.manage-rules";
        default:
            return nullptr;
    }
}
// What the action allows, for a refusal: "attach devices", ...; nullptr for another value.
inline const char* action_purpose(std::uint32_t action) {
    switch (action) {
        case kActionAttach:
            return "attach devices";
        case kActionDetachAny:
            return "detach devices other users attached";
        case kActionManageRules:
            return "manage the auto-attach rules";
        default:
            return nullptr;
    }
}
// Enough for the largest URB message the older driver's handle carries (16 MiB of data
// with its header and iso descriptors) with room to spare.
inline constexpr std::uint32_t kMaxPayload = 17u * 1024u * 1024u;

enum class FrameType : std::uint16_t {
    // client -> server
    Control = 1,    // payload = input
    Read = 2,       // no payload
    Write = 3,      // payload = message
    Cancel = 4,     // id = the read to cancel
    Hello = 5,      // no payload; arg0 = the client's protocol version
    RingSetup = 6,  // no payload (kCapRing)
    // server -> client
    Welcome = 16,
    Refused = 17,
    ControlReply = 18,  // payload = output (error 0 only)
    ReadReply = 19,     // payload = message (error 0 only)
    WriteReply = 20,    // only for a refused write (error not 0), never for a taken one
    RingReady = 21,     // no payload; the descriptors ride with it (error 0 only)
};

struct Header {
    std::uint32_t length = 0;
    FrameType type = FrameType::Control;
    std::uint64_t id = 0;
    std::uint32_t arg0 = 0;
    std::uint32_t arg1 = 0;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;
static_assert(sizeof(HeaderBytes) == kHeaderSize);
static_assert(kHeaderSize == 4 + 2 + 2 + 8 + 4 + 4, "the layout above");
static_assert(kMaxPayload >= 1000000 + 48, "one URB message of a 1,000,000-byte read");

inline HeaderBytes encode(const Header& h) {
    HeaderBytes b{};
    platform::store_le32(b.data(), h.length);
    platform::store_le16(b.data() + 4, static_cast<std::uint16_t>(h.type));
    platform::store_le16(b.data() + 6, 0);
    platform::store_le64(b.data() + 8, h.id);
    platform::store_le32(b.data() + 16, h.arg0);
    platform::store_le32(b.data() + 20, h.arg1);
    return b;
}

inline bool known_type(std::uint16_t t) {
    return (t >= 1 && t <= 6) || (t >= 16 && t <= 21);
}

// Decodes a header; false for a frame that breaks the rules (unknown type, nonzero
// reserved field, oversized payload).
inline bool decode(const std::uint8_t* b, Header& h) {
    const std::uint16_t type = platform::load_le16(b + 4);
    if (!known_type(type) || platform::load_le16(b + 6) != 0) return false;
    h.length = platform::load_le32(b);
    if (h.length > kMaxPayload) return false;
    h.type = static_cast<FrameType>(type);
    h.id = platform::load_le64(b + 8);
    h.arg0 = platform::load_le32(b + 16);
    h.arg1 = platform::load_le32(b + 20);
    return true;
}

// Bytes received on a connection and not yet taken as frames. Bytes are received
// straight into it and frames are handed out where they lie, so a frame's payload is
// never copied on its way in. It keeps a buffer of its base size between frames and
// grows only for the whole frame at its front; once that frame is taken it goes back to
// the base size. A frame larger than its limit breaks the rules.
class Inbox {
  public:
    // The largest payload taken (at most kMaxPayload) and the base size. Before the
    // first receive.
    void set_limits(std::size_t max_payload, std::size_t base) {
        max_payload_ = std::min<std::size_t>(max_payload, kMaxPayload);
        base_ = std::max<std::size_t>(base, kHeaderSize);
    }

    // The capacity make_room() would leave; 0 when the buffered bytes start a frame that
    // breaks the rules. For a caller that first decides whether the memory may be taken.
    std::size_t room_wanted() const {
        std::size_t frame = 0;
        if (!front_size(frame)) return 0;
        const std::size_t want = std::max(base_, frame);
        return resize_to(want) ? std::max(want, held()) : capacity_;
    }

    // Makes room behind the buffered bytes for the rest of the frame they start (or a
    // base size's worth). False when they start a frame that breaks the rules.
    bool make_room() {
        std::size_t frame = 0;
        if (!front_size(frame)) return false;
        const std::size_t want = std::max(base_, frame);
        if (resize_to(want)) {
            reallocate(std::max(want, held()));
            return true;
        }
        if (capacity_ - begin_ >= want && end_ < capacity_) return true;
        const std::size_t bytes = held();
        if (bytes > 0) std::memmove(data_.get(), data_.get() + begin_, bytes);
        begin_ = 0;
        end_ = bytes;
        return true;
    }

    // Where the next receive puts its bytes (after make_room), and how many it put.
    std::span<std::uint8_t> space() { return {data_.get() + end_, capacity_ - end_}; }
    void received(std::size_t n) { end_ += n; }

    enum class Next { Frame, Partial, Bad };
    // The next whole frame buffered: its header, and its payload where it lies (valid
    // until the next make_room or consume). Take it with consume() once it has been
    // served.
    Next next(Header& h, std::span<std::uint8_t>& payload) const {
        if (held() < kHeaderSize) return Next::Partial;
        if (!decode(data_.get() + begin_, h) || h.length > max_payload_) return Next::Bad;
        if (held() - kHeaderSize < h.length) return Next::Partial;
        payload = {data_.get() + begin_ + kHeaderSize, h.length};
        return Next::Frame;
    }
    // Takes the frame served; a buffer grown for it goes back to the base size.
    void consume(const Header& h) {
        begin_ += kHeaderSize + h.length;
        if (begin_ == end_) begin_ = end_ = 0;
        if (capacity_ <= base_) return;
        std::size_t frame = 0;
        if (!front_size(frame)) return;  // the next make_room() refuses it
        if (resize_to(std::max(base_, frame))) reallocate(std::max({base_, frame, held()}));
    }

    // The length the frame at the front names when it is more than the limit (its other
    // fields unchecked); nullopt otherwise.
    std::optional<std::uint32_t> oversized() const {
        if (held() < kHeaderSize) return std::nullopt;
        const std::uint32_t length = platform::load_le32(data_.get() + begin_);
        if (length <= max_payload_) return std::nullopt;
        return length;
    }

    std::size_t held() const { return end_ - begin_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t base() const { return base_; }
    void clear() { begin_ = end_ = 0; }

  private:
    // The size of the frame at the front, header included (0 while its header is not
    // whole); false when the frame breaks the rules.
    bool front_size(std::size_t& size) const {
        size = 0;
        if (held() < kHeaderSize) return true;
        Header h;
        if (!decode(data_.get() + begin_, h) || h.length > max_payload_) return false;
        size = kHeaderSize + h.length;
        return true;
    }
    // Whether the buffer is to be made anew for a front frame that wants `want` bytes:
    // it is too small, or grown for a frame that has gone and more than twice as large as
    // what is needed now.
    bool resize_to(std::size_t want) const {
        if (capacity_ < want) return true;
        const std::size_t needed = std::max(want, held());
        return capacity_ > base_ && (needed == base_ || needed <= capacity_ / 2);
    }
    void reallocate(std::size_t size) {
        const std::size_t bytes = held();
        auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        if (bytes > 0) std::memcpy(fresh.get(), data_.get() + begin_, bytes);
        data_ = std::move(fresh);
        capacity_ = size;
        begin_ = 0;
        end_ = bytes;
    }

    std::size_t max_payload_ = kMaxPayload;
    std::size_t base_ = 128 * 1024;
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace devio::frame
