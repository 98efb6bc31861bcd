#include "mgmt/sm4.h"

#include "platform/byte_order.h"

namespace {

constexpr std::uint8_t SBOX[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

constexpr bool is_permutation(const std::uint8_t (&box)[256]) {
    bool seen[256] = {};
    for (std::uint8_t v : box) {
        if (seen[v]) return false;
        seen[v] = true;
    }
    return true;
}
static_assert(is_permutation(SBOX), "S-box must be a permutation of 0..255");

constexpr std::uint32_t FK[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

constexpr std::uint32_t rotl(std::uint32_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}

// CK[i] byte j = (4i + j) * 7 mod 256, most significant byte first.
constexpr std::array<std::uint32_t, SM4_ROUNDS> make_ck() {
    std::array<std::uint32_t, SM4_ROUNDS> ck{};
    for (unsigned i = 0; i < SM4_ROUNDS; ++i) {
        std::uint32_t word = 0;
        for (unsigned j = 0; j < 4; ++j) word = (word << 8) | (((4 * i + j) * 7) & 0xFF);
        ck[i] = word;
    }
    return ck;
}
constexpr auto CK = make_ck();

constexpr std::uint32_t tau(std::uint32_t a) {
    return (std::uint32_t{SBOX[a >> 24]} << 24) | (std::uint32_t{SBOX[(a >> 16) & 0xFF]} << 16) |
           (std::uint32_t{SBOX[(a >> 8) & 0xFF]} << 8) | std::uint32_t{SBOX[a & 0xFF]};
}

// Linear transform of the rounds (L) and of the key expansion (L').
constexpr std::uint32_t linear(std::uint32_t b) {
    return b ^ rotl(b, 2) ^ rotl(b, 10) ^ rotl(b, 18) ^ rotl(b, 24);
}
constexpr std::uint32_t linear_key(std::uint32_t b) {
    return b ^ rotl(b, 13) ^ rotl(b, 23);
}

// T(a) = L(tau(a)) through one table per byte position: since L is linear,
// L(tau(a)) = L(S[a0]<<24) ^ L(S[a1]<<16) ^ L(S[a2]<<8) ^ L(S[a3]).
struct RoundTables {
    std::uint32_t t[4][256];
};
constexpr RoundTables make_round_tables() {
    RoundTables tables{};
    for (unsigned b = 0; b < 256; ++b) {
        for (unsigned pos = 0; pos < 4; ++pos) {
            tables.t[pos][b] = linear(std::uint32_t{SBOX[b]} << (24 - 8 * pos));
        }
    }
    return tables;
}
constexpr RoundTables TABLES = make_round_tables();
static_assert(TABLES.t[0][0] == linear(0xd6000000u));

using platform::load_be32;
using platform::store_be32;

// The first and last four rounds see the data closest to what an observer knows, so
// they avoid the combined tables and take the S-box alone; the rounds in between use
// the combined tables for speed.
constexpr unsigned PLAIN_EDGE_ROUNDS = 4;

struct PlainRound {
    static std::uint32_t t(std::uint32_t a) { return linear(tau(a)); }
};
struct TableRound {
    static std::uint32_t t(std::uint32_t a) {
        return TABLES.t[0][a >> 24] ^ TABLES.t[1][(a >> 16) & 0xFF] ^ TABLES.t[2][(a >> 8) & 0xFF] ^
               TABLES.t[3][a & 0xFF];
    }
};

// Blocks held as four words each; Lanes blocks go through the rounds side by side so
// that independent blocks fill each other's wait on the table look-ups.
template <unsigned Lanes>
struct State {
    std::uint32_t x[Lanes][4];

    void load(const std::uint8_t* in) {
        for (unsigned l = 0; l < Lanes; ++l) {
            for (unsigned w = 0; w < 4; ++w) x[l][w] = load_be32(in + 16 * l + 4 * w);
        }
    }
    // The result is the words in reverse order.
    void store(std::uint8_t* out) const {
        for (unsigned l = 0; l < Lanes; ++l) {
            for (unsigned w = 0; w < 4; ++w) store_be32(out + 16 * l + 4 * w, x[l][3 - w]);
        }
    }
    // Round r + k of four: the word k takes in the other three. The newest word comes
    // last in the sum, so only one XOR waits for it.
    template <typename Round, unsigned K>
    void round(std::uint32_t rk) {
        for (unsigned l = 0; l < Lanes; ++l) {
            x[l][K] ^= Round::t((x[l][(K + 1) & 3] ^ x[l][(K + 2) & 3] ^ rk) ^ x[l][(K + 3) & 3]);
        }
    }
    template <typename Round>
    void four_rounds(const std::uint32_t* rk) {
        round<Round, 0>(rk[0]);
        round<Round, 1>(rk[1]);
        round<Round, 2>(rk[2]);
        round<Round, 3>(rk[3]);
    }
};

// The round keys in the order a direction applies them.
template <bool Decrypt>
std::array<std::uint32_t, SM4_ROUNDS> ordered_keys(const Sm4RoundKeys& keys) {
    if constexpr (!Decrypt) {
        return keys.rk;
    } else {
        std::array<std::uint32_t, SM4_ROUNDS> reversed;
        for (unsigned i = 0; i < SM4_ROUNDS; ++i) reversed[i] = keys.rk[SM4_ROUNDS - 1 - i];
        return reversed;
    }
}

template <unsigned Lanes>
void crypt_lanes(const std::uint32_t* rk, const std::uint8_t* in, std::uint8_t* out) {
    State<Lanes> s;
    s.load(in);
    s.template four_rounds<PlainRound>(rk);
    for (unsigned r = PLAIN_EDGE_ROUNDS; r < SM4_ROUNDS - PLAIN_EDGE_ROUNDS; r += 4) {
        s.template four_rounds<TableRound>(rk + r);
    }
    s.template four_rounds<PlainRound>(rk + SM4_ROUNDS - PLAIN_EDGE_ROUNDS);
    s.store(out);
}

// One step of the key expansion: K[i+4] = K[i] ^ T'(K[i+1] ^ K[i+2] ^ K[i+3] ^ CK[i]).
inline std::uint32_t next_round_key(std::uint32_t k0, std::uint32_t k1, std::uint32_t k2,
                                    std::uint32_t k3, unsigned i) {
    return k0 ^ linear_key(tau((k1 ^ k2 ^ CK[i]) ^ k3));
}

constexpr unsigned INTERLEAVE = 4;

}  // namespace

void sm4_expand_key(const std::uint8_t* key, Sm4RoundKeys& keys) {
    std::uint32_t k[4] = {load_be32(key) ^ FK[0], load_be32(key + 4) ^ FK[1],
                          load_be32(key + 8) ^ FK[2], load_be32(key + 12) ^ FK[3]};
    for (unsigned i = 0; i < SM4_ROUNDS; i += 4) {
        k[0] = keys.rk[i] = next_round_key(k[0], k[1], k[2], k[3], i);
        k[1] = keys.rk[i + 1] = next_round_key(k[1], k[2], k[3], k[0], i + 1);
        k[2] = keys.rk[i + 2] = next_round_key(k[2], k[3], k[0], k[1], i + 2);
        k[3] = keys.rk[i + 3] = next_round_key(k[3], k[0], k[1], k[2], i + 3);
    }
}

void sm4_expand_key_and_encrypt(const std::uint8_t* key, Sm4RoundKeys& keys, const std::uint8_t* in,
                                std::uint8_t* out) {
    std::uint32_t k[4] = {load_be32(key) ^ FK[0], load_be32(key + 4) ^ FK[1],
                          load_be32(key + 8) ^ FK[2], load_be32(key + 12) ^ FK[3]};
    State<1> s;
    s.load(in);
    // Each round key is used as soon as it exists, so the two chains overlap.
    auto four = [&](unsigned i, auto round_kind) {
        using Round = decltype(round_kind);
        k[0] = keys.rk[i] = next_round_key(k[0], k[1], k[2], k[3], i);
        s.template round<Round, 0>(k[0]);
        k[1] = keys.rk[i + 1] = next_round_key(k[1], k[2], k[3], k[0], i + 1);
        s.template round<Round, 1>(k[1]);
        k[2] = keys.rk[i + 2] = next_round_key(k[2], k[3], k[0], k[1], i + 2);
        s.template round<Round, 2>(k[2]);
        k[3] = keys.rk[i + 3] = next_round_key(k[3], k[0], k[1], k[2], i + 3);
        s.template round<Round, 3>(k[3]);
    };
    four(0, PlainRound{});
    for (unsigned r = PLAIN_EDGE_ROUNDS; r < SM4_ROUNDS - PLAIN_EDGE_ROUNDS; r += 4) {
        four(r, TableRound{});
    }
    four(SM4_ROUNDS - PLAIN_EDGE_ROUNDS, PlainRound{});
    s.store(out);
}

void sm4_encrypt_block(const Sm4RoundKeys& keys, const std::uint8_t* in, std::uint8_t* out) {
    crypt_lanes<1>(keys.rk.data(), in, out);
}

void sm4_decrypt_block(const Sm4RoundKeys& keys, const std::uint8_t* in, std::uint8_t* out) {
    const auto rk = ordered_keys<true>(keys);
    crypt_lanes<1>(rk.data(), in, out);
}

void sm4_decrypt_blocks(const Sm4RoundKeys& keys, const std::uint8_t* in, std::uint8_t* out,
                        std::size_t count) {
    const auto rk = ordered_keys<true>(keys);
    std::size_t i = 0;
    for (; i + INTERLEAVE <= count; i += INTERLEAVE) {
        crypt_lanes<INTERLEAVE>(rk.data(), in + 16 * i, out + 16 * i);
    }
    for (; i < count; ++i) crypt_lanes<1>(rk.data(), in + 16 * i, out + 16 * i);
}
