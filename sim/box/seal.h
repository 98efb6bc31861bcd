// Sealing and opening of 288-byte management packets with SM4 from libcrypto.
// The payload (bytes 32..287) is enciphered in CBC mode under a working key derived
// from the password; bytes 0..15 carry a tag over the header and the last cipher block.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace boxsim {

inline constexpr size_t kPacketSize = 288;
using Block = std::array<uint8_t, 16>;

// Parses exactly 32 hex digits; nullopt otherwise.
std::optional<Block> parse_hex_block(std::string_view hex);

class Sealer {
  public:
    Sealer(const Block& derivation_block, const Block& initial_chain)
        : derivation_(derivation_block), chain_(initial_chain) {}

    // Both return false only when libcrypto itself fails (the packet is then unusable).
    bool seal(uint8_t* packet, std::string_view password) const;
    // True when the tag matches; the payload is deciphered in place either way.
    bool open(uint8_t* packet, std::string_view password) const;

  private:
    bool working_key(std::string_view password, Block& out) const;

    Block derivation_;
    Block chain_;
};

}  // namespace boxsim
