// The newer driver's control codes and records, byte by byte (little-endian, packed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "contract/ude_contract.h"

namespace drivers::ude {

// Everything here is read from the contract the tool is built with.
inline constexpr const char* kClassGuid = UDE_CLASS_GUID;
inline constexpr const char* kHardwareId = UDE_HARDWARE_ID;

inline constexpr std::uint32_t kPlugin = IOCTL_UDE_PLUGIN;
inline constexpr std::uint32_t kUnplug = IOCTL_UDE_UNPLUG;
inline constexpr std::uint32_t kListImported = IOCTL_UDE_LIST_IMPORTED;

// Plug-in record: size, port (written back), bus id, service, host.
inline constexpr std::size_t kPluginSize = UDE_PLUGIN_RECORD_SIZE;
inline constexpr std::size_t kPluginReplySize = UDE_PLUGIN_REPLY_SIZE;
inline constexpr std::size_t kPluginBusid = offsetof(ude_plugin_record, busid),
                             kPluginService = offsetof(ude_plugin_record, service),
                             kPluginHost = offsetof(ude_plugin_record, host);
inline constexpr std::size_t kBusidField = sizeof(ude_plugin_record::busid),
                             kServiceField = sizeof(ude_plugin_record::service),
                             kHostField = sizeof(ude_plugin_record::host);
static_assert(kPluginHost + kHostField == kPluginSize);
static_assert(kPluginService + kServiceField == kPluginHost);

inline constexpr std::size_t kUnplugSize = UDE_UNPLUG_RECORD_SIZE;

// Listing: a 4-byte header, then records.
inline constexpr std::size_t kListHeaderSize = UDE_LIST_HEADER_SIZE;
inline constexpr std::size_t kImportedSize = UDE_IMPORTED_RECORD_SIZE;
inline constexpr std::size_t kImportedBusid = offsetof(ude_imported_record, busid),
                             kImportedService = offsetof(ude_imported_record, service),
                             kImportedHost = offsetof(ude_imported_record, host);
inline constexpr std::size_t kImportedHostField = sizeof(ude_imported_record::host);
inline constexpr std::size_t kImportedSpeed = offsetof(ude_imported_record, speed),
                             kImportedVendor = offsetof(ude_imported_record, vendor),
                             kImportedProduct = offsetof(ude_imported_record, product);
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
