// The drivers' records and the USB/IP records byte by byte, for one example of each:
// what the tool's encoders must write and the daemons' parsers must read, what a
// daemon's listing must put out and the tool must decode, and what the USB/IP codec and
// the box simulators' own readings must agree on. A record is its size in zero bytes with
// the listed bytes laid over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "contract/ude_contract.h"
#include "contract/vbus_contract.h"

namespace contract {

using namespace std::string_view_literals;

struct GoldenPatch {
    std::size_t offset;
    std::string_view bytes;
};

inline std::vector<std::uint8_t> golden_bytes(std::size_t size,
                                              std::initializer_list<GoldenPatch> patches) {
    std::vector<std::uint8_t> out(size, 0);
    for (const GoldenPatch& p : patches) {
        std::memcpy(out.data() + p.offset, p.bytes.data(), p.bytes.size());
    }
    return out;
}

// The example device: bus id "1-1" on service "3240" of box "10.0.0.2", full speed (2),
// vendor 0x1234, product 0x5678, bcdDevice 0x0100, one interface of class 8/6/0x50.
inline constexpr std::string_view kBusid = "1-1";
inline constexpr std::string_view kService = "3240";
inline constexpr std::string_view kHost = "10.0.0.2";
inline constexpr std::uint32_t kSpeed = 2;
inline constexpr std::uint16_t kVendor = 0x1234;
inline constexpr std::uint16_t kProduct = 0x5678;

// Newer driver: a plug-in (port 0 asked), an unplug of port 3, a listing record of port 5.
inline std::vector<std::uint8_t> ude_plugin_golden() {
    return golden_bytes(UDE_PLUGIN_RECORD_SIZE,
                        {{0, "\x4c\x04\x00\x00"sv}, {8, kBusid}, {40, kService}, {72, kHost}});
}
inline std::vector<std::uint8_t> ude_unplug_golden() {
    return golden_bytes(UDE_UNPLUG_RECORD_SIZE, {{0, "\x08\x00\x00\x00"sv}, {4, "\x03"sv}});
}
inline constexpr std::int32_t kUdeUnplugPort = 3;
inline std::vector<std::uint8_t> ude_imported_golden() {
    return golden_bytes(UDE_IMPORTED_RECORD_SIZE, {{0, "\x05"sv},
                                                   {4, kBusid},
                                                   {36, kService},
                                                   {68, kHost},
                                                   {1100, "\x02"sv},
                                                   {1104, "\x34\x12\x78\x56"sv}});
}
inline constexpr std::int32_t kUdeImportedPort = 5;

// Older driver: a plug-in of devid 0x00010002 into port 3, an unplug of port 3.
inline std::vector<std::uint8_t> vbus_plugin_golden() {
    return golden_bytes(
        VBUS_PLUGIN_RECORD_SIZE,
        {{0, "\x02\x00\x01\x00\x34\x12\x78\x56\x00\x01\x02\x01\x08\x06\x50\x03"sv}});
}
inline constexpr std::uint32_t kVbusDevid = 0x00010002;
inline constexpr int kVbusPort = 3;
inline std::vector<std::uint8_t> vbus_unplug_golden() {
    return golden_bytes(VBUS_UNPLUG_RECORD_SIZE, {{0, "\x03"sv}});
}

// USB/IP: the example device as a box exports it: path "/sys/bus/usb/devices/1-1", bus
// 1, device 2 (devid 0x00010002), full speed, 0x1234:0x5678, bcdDevice 0x0100, class
// 0/0/0, configuration 1 of 1, one interface.
inline constexpr std::string_view kUsbipPath = "/sys/bus/usb/devices/1-1";
inline constexpr std::uint32_t kUsbipBusnum = 1;
inline constexpr std::uint32_t kUsbipDevnum = 2;
inline constexpr std::uint16_t kBcdDevice = 0x0100;
inline std::vector<std::uint8_t> usbip_device_golden() {
    return golden_bytes(312, {{0, kUsbipPath},
                              {256, kBusid},
                              {288, "\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x02"sv},
                              {300, "\x12\x34\x56\x78\x01\x00"sv},
                              {309, "\x01\x01\x01"sv}});
}
// OP_REQ_IMPORT of bus id "1-1", header and body.
inline std::vector<std::uint8_t> usbip_import_request_golden() {
    return golden_bytes(40, {{0, "\x01\x11\x80\x03"sv}, {8, kBusid}});
}
// OP_REP_IMPORT with status 0, and the same with status 1 (refused).
inline std::vector<std::uint8_t> usbip_import_reply_golden(std::uint8_t status) {
    const char bytes[] = {'\x01', '\x11', '\x00', '\x03', 0, 0, 0, static_cast<char>(status)};
    return golden_bytes(8, {{0, std::string_view(bytes, sizeof bytes)}});
}
// USBIP_CMD_SUBMIT, seqnum 7, devid 0x00010002, IN on endpoint 0, flags 0, 18 bytes, no
// iso packets (0xFFFFFFFF), interval 0, setup GET_DESCRIPTOR(device) for 18 bytes.
inline constexpr std::uint32_t kUrbSeqnum = 7;
inline constexpr std::uint32_t kUrbLength = 18;
inline std::vector<std::uint8_t> usbip_submit_golden() {
    return golden_bytes(48,
                        {{0, "\x00\x00\x00\x01\x00\x00\x00\x07\x00\x01\x00\x02\x00\x00\x00\x01"sv},
                         {24, "\x00\x00\x00\x12"sv},
                         {32, "\xff\xff\xff\xff"sv},
                         {40, "\x80\x06\x00\x01\x00\x00\x12\x00"sv}});
}
// USBIP_RET_SUBMIT answering it (devid, direction and ep left 0): status 0, 18 bytes,
// start frame 0, no iso packets (0), no errors.
inline std::vector<std::uint8_t> usbip_ret_submit_golden() {
    return golden_bytes(48,
                        {{0, "\x00\x00\x00\x03\x00\x00\x00\x07"sv}, {24, "\x00\x00\x00\x12"sv}});
}
// An iso packet descriptor: offset 0x100, length 0x40, actual 0x3c, status -18 (EXDEV).
inline std::vector<std::uint8_t> usbip_iso_golden() {
    return golden_bytes(
        16, {{0, "\x00\x00\x01\x00\x00\x00\x00\x40\x00\x00\x00\x3c\xff\xff\xff\xee"sv}});
}

}  // namespace contract
