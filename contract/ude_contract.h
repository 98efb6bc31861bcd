// The newer host controller driver's contract, shared by the tool and the daemon: its
// interface class, control codes and the byte layouts of its records (little-endian,
// fields in the order given; texts NUL-terminated within their fields).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char* UDE_CLASS_GUID = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";
// The hardware id the installer names the driver's package by.
inline constexpr const char* UDE_HARDWARE_ID = "ROOT\\USBIP_WIN2\\UDE";

// Control codes: device type 0x22, buffered, read and write access.
inline constexpr std::uint32_t IOCTL_UDE_PLUGIN = 0x22E000;         // function 0x800
inline constexpr std::uint32_t IOCTL_UDE_UNPLUG = 0x22E004;         // function 0x801
inline constexpr std::uint32_t IOCTL_UDE_LIST_IMPORTED = 0x22E008;  // function 0x802

// Plug-in: 1100 bytes in, the first 8 bytes of the same record back. Little-endian,
// fields in this order; texts NUL-terminated within their fields.
struct ude_plugin_record {
    std::uint32_t size;  // UDE_PLUGIN_RECORD_SIZE
    std::int32_t port;   // 0 on input; the driver's port on output
    char busid[32];
    char service[32];
    char host[1028];  // at most 1025 bytes copied
};
inline constexpr std::size_t UDE_PLUGIN_RECORD_SIZE = 1100;
inline constexpr std::size_t UDE_PLUGIN_REPLY_SIZE = 8;
inline constexpr std::size_t UDE_HOST_COPY_MAX = 1025;
static_assert(sizeof(ude_plugin_record) == UDE_PLUGIN_RECORD_SIZE);
static_assert(offsetof(ude_plugin_record, busid) == 8);
static_assert(offsetof(ude_plugin_record, service) == 40);
static_assert(offsetof(ude_plugin_record, host) == 72);

struct ude_unplug_record {
    std::uint32_t size;  // UDE_UNPLUG_RECORD_SIZE
    std::int32_t port;   // as the listing reported it
};
inline constexpr std::size_t UDE_UNPLUG_RECORD_SIZE = 8;
static_assert(sizeof(ude_unplug_record) == UDE_UNPLUG_RECORD_SIZE);

// Listing: the request is the 4-byte header holding UDE_LIST_REQUEST_WORD; the reply is
// a header (not read) and whole records of 1108 bytes, at most four in the buffer.
struct ude_imported_record {
    std::int32_t port;
    char busid[32];
    char service[32];
    char host[1025];
    std::uint8_t reserved[7];
    std::uint32_t speed;  // USB/IP speed code
    std::uint16_t vendor;
    std::uint16_t product;
};
inline constexpr std::size_t UDE_IMPORTED_RECORD_SIZE = 1108;
inline constexpr std::size_t UDE_LIST_HEADER_SIZE = 4;
inline constexpr std::uint32_t UDE_LIST_REQUEST_WORD =
    UDE_LIST_HEADER_SIZE + UDE_IMPORTED_RECORD_SIZE;
inline constexpr std::size_t UDE_LIST_BUFFER_SIZE = 4436;
static_assert(sizeof(ude_imported_record) == UDE_IMPORTED_RECORD_SIZE);
static_assert(offsetof(ude_imported_record, busid) == 4);
static_assert(offsetof(ude_imported_record, service) == 36);
static_assert(offsetof(ude_imported_record, host) == 68);
static_assert(offsetof(ude_imported_record, speed) == 1100);
static_assert(offsetof(ude_imported_record, vendor) == 1104);
static_assert(offsetof(ude_imported_record, product) == 1106);
static_assert(UDE_LIST_BUFFER_SIZE == UDE_LIST_HEADER_SIZE + 4 * UDE_IMPORTED_RECORD_SIZE);
