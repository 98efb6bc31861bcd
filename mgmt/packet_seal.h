// Sealing of management packets: the 256-byte payload is enciphered with SM4 in CBC
// mode and bytes 0..15 carry a tag over the readable header and the enciphered payload,
// all under a working key derived from the password in the key buffer.
//
// Both routines work in place on the first 288 bytes of the buffer they are given and
// touch nothing beyond; they allocate nothing and keep no state between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// As large as the box's password page (one 256-byte file-area page), so it holds any
// text that can be written there; only its first PASSWORD_KEY_SIZE bytes make the key.
constexpr std::size_t KEY_BUFFER_SIZE = 256;
constexpr std::size_t PASSWORD_KEY_SIZE = 16;

using PasswordKey = std::array<std::uint8_t, PASSWORD_KEY_SIZE>;

// The key buffer: process-wide, all zero at start (an empty password). Copies at most
// 255 bytes of `ansi` (up to its first NUL) and fills the rest of the buffer with NUL.
// Thread-safe against the sealing and opening routines.
void load_key_text(std::string_view ansi);

// The 16-byte key of a password text with string-copy semantics: the bytes up to the
// first NUL, zero bytes after; a text of 16 bytes or more gives its first 16 bytes.
PasswordKey password_key_from_text(std::string_view text);
// The same, taken from the key buffer under its lock.
PasswordKey current_password_key();

// Seals `packet` (288 bytes) in place: payload enciphered, tag into bytes 0..15.
void seal_with_key(const PasswordKey& key, std::uint8_t* packet);
// Deciphers the payload of `packet` in place whatever the outcome, then checks the tag:
// 0 when all 16 bytes match, -1 otherwise. Bytes 0..31 are left as they were.
int open_with_key(const PasswordKey& key, std::uint8_t* packet);

// The same, keyed from the key buffer at the moment of the call.
void SealPacket(std::uint8_t* packet);
int OpenPacket(std::uint8_t* packet);

// What the receive thread does with one received datagram.
enum class ReceiveAction {
    Ignore,      // not a reply
    OpenFailed,  // a sealed reply that does not open under the key buffer
    PageEcho,    // a page echo for the running file-area transfer
    Queue,       // a reply for the window
};

// Decides about the datagram of `length` bytes (1 to `capacity`) at the start of
// `buffer`, whose capacity is at least 288 bytes: a shorter one is completed with zeros
// to 288 bytes first, and a sealed reply is opened in place (OpenPacket).
ReceiveAction receive_action(std::uint8_t* buffer, std::size_t length, bool transfer_running);
