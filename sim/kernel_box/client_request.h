// What a client asks of kernel_box on a new connection: the op_common header's request
// code, and for an import the bus id field that follows it. Both are read from bytes a
// client sends, so every length is bounded by the fields themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kernelbox {

inline constexpr uint16_t kUsbipVersion = 0x0111;
inline constexpr uint16_t kReqDevlist = 0x8005;
inline constexpr uint16_t kReqImport = 0x8003;
inline constexpr size_t kOpCommonSize = 8;
inline constexpr size_t kBusidFieldSize = 32;

// The request code of a client's op_common header (version, code, status; big-endian),
// or nothing when the client speaks another protocol version.
std::optional<uint16_t> request_code(const uint8_t (&header)[kOpCommonSize]);

// The bus id an import asks for: the text before the field's first NUL, or "" when the
// field holds no NUL (a bus id must end within its field, and "" names no device).
std::string import_busid(const uint8_t (&field)[kBusidFieldSize]);

}  // namespace kernelbox
