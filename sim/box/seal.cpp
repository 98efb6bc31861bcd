/*
 * Enciphers and deciphers a packet in place. Both directions start by enciphering the derivation
 * block under the padded password, which gives the working key, and then run CBC over the payload
 * from the fixed chain block. The tag is one more block encryption, taken over ciphertext, so
 * sealing computes it after enciphering and opening before deciphering. A Sealer changes nothing
 * in itself between packets.
 */
#include "sim/box/seal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace boxsim {
namespace {

constexpr size_t kHeaderOffset = 16;
constexpr size_t kPayloadOffset = 32;
constexpr size_t kPayloadSize = kPacketSize - kPayloadOffset;
static_assert(kPayloadSize % 16 == 0);

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_ctx() {
    return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

// Runs one SM4 pass without padding over len bytes (a multiple of 16).
bool sm4_run(const EVP_CIPHER* cipher, bool encrypt, const Block& key, const Block* iv,
             const uint8_t* in, uint8_t* out, size_t len) {
    CipherCtx ctx = new_ctx();
    if (!ctx) return false;
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv ? iv->data() : nullptr,
                          encrypt ? 1 : 0) != 1)
        return false;
    // Padding is on by default and would add a whole block to aligned input: the 256 payload bytes
    // would become 272 and run past the end of the packet.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int outl = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &outl, in, static_cast<int>(len)) != 1) return false;
    int finl = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out + outl, &finl) != 1) return false;
    return static_cast<size_t>(outl + finl) == len;
}

bool encrypt_block(const Block& key, const Block& in, Block& out) {
    return sm4_run(EVP_sm4_ecb(), true, key, nullptr, in.data(), out.data(), 16);
}

Block password_key(std::string_view password) {
    // String-copy semantics: the text up to its first NUL, zero-filled to 16 bytes.
    Block key{};
    size_t n = password.find('\0');
    if (n == std::string_view::npos) n = password.size();
    // A password longer than 16 bytes counts only by its first 16; an empty one leaves the key all
    // zero.
    std::memcpy(key.data(), password.data(), n < key.size() ? n : key.size());
    return key;
}

bool compute_tag(const Block& working, const uint8_t* last_cipher_block, const uint8_t* packet,
                 Block& tag) {
    Block mixed;
    // CBC chaining makes the last cipher block depend on the whole payload, so this single
    // encryption covers the payload together with bytes 16..31.
    for (size_t i = 0; i < 16; ++i) mixed[i] = last_cipher_block[i] ^ packet[kHeaderOffset + i];
    return encrypt_block(working, mixed, tag);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Block> parse_hex_block(std::string_view hex) {
    if (hex.size() != 32) return std::nullopt;
    Block out{};
    for (size_t i = 0; i < 16; ++i) {
        int hi = hex_digit(hex[2 * i]);
        int lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: "3f" gives 3 << 4 | 15 = 0x3f.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

bool Sealer::working_key(std::string_view password, Block& out) const {
    return encrypt_block(password_key(password), derivation_, out);
}

bool Sealer::seal(uint8_t* packet, std::string_view password) const {
    Block working;
    if (!working_key(password, working)) return false;
    uint8_t* payload = packet + kPayloadOffset;
    if (!sm4_run(EVP_sm4_cbc(), true, working, &chain_, payload, payload, kPayloadSize))
        return false;
    Block tag;
    // Bytes 16..31 go into the tag, so the caller must have filled them before sealing. Bytes
    // 0..15 are overwritten just below.
    if (!compute_tag(working, payload + kPayloadSize - 16, packet, tag)) return false;
    std::memcpy(packet, tag.data(), tag.size());
    OPENSSL_cleanse(working.data(), working.size());
    return true;
}

bool Sealer::open(uint8_t* packet, std::string_view password) const {
    Block working;
    if (!working_key(password, working)) return false;
    uint8_t* payload = packet + kPayloadOffset;
    Block last_cipher;
    std::memcpy(last_cipher.data(), payload + kPayloadSize - 16, 16);
    Block expected;
    // The left side of && runs first, so the tag is computed while the payload is still
    // ciphertext.
    bool ok = compute_tag(working, last_cipher.data(), packet, expected) &&
              sm4_run(EVP_sm4_cbc(), false, working, &chain_, payload, payload, kPayloadSize);
    OPENSSL_cleanse(working.data(), working.size());
    // CRYPTO_memcmp takes the same time wherever the first difference lies.
    return ok && CRYPTO_memcmp(expected.data(), packet, 16) == 0;
}

}  // namespace boxsim
