// The frames of a device handle's connection, shared by the client (devio.h) and the
// server (devio_server.h). Every frame is a fixed 24-byte header, little-endian, then
// `length` payload bytes:
//
//   offset size field
//        0    4 length   payload bytes after the header (at most kMaxPayload)
//        4    2 type     FrameType
//        6    2 zero     must be 0
//        8    8 id       request id chosen by the client (0 for Welcome/Refused)
//       16    4 arg0     Control: code; replies: error (0 or errno); Cancel: 0
//       20    4 arg1     Control: output capacity; Read: capacity; WriteReply: bytes
//
// The server speaks first: Welcome when the peer's credentials are accepted, Refused
// (arg0 = EACCES) otherwise. Anything that breaks these rules closes the connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/byte_order.h"

namespace platform::devio::frame {

inline constexpr std::size_t kHeaderSize = 24;
// Enough for a 1,000,000-byte URB message with room to spare.
inline constexpr std::uint32_t kMaxPayload = 2u * 1024u * 1024u;

enum class FrameType : std::uint16_t {
    // client -> server
    Control = 1,  // payload = input
    Read = 2,     // no payload
    Write = 3,    // payload = message
    Cancel = 4,   // id = the read to cancel
    // server -> client
    Welcome = 16,
    Refused = 17,
    ControlReply = 18,  // payload = output (error 0 only)
    ReadReply = 19,     // payload = message (error 0 only)
    WriteReply = 20,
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
    store_le32(b.data(), h.length);
    store_le16(b.data() + 4, static_cast<std::uint16_t>(h.type));
    store_le16(b.data() + 6, 0);
    store_le64(b.data() + 8, h.id);
    store_le32(b.data() + 16, h.arg0);
    store_le32(b.data() + 20, h.arg1);
    return b;
}

inline bool known_type(std::uint16_t t) {
    return (t >= 1 && t <= 4) || (t >= 16 && t <= 20);
}

// Decodes a header; false for a frame that breaks the rules (unknown type, nonzero
// reserved field, oversized payload).
inline bool decode(const std::uint8_t* b, Header& h) {
    const std::uint16_t type = load_le16(b + 4);
    if (!known_type(type) || load_le16(b + 6) != 0) return false;
    h.length = load_le32(b);
    if (h.length > kMaxPayload) return false;
    h.type = static_cast<FrameType>(type);
    h.id = load_le64(b + 8);
    h.arg0 = load_le32(b + 16);
    h.arg1 = load_le32(b + 20);
    return true;
}

}  // namespace platform::devio::frame
