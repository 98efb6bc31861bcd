// URB requests and replies in their wire form (big-endian), and reading the driver's
// host-order replies, for the forwarding tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/byte_order.h"

namespace forward_test {

inline constexpr std::uint32_t kOut = 0;
inline constexpr std::uint32_t kIn = 1;

inline void put_be32(std::vector<std::uint8_t>& m, std::size_t at, std::uint32_t v) {
    platform::store_be32(m.data() + at, v);
}
inline std::uint32_t be32_at(const std::vector<std::uint8_t>& m, std::size_t at) {
    return platform::load_be32(m.data() + at);
}
inline std::uint32_t le32_at(const std::vector<std::uint8_t>& m, std::size_t at) {
    return platform::load_le32(m.data() + at);
}

// A submit request as the driver hands it out: header, `data` bytes (a counting
// pattern), then `iso` descriptors.
inline std::vector<std::uint8_t> urb_request(std::uint32_t seqnum, std::uint32_t direction,
                                             std::uint32_t transfer_length, std::uint32_t packets,
                                             std::size_t data, std::size_t iso) {
    std::vector<std::uint8_t> m(48 + data + 16 * iso);
    put_be32(m, 0, 1);
    put_be32(m, 4, seqnum);
    put_be32(m, 8, 0x00010002);
    put_be32(m, 12, direction);
    put_be32(m, 16, 1);
    put_be32(m, 24, transfer_length);
    put_be32(m, 32, packets);
    for (std::size_t i = 0; i < data; ++i) m[48 + i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 0; i < iso; ++i) {
        put_be32(m, 48 + data + 16 * i, static_cast<std::uint32_t>(i * 8));
        put_be32(m, 48 + data + 16 * i + 4, 8);
    }
    return m;
}

// A reply as a box sends it: header, `data` bytes (a counting pattern), `iso`
// descriptors whose words are (i, 8, 8 - i % 3, 0).
inline std::vector<std::uint8_t> urb_reply(std::uint32_t command, std::uint32_t seqnum,
                                           std::uint32_t actual_length, std::uint32_t packets,
                                           std::size_t data, std::size_t iso) {
    std::vector<std::uint8_t> m(48 + data + 16 * iso);
    put_be32(m, 0, command);
    put_be32(m, 4, seqnum);
    put_be32(m, 12, 0);
    put_be32(m, 24, actual_length);
    put_be32(m, 32, packets);
    for (std::size_t i = 0; i < data; ++i) m[48 + i] = static_cast<std::uint8_t>(i * 3 + 1);
    for (std::size_t i = 0; i < iso; ++i) {
        std::size_t at = 48 + data + 16 * i;
        put_be32(m, at, static_cast<std::uint32_t>(i));
        put_be32(m, at + 4, 8);
        put_be32(m, at + 8, static_cast<std::uint32_t>(8 - i % 3));
    }
    return m;
}

}  // namespace forward_test
