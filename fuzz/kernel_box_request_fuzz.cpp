// kernel_box's reading of what a client sends on a new connection, from arbitrary bytes:
// the op_common header (8 bytes), then for an import the bus id field (32 bytes).
//
// Beyond "no crash, no stray access" it checks that a code is taken only from a header
// of the right version, and that the bus id is the field's text up to its first NUL,
// shorter than the field, and empty when the field has no NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "sim/kernel_box/client_request.h"

using namespace kernelbox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kOpCommonSize) return 0;
    std::uint8_t header[kOpCommonSize];
    std::memcpy(header, data, sizeof header);
    const std::optional<std::uint16_t> code = request_code(header);
    const bool version_matches = header[0] == 0x01 && header[1] == 0x11;
    if (code.has_value() != version_matches) std::abort();
    if (code && *code != ((header[2] << 8) | header[3])) std::abort();
    if (code != kReqImport || size < kOpCommonSize + kBusidFieldSize) return 0;

    std::uint8_t field[kBusidFieldSize];
    std::memcpy(field, data + kOpCommonSize, sizeof field);
    const std::string busid = import_busid(field);
    const void* nul = std::memchr(field, 0, sizeof field);
    if (busid.size() >= kBusidFieldSize) std::abort();
    if (busid.find('\0') != std::string::npos) std::abort();
    if (std::memcmp(busid.data(), field, busid.size()) != 0) std::abort();
    if (nul == nullptr && !busid.empty()) std::abort();
    if (nul != nullptr && static_cast<const std::uint8_t*>(nul) != field + busid.size())
        std::abort();
    return 0;
}
