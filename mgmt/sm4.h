// The SM4 block cipher (GB/T 32907-2016): 128-bit blocks, 128-bit keys, 32 rounds.
// Works only on caller-provided storage and keeps no state of its own, so any number of
// threads may use it at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr std::size_t SM4_BLOCK_SIZE = 16;
constexpr std::size_t SM4_KEY_SIZE = 16;
constexpr std::size_t SM4_ROUNDS = 32;

// The 32 round keys of one key, in encryption order.
struct Sm4RoundKeys {
    std::array<std::uint32_t, SM4_ROUNDS> rk{};
};

// Key expansion: 16 key bytes (big-endian words) -> 32 round keys.
void sm4_expand_key(const std::uint8_t* key, Sm4RoundKeys& keys);

// One block; `out` may be the same storage as `in`.
void sm4_encrypt_block(const Sm4RoundKeys& keys, const std::uint8_t* in, std::uint8_t* out);
// The inverse: the round keys applied in reverse order.
void sm4_decrypt_block(const Sm4RoundKeys& keys, const std::uint8_t* in, std::uint8_t* out);

// Expands `key` into `keys` and encrypts one block with it in the same pass, each round
// key being used as it is made; the result equals sm4_expand_key then sm4_encrypt_block.
void sm4_expand_key_and_encrypt(const std::uint8_t* key, Sm4RoundKeys& keys, const std::uint8_t* in,
                                std::uint8_t* out);

// Decrypts `count` consecutive blocks independently of each other (several at a time);
// `out` may be the same storage as `in`, but the two must not otherwise overlap.
void sm4_decrypt_blocks(const Sm4RoundKeys& keys, const std::uint8_t* in, std::uint8_t* out,
                        std::size_t count);
