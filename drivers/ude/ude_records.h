// The newer driver's control codes and records, byte by byte (little-endian, packed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace drivers::ude {

inline constexpr char kClassGuid[] = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";
inline constexpr char kHardwareId[] = "ROOT\\USBIP_WIN2\\UDE";

inline constexpr std::uint32_t kPlugin = 0x22E000;
inline constexpr std::uint32_t kUnplug = 0x22E004;
inline constexpr std::uint32_t kListImported = 0x22E008;

// Plug-in record: size, port (written back), bus id, service, host.
inline constexpr std::size_t kPluginSize = 1100;
inline constexpr std::size_t kPluginReplySize = 8;
inline constexpr std::size_t kPluginBusid = 8, kPluginService = 40, kPluginHost = 72;
inline constexpr std::size_t kBusidField = 32, kServiceField = 32, kHostField = 1028;
static_assert(kPluginHost + kHostField == kPluginSize);
static_assert(kPluginService + kServiceField == kPluginHost);

inline constexpr std::size_t kUnplugSize = 8;

// Listing: a 4-byte header, then records.
inline constexpr std::size_t kListHeaderSize = 4;
inline constexpr std::size_t kImportedSize = 1108;
inline constexpr std::size_t kImportedBusid = 4, kImportedService = 36, kImportedHost = 68;
inline constexpr std::size_t kImportedHostField = 1025;
inline constexpr std::size_t kImportedSpeed = 1100, kImportedVendor = 1104, kImportedProduct = 1106;
static_assert(kImportedHost + kImportedHostField + 7 == kImportedSpeed);
static_assert(kImportedProduct + 2 == kImportedSize);

struct PluginRequest {
    std::string busid;
    std::string service;
    std::string host;
};

// Reads a plug-in record: 0, or EINVAL for a wrong size word or a text field without its
// terminating NUL.
int parse_plugin(std::span<const std::uint8_t> in, PluginRequest& out);
// Reads an unplug record: 0 with the port, or EINVAL.
int parse_unplug(std::span<const std::uint8_t> in, std::int32_t& port);

struct ImportedRecord {
    std::int32_t port = 0;
    std::string busid;
    std::string service;
    std::string host;
    std::uint32_t speed = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
};

// Writes one 1108-byte listing record (texts cut to fit their fields, NUL kept).
void put_imported(const ImportedRecord& r, std::uint8_t* out);

}  // namespace drivers::ude
