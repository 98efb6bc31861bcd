/*
 * Recomputes a packet's seal through OpenSSL's EVP interface, giving tests a second result to hold
 * against another implementation. Hex text from the build settings becomes 16-byte blocks;
 * encrypting one of them under the password key yields the working key, which drives both the CBC
 * pass and the tag. One helper runs the cipher calls and aborts on failure, so callers get no
 * error result to handle.
 */
#include "tests/mgmt/reference_seal.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The reference has no error path of its own: any OpenSSL failure ends the test run.
void check(int ok) {
    if (ok != 1) std::abort();
}

void openssl_encrypt(const EVP_CIPHER* cipher, const std::uint8_t* key, const std::uint8_t* iv,
                     const std::uint8_t* in, std::uint8_t* out, int length) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    check(ctx != nullptr);
    check(EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key, iv));
    // Without this OpenSSL would add a full padding block, turning 256 bytes into 272 and
    // overrunning out; length must therefore be a multiple of 16.
    check(EVP_CIPHER_CTX_set_padding(ctx.get(), 0));
    int written = 0, tail = 0;
    check(EVP_EncryptUpdate(ctx.get(), out, &written, in, length));
    check(EVP_EncryptFinal_ex(ctx.get(), out + written, &tail));
    check(written + tail == length);
}

}  // namespace

Block16 hex_block(std::string_view hex) {
    Block16 block{};
    for (std::size_t i = 0; i < block.size(); ++i) {
        // Byte i is read from characters 2i and 2i+1, so a full block needs 32 hex digits.
        block[i] =
            static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return block;
}

Block16 reference_derivation_block() {
    return hex_block(TALV_TEST_DERIVATION_BLOCK_HEX);
}
Block16 reference_initial_chain() {
    return hex_block(TALV_TEST_INITIAL_CHAIN_HEX);
}

Block16 openssl_sm4_encrypt(const Block16& key, const Block16& block) {
    Block16 out{};
    openssl_encrypt(EVP_sm4_ecb(), key.data(), nullptr, block.data(), out.data(), 16);
    return out;
}

void openssl_seal(const Block16& password_key, std::uint8_t* packet) {
    Block16 working = openssl_sm4_encrypt(password_key, reference_derivation_block());
    Block16 iv = reference_initial_chain();
    std::uint8_t payload[256];
    openssl_encrypt(EVP_sm4_cbc(), working.data(), iv.data(), packet + 32, payload, 256);
    std::memcpy(packet + 32, payload, 256);
    Block16 tag_input{};
    // The tag covers the last ciphertext block, payload bytes 240 to 255, mixed with packet bytes
    // 16 to 31, which stay unchanged.
    for (int i = 0; i < 16; ++i) tag_input[i] = payload[240 + i] ^ packet[16 + i];
    Block16 tag = openssl_sm4_encrypt(working, tag_input);
    std::memcpy(packet, tag.data(), 16);
}
