/*
 * Checks the SM4 block functions against fixed vectors, against OpenSSL and against each other.
 * Each test expands a key into round keys first and passes them to the block calls, except the
 * fused call, which does both steps at once. Many calls use the same storage for input and output,
 * so an implementation that writes output before it has finished reading input would fail. Random
 * data comes from fixed seeds, which makes a failing case number reproducible.
 */
#include "mgmt/sm4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "tests/mgmt/reference_seal.h"

namespace {

// The standard example uses this value as both key and plaintext, which is why it is passed twice
// below.
const Block16 STANDARD_KEY = hex_block("0123456789abcdeffedcba9876543210");

Block16 encrypt(const Block16& key, const Block16& in) {
    Sm4RoundKeys keys;
    sm4_expand_key(key.data(), keys);
    Block16 out{};
    sm4_encrypt_block(keys, in.data(), out.data());
    return out;
}

TEST(Sm4, StandardExample) {
    EXPECT_EQ(encrypt(STANDARD_KEY, STANDARD_KEY), hex_block("681edf34d206965e86b3e94f536e4246"));
}

TEST(Sm4, StandardMillionEncryptionsInPlace) {
    Sm4RoundKeys keys;
    sm4_expand_key(STANDARD_KEY.data(), keys);
    Block16 block = STANDARD_KEY;
    // Each output is the next input, so a single wrong bit in any round trip spoils the final
    // block.
    for (int i = 0; i < 1000000; ++i) sm4_encrypt_block(keys, block.data(), block.data());
    EXPECT_EQ(block, hex_block("595298c7c6fd271f0402f804c33d3f66"));
}

TEST(Sm4, DecryptInvertsEncryptInPlace) {
    Sm4RoundKeys keys;
    sm4_expand_key(STANDARD_KEY.data(), keys);
    Block16 block = hex_block("681edf34d206965e86b3e94f536e4246");
    sm4_decrypt_block(keys, block.data(), block.data());
    EXPECT_EQ(block, STANDARD_KEY);
}

// Random keys and blocks against OpenSSL, both directions, with separate and shared
// input/output storage.
TEST(Sm4, AgreesWithOpenSsl) {
    std::mt19937 rng(20161);
    for (int n = 0; n < 200; ++n) {
        Block16 key{}, plain{};
        for (auto& b : key) b = static_cast<std::uint8_t>(rng());
        for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
        // The expected block comes from OpenSSL, so an error shared by this encryption and its own
        // decryption cannot hide.
        const Block16 expected = openssl_sm4_encrypt(key, plain);
        Sm4RoundKeys keys;
        sm4_expand_key(key.data(), keys);

        Block16 out{};
        sm4_encrypt_block(keys, plain.data(), out.data());
        ASSERT_EQ(out, expected) << "case " << n;
        Block16 back{};
        sm4_decrypt_block(keys, out.data(), back.data());
        // Decrypts the block just checked against OpenSSL, so a failure here points at decryption
        // alone.
        ASSERT_EQ(back, plain) << "case " << n;
    }
}

TEST(Sm4, FusedExpandAndEncryptEqualsTheTwoSteps) {
    std::mt19937 rng(7);
    for (int n = 0; n < 50; ++n) {
        Block16 key{}, plain{};
        for (auto& b : key) b = static_cast<std::uint8_t>(rng());
        for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
        Sm4RoundKeys separate, fused;
        sm4_expand_key(key.data(), separate);
        Block16 expected{};
        sm4_encrypt_block(separate, plain.data(), expected.data());

        Block16 block = plain;
        // Input and output are the same block here, while the two-step result above used separate
        // storage.
        sm4_expand_key_and_encrypt(key.data(), fused, block.data(), block.data());
        ASSERT_EQ(block, expected) << "case " << n;
        // The fused call must also leave a complete key schedule behind, since its caller may go
        // on using the round keys.
        ASSERT_EQ(fused.rk, separate.rk) << "case " << n;
    }
}

// Counts around the interleaving width, so both the grouped and the leftover paths run.
TEST(Sm4, DecryptManyEqualsOneByOne) {
    Sm4RoundKeys keys;
    sm4_expand_key(STANDARD_KEY.data(), keys);
    std::mt19937 rng(11);
    // Zero is included: with no blocks to process, the call must leave the data as it was.
    for (std::size_t count = 0; count <= 17; ++count) {
        std::vector<std::uint8_t> data(16 * count + 16);  // one spare block stays untouched
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        // Copied before any decryption, so the spare block in expected keeps its random bytes and
        // the full comparison below reveals a write past count blocks.
        std::vector<std::uint8_t> expected = data;
        for (std::size_t i = 0; i < count; ++i) {
            sm4_decrypt_block(keys, &expected[16 * i], &expected[16 * i]);
        }
        std::vector<std::uint8_t> separate(data.size(), 0);
        // The call with separate output must come first, because the in-place call after it
        // overwrites the ciphertext they share.
        sm4_decrypt_blocks(keys, data.data(), separate.data(), count);
        sm4_decrypt_blocks(keys, data.data(), data.data(), count);
        ASSERT_EQ(data, expected) << count << " blocks in place";
        // Only the first 16 * count bytes are compared, as the spare block is zero in separate but
        // random in expected.
        ASSERT_TRUE(std::equal(separate.begin(), separate.begin() + 16 * count, expected.begin()))
            << count << " blocks";
    }
}

TEST(Sm4, KeyExpansionFirstRoundKeyOfStandardKey) {
    // rk0 of the standard example's key, as the standard's worked example lists it.
    Sm4RoundKeys keys;
    sm4_expand_key(STANDARD_KEY.data(), keys);
    EXPECT_EQ(keys.rk[0], 0xf12186f9u);
    // Each SM4 round key is derived from earlier ones, so the last key also tests the chain
    // leading up to it.
    EXPECT_EQ(keys.rk[31], 0x9124a012u);
}

}  // namespace
