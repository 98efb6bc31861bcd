#include "mgmt/packet_seal.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstring>

#include "mgmt/mgmt_packet.h"
#include "mgmt/sm4.h"
#include "platform/thread_annotations.h"

namespace {

// ---------------------------------------------------------------------------------------
// Built-in key material, shared with the boxes; fixed by the build.

struct HexBlock {
    std::array<std::uint8_t, SM4_BLOCK_SIZE> bytes{};
    bool valid = false;
};

constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

template <std::size_t N>
consteval HexBlock decode_hex_block(const char (&hex)[N]) {
    HexBlock block;
    if (N != 2 * SM4_BLOCK_SIZE + 1) return block;
    for (std::size_t i = 0; i < SM4_BLOCK_SIZE; ++i) {
        int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return block;
        block.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    block.valid = true;
    return block;
}

constexpr HexBlock DERIVATION_BLOCK = decode_hex_block(TALV_SEAL_DERIVATION_BLOCK_HEX);
constexpr HexBlock INITIAL_CHAIN = decode_hex_block(TALV_SEAL_INITIAL_CHAIN_HEX);
static_assert(DERIVATION_BLOCK.valid, "the derivation block must be 32 hex digits");
static_assert(INITIAL_CHAIN.valid, "the initial chain must be 32 hex digits");

// ---------------------------------------------------------------------------------------
// The key buffer and its lock.

platform::Mutex key_lock;
char key_buffer[KEY_BUFFER_SIZE] TALV_GUARDED_BY(key_lock) = {};

// ---------------------------------------------------------------------------------------
// Sealing.

// Key material must not outlive the call in stack memory the next caller can read; a
// plain memset of storage that is about to die may be optimised away.
void wipe(void* p, std::size_t n) {
    explicit_bzero(p, n);
}

void xor_block(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b) {
    for (std::size_t i = 0; i < SM4_BLOCK_SIZE; ++i) dst[i] = a[i] ^ b[i];
}

// working key := E(password key, derivation block). The password's own round keys are
// needed for that one block only.
void derive_working_key(const PasswordKey& password, std::uint8_t* working_key) {
    Sm4RoundKeys password_keys;
    sm4_expand_key_and_encrypt(password.data(), password_keys, DERIVATION_BLOCK.bytes.data(),
                               working_key);
    wipe(&password_keys, sizeof password_keys);
}

// tag := E(chain XOR header), the header being bytes 16..31.
void compute_tag(const Sm4RoundKeys& working, const std::uint8_t* chain, const std::uint8_t* packet,
                 std::uint8_t* tag) {
    std::uint8_t block[SM4_BLOCK_SIZE];
    xor_block(block, chain, packet + HEADER_OFFSET);
    sm4_encrypt_block(working, block, tag);
}

// All 16 bytes are always compared, so the time taken does not depend on where the
// first difference lies.
bool tags_equal(const std::uint8_t* a, const std::uint8_t* b) {
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < TAG_SIZE; ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

constexpr std::size_t PAYLOAD_BLOCKS = PAYLOAD_SIZE / SM4_BLOCK_SIZE;
static_assert(PAYLOAD_BLOCKS * SM4_BLOCK_SIZE == PAYLOAD_SIZE);
static_assert(TAG_SIZE == SM4_BLOCK_SIZE && HEADER_SIZE == SM4_BLOCK_SIZE);

}  // namespace

void load_key_text(std::string_view ansi) {
    std::size_t n = std::min(ansi.size(), KEY_BUFFER_SIZE - 1);
    if (const void* nul = std::memchr(ansi.data(), 0, n)) {
        n = static_cast<std::size_t>(static_cast<const char*>(nul) - ansi.data());
    }
    platform::MutexGuard guard(key_lock);
    std::memcpy(key_buffer, ansi.data(), n);
    std::memset(key_buffer + n, 0, KEY_BUFFER_SIZE - n);
}

PasswordKey password_key_from_text(std::string_view text) {
    PasswordKey key{};
    for (std::size_t i = 0; i < key.size() && i < text.size() && text[i] != '\0'; ++i) {
        key[i] = static_cast<std::uint8_t>(text[i]);
    }
    return key;
}

PasswordKey current_password_key() {
    platform::MutexGuard guard(key_lock);
    return password_key_from_text(std::string_view(key_buffer, PASSWORD_KEY_SIZE));
}

void seal_with_key(const PasswordKey& key, std::uint8_t* packet) {
    std::uint8_t working_key[SM4_KEY_SIZE];
    derive_working_key(key, working_key);

    // The first payload block is enciphered while the working key is being expanded.
    Sm4RoundKeys working;
    std::uint8_t* block = packet + PAYLOAD_OFFSET;
    xor_block(block, block, INITIAL_CHAIN.bytes.data());
    sm4_expand_key_and_encrypt(working_key, working, block, block);
    wipe(working_key, sizeof working_key);

    for (std::size_t i = 1; i < PAYLOAD_BLOCKS; ++i) {
        std::uint8_t* next = block + SM4_BLOCK_SIZE;
        xor_block(next, next, block);
        sm4_encrypt_block(working, next, next);
        block = next;
    }
    compute_tag(working, block, packet, packet + TAG_OFFSET);
    wipe(&working, sizeof working);
}

int open_with_key(const PasswordKey& key, std::uint8_t* packet) {
    std::uint8_t working_key[SM4_KEY_SIZE];
    derive_working_key(key, working_key);
    Sm4RoundKeys working;
    sm4_expand_key(working_key, working);
    wipe(working_key, sizeof working_key);

    // The tag depends only on the header and the last enciphered block as received, so
    // it is worked out first, independently of the deciphering.
    std::uint8_t* payload = packet + PAYLOAD_OFFSET;
    std::uint8_t expected[TAG_SIZE];
    compute_tag(working, payload + PAYLOAD_SIZE - SM4_BLOCK_SIZE, packet, expected);

    // CBC blocks decipher independently; each is then XORed with the enciphered block
    // before it, so the enciphered payload is kept aside.
    std::uint8_t enciphered[PAYLOAD_SIZE];
    std::memcpy(enciphered, payload, PAYLOAD_SIZE);
    sm4_decrypt_blocks(working, enciphered, payload, PAYLOAD_BLOCKS);
    xor_block(payload, payload, INITIAL_CHAIN.bytes.data());
    for (std::size_t i = 1; i < PAYLOAD_BLOCKS; ++i) {
        std::uint8_t* block = payload + i * SM4_BLOCK_SIZE;
        xor_block(block, block, enciphered + (i - 1) * SM4_BLOCK_SIZE);
    }
    wipe(&working, sizeof working);
    return tags_equal(expected, packet + TAG_OFFSET) ? 0 : -1;
}

void SealPacket(std::uint8_t* packet) {
    PasswordKey key = current_password_key();
    seal_with_key(key, packet);
    wipe(key.data(), key.size());
}

int OpenPacket(std::uint8_t* packet) {
    PasswordKey key = current_password_key();
    int result = open_with_key(key, packet);
    wipe(key.data(), key.size());
    return result;
}

ReceiveAction receive_action(std::uint8_t* buffer, std::size_t length, bool transfer_running) {
    // A short datagram reads as its bytes followed by zeros, never as the last one's.
    if (length < MGMT_PACKET_SIZE) std::memset(buffer + length, 0, MGMT_PACKET_SIZE - length);
    const std::uint16_t command = packet_command(buffer);
    if (!is_reply(command)) return ReceiveAction::Ignore;
    if (is_sealed_reply(command) && OpenPacket(buffer) != 0) return ReceiveAction::OpenFailed;
    // Page echoes belong to a running file-area transfer, never to the window.
    if (command == REPLY_WRITE_PAGE && transfer_running) return ReceiveAction::PageEcho;
    return ReceiveAction::Queue;
}
