// The USB/IP codec of the product: operation headers, the import request, the
// exported-device record, the 48-byte URB header and the iso packet descriptor, read and
// written with explicit big-endian helpers. The tool's messages (usbip_network) and both
// driver daemons encode and decode the records here and nowhere else; the box simulators
// keep readings of their own, and all are checked against contract/golden_vectors.h.
// Bytes and numbers only: no sockets, no log, so the daemons link it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace usbip {

inline constexpr std::uint16_t kUsbipVersion = 0x0111;
inline constexpr std::uint16_t kOpReqDevlist = 0x8005;
inline constexpr std::uint16_t kOpRepDevlist = 0x0005;
inline constexpr std::uint16_t kOpReqImport = 0x8003;
inline constexpr std::uint16_t kOpRepImport = 0x0003;
inline constexpr std::size_t kOpCommonSize = 8;
inline constexpr std::size_t kBusidSize = 32;
inline constexpr std::size_t kUsbDeviceSize = 312;

inline constexpr std::uint32_t kCmdSubmit = 1;
inline constexpr std::uint32_t kCmdUnlink = 2;
inline constexpr std::uint32_t kRetSubmit = 3;
inline constexpr std::uint32_t kRetUnlink = 4;
inline constexpr std::uint32_t kDirOut = 0;
inline constexpr std::uint32_t kDirIn = 1;
inline constexpr std::size_t kUrbHeaderSize = 48;
inline constexpr std::size_t kIsoDescriptorSize = 16;
inline constexpr std::uint32_t kNoIsoPackets = 0xFFFFFFFF;

// USB/IP speed codes.
inline constexpr std::uint32_t kSpeedUnknown = 0, kSpeedLow = 1, kSpeedFull = 2, kSpeedHigh = 3,
                               kSpeedWireless = 4, kSpeedSuper = 5;

// An exported device as the box describes it (host order).
struct ImportedDevice {
    std::string path;
    std::string busid;
    std::uint32_t busnum = 0;
    std::uint32_t devnum = 0;
    std::uint32_t speed = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t bcd_device = 0;
    std::uint8_t device_class = 0;
    std::uint8_t device_subclass = 0;
    std::uint8_t device_protocol = 0;
    std::uint8_t configuration_value = 0;
    std::uint8_t num_configurations = 0;
    std::uint8_t num_interfaces = 0;

    std::uint32_t devid() const { return (busnum << 16) | (devnum & 0xFFFF); }
};

// The text of a fixed field up to its first NUL; `terminated` tells whether one was found.
std::string field_text(std::span<const std::uint8_t> field, bool* terminated = nullptr);

void put_op_common(std::uint8_t* out, std::uint16_t code, std::uint32_t status);
// An operation header as received (host order).
struct OpCommon {
    std::uint16_t version = 0;
    std::uint16_t code = 0;
    std::uint32_t status = 0;
};
OpCommon parse_op_common(const std::uint8_t* in);
// OP_REQ_IMPORT with its body: at most 31 characters of `busid`, NUL-terminated.
void put_import_request(std::uint8_t (&out)[kOpCommonSize + kBusidSize], const std::string& busid);
ImportedDevice parse_usb_device(const std::uint8_t (&record)[kUsbDeviceSize]);

// One iso packet descriptor (host order), big-endian on the wire.
struct IsoDescriptor {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t actual_length = 0;
    std::uint32_t status = 0;
};
void encode_iso_be(const IsoDescriptor& d, std::uint8_t* out);
IsoDescriptor decode_iso_be(const std::uint8_t* in);

// One URB header in host order. The command part is kept as its five words and the
// eight setup/padding bytes, which both submit forms share.
struct UrbHeader {
    std::uint32_t command = 0;
    std::uint32_t seqnum = 0;
    std::uint32_t devid = 0;
    std::uint32_t direction = 0;
    std::uint32_t ep = 0;
    // submit: transfer_flags, transfer_buffer_length, start_frame, number_of_packets,
    // interval; reply: status, actual_length, start_frame, number_of_packets, error_count.
    std::uint32_t words[5] = {};
    std::uint8_t setup[8] = {};

    std::uint32_t& transfer_length() { return words[1]; }
    std::int32_t status() const { return static_cast<std::int32_t>(words[0]); }
    std::uint32_t actual_length() const { return words[1]; }
    std::uint32_t packets() const { return words[3]; }
    bool has_iso() const { return words[3] != kNoIsoPackets && words[3] != 0; }
};

void encode_header_be(const UrbHeader& h, std::uint8_t* out);
UrbHeader decode_header_be(const std::uint8_t* in);
void encode_header_host(const UrbHeader& h, std::uint8_t* out);
UrbHeader decode_header_host(const std::uint8_t* in);

// Bytes that follow a header on the wire: OUT data of a request or IN data of a reply
// (the reply's own direction is not on the wire, so the caller says which), then the
// iso descriptors.
std::size_t request_payload(const UrbHeader& h);
std::size_t reply_payload(const UrbHeader& h, bool reply_to_in);

}  // namespace usbip
