// An independent computation of the packet seal with OpenSSL's SM4, for comparison.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

using Block16 = std::array<std::uint8_t, 16>;

Block16 hex_block(std::string_view hex);
// The built-in key material as the build settings give it.
Block16 reference_derivation_block();
Block16 reference_initial_chain();

// One-shot SM4-ECB encryption of one block with OpenSSL.
Block16 openssl_sm4_encrypt(const Block16& key, const Block16& block);
// The seal of a 288-byte packet, computed with OpenSSL: working key by SM4-ECB of the
// derivation block, SM4-CBC over the payload, then the tag block.
void openssl_seal(const Block16& password_key, std::uint8_t* packet);
