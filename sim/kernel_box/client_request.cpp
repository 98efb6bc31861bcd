/*
 * Decodes the two fixed-size pieces of a client's request without reading past either array.
 */
#include "sim/kernel_box/client_request.h"

#include "sim/box/wire_bytes.h"

namespace kernelbox {

std::optional<uint16_t> request_code(const uint8_t (&header)[kOpCommonSize]) {
    if (boxsim::get_be16(header) != kUsbipVersion) return std::nullopt;
    return boxsim::get_be16(header + 2);
}

std::string import_busid(const uint8_t (&field)[kBusidFieldSize]) {
    size_t len = 0;
    while (len < kBusidFieldSize && field[len] != 0) ++len;
    // A 31-character id still fits with its NUL; 32 non-zero bytes do not.
    if (len == kBusidFieldSize) return {};
    return std::string(reinterpret_cast<const char*>(field), len);
}

}  // namespace kernelbox
