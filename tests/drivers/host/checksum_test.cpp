// The workloads' checksum: the same stream gives the same value however it is cut, and
// a stream that differs anywhere gives another.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "drivers/host/host_control.h"

namespace {

using drivers::host_control::Checksum;

// Checks that a checksum fed in pieces equals that of the whole stream, and that small changes
// alter it. stream() makes a repeatable pattern and in_pieces() feeds it to a fresh Checksum.
std::vector<std::uint8_t> stream(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    // The shifted term keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is
    // 1.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
    return bytes;
}

std::uint32_t in_pieces(const std::vector<std::uint8_t>& bytes, std::size_t piece) {
    Checksum sum;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        // The last piece may be short: 100003 bytes in pieces of 4096 end with 1699.
        sum.add(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    return sum.value();
}

TEST(Checksum, DoesNotDependOnHowTheStreamIsCut) {
    const auto bytes = stream(100003);
    const std::uint32_t whole = in_pieces(bytes, bytes.size());
    for (std::size_t piece : {1u, 7u, 31u, 32u, 33u, 4096u, 65536u}) {
        EXPECT_EQ(in_pieces(bytes, piece), whole) << "pieces of " << piece;
    }
}

TEST(Checksum, TellsApartStreamsThatDifferAnywhere) {
    const auto bytes = stream(1000);
    const std::uint32_t base = in_pieces(bytes, bytes.size());
    for (std::size_t at : {0u, 1u, 31u, 32u, 500u, 990u, 999u}) {
        auto changed = bytes;
        changed[at] ^= 0x01;
        EXPECT_NE(in_pieces(changed, changed.size()), base) << "byte " << at;
    }
    auto swapped = bytes;
    // The bytes must differ for the swap to change anything; they are 0 and 24.
    std::swap(swapped[0], swapped[8]);  // two lanes' words trade a byte
    EXPECT_NE(in_pieces(swapped, swapped.size()), base);
    EXPECT_NE(in_pieces(std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1), 999), base);
    // Adding a zero must count, or streams differing only in length could match.
    EXPECT_NE(Checksum().value(), in_pieces(std::vector<std::uint8_t>(1, 0), 1))
        << "a zero byte is not nothing";
}

}  // namespace
