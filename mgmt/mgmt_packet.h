// Management packets: the one 288-byte datagram shape the PC and the boxes exchange,
// its field offsets, and the records that travel in it (discovery reply -> DeviceRecord,
// ConfigRecord). Byte layouts only; sealing lives in packet_seal.h.
//
// Every accessor works on a raw pointer to the first byte of a packet, so that both a
// MgmtPacket and a larger receive buffer can be used; the pointer must reach at least
// MGMT_PACKET_SIZE bytes. Nothing here allocates except the std::string results.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/byte_order.h"

// ---------------------------------------------------------------------------------------
// Constants

constexpr std::size_t MGMT_PACKET_SIZE = 288;
constexpr std::uint16_t MGMT_DEVICE_PORT = 50000;  // boxes listen here
constexpr std::uint16_t MGMT_LOCAL_PORT = 60000;   // the PC sends from and receives here

constexpr std::uint16_t CMD_WRITE_CONFIG = 1;
constexpr std::uint16_t CMD_QUERY_CONFIG = 2;
constexpr std::uint16_t CMD_REBOOT = 3;
constexpr std::uint16_t CMD_DISCOVER = 4;
constexpr std::uint16_t CMD_WRITE_PAGE = 5;

// Status bits in the low byte of the command word.
constexpr std::uint8_t REPLY_BIT = 0x80;
constexpr std::uint8_t REFUSED_BIT = 0x40;

// The whole reply words the PC looks for (high byte 0).
constexpr std::uint16_t REPLY_QUERY_CONFIG = CMD_QUERY_CONFIG | REPLY_BIT;  // 0x0082
constexpr std::uint16_t REPLY_DISCOVER = CMD_DISCOVER | REPLY_BIT;          // 0x0084
constexpr std::uint16_t REPLY_WRITE_PAGE = CMD_WRITE_PAGE | REPLY_BIT;      // 0x0085

constexpr std::size_t MGMT_PAGE_SIZE = 256;
constexpr std::uint16_t PASSWORD_PAGE = 16;
constexpr std::uint16_t QUERY_CONFIG_PARAM = 17;
constexpr std::size_t PRODUCT_NAME_SIZE = 22;
constexpr char PRODUCT_NAME[] = "TALVERINOKSUM";

// ---------------------------------------------------------------------------------------
// Field offsets and sizes

constexpr std::size_t TAG_OFFSET = 0;
constexpr std::size_t TAG_SIZE = 16;
constexpr std::size_t MAC_OFFSET = 16;
constexpr std::size_t MAC_SIZE = 6;
constexpr std::size_t COMMAND_OFFSET = 22;
constexpr std::size_t PARAM_OFFSET = 24;
constexpr std::size_t DEVICE_ID_OFFSET = 26;
constexpr std::size_t DEVICE_ID_SIZE = 6;
constexpr std::size_t PAYLOAD_OFFSET = 32;
constexpr std::size_t PAYLOAD_SIZE = 256;
// The readable header that the tag covers: mac, command, param, device_id.
constexpr std::size_t HEADER_OFFSET = 16;
constexpr std::size_t HEADER_SIZE = 16;

static_assert(PAYLOAD_OFFSET + PAYLOAD_SIZE == MGMT_PACKET_SIZE);
static_assert(DEVICE_ID_OFFSET + DEVICE_ID_SIZE == PAYLOAD_OFFSET);
static_assert(HEADER_OFFSET + HEADER_SIZE == PAYLOAD_OFFSET);
static_assert(PAYLOAD_SIZE == MGMT_PAGE_SIZE);

// Discovery reply (command word 0x0084) layout.
constexpr std::size_t DISCOVERY_IP_OFFSET = 44;
constexpr std::size_t DISCOVERY_ALIAS_OFFSET = 48;
constexpr std::size_t DISCOVERY_ALIAS_END = 69;  // forced to NUL before the alias is read
constexpr std::size_t DISCOVERY_VERSION_MAJOR_OFFSET = 70;
constexpr std::size_t DISCOVERY_VERSION_MINOR_OFFSET = 71;

// ---------------------------------------------------------------------------------------
// The packet

using MgmtPacket = std::array<std::uint8_t, MGMT_PACKET_SIZE>;
static_assert(sizeof(MgmtPacket) == MGMT_PACKET_SIZE);

// Header and record words are little-endian.
using platform::load_le16;
using platform::store_le16;

std::uint16_t packet_command(const std::uint8_t* packet);
void set_packet_command(std::uint8_t* packet, std::uint16_t command);
std::uint16_t packet_param(const std::uint8_t* packet);
void set_packet_param(std::uint8_t* packet, std::uint16_t param);

// Pointers into the packet: tag (16 bytes), mac (6), device_id (6), payload (256).
inline std::uint8_t* packet_tag(std::uint8_t* packet) {
    return packet + TAG_OFFSET;
}
inline const std::uint8_t* packet_tag(const std::uint8_t* packet) {
    return packet + TAG_OFFSET;
}
inline std::uint8_t* packet_mac(std::uint8_t* packet) {
    return packet + MAC_OFFSET;
}
inline const std::uint8_t* packet_mac(const std::uint8_t* packet) {
    return packet + MAC_OFFSET;
}
inline std::uint8_t* packet_device_id(std::uint8_t* packet) {
    return packet + DEVICE_ID_OFFSET;
}
inline const std::uint8_t* packet_device_id(const std::uint8_t* packet) {
    return packet + DEVICE_ID_OFFSET;
}
inline std::uint8_t* packet_payload(std::uint8_t* packet) {
    return packet + PAYLOAD_OFFSET;
}
inline const std::uint8_t* packet_payload(const std::uint8_t* packet) {
    return packet + PAYLOAD_OFFSET;
}

// Classification by the command word. Only the low byte carries the status bits.
// A reply: bit 7 set. A refusal: bits 7 and 6 set. A sealed reply (the receive side
// opens it): bit 7 set, bit 6 clear, and not the discovery reply 0x0084.
constexpr bool is_reply(std::uint16_t command) {
    return (command & REPLY_BIT) != 0;
}
constexpr bool is_refusal(std::uint16_t command) {
    return (command & (REPLY_BIT | REFUSED_BIT)) == (REPLY_BIT | REFUSED_BIT);
}
constexpr bool is_sealed_reply(std::uint16_t command) {
    return (command & (REPLY_BIT | REFUSED_BIT)) == REPLY_BIT && command != REPLY_DISCOVER;
}
// Every request except the discovery request is sealed before it is sent.
constexpr bool is_sealed_request(std::uint16_t command) {
    return command != CMD_DISCOVER;
}

// ---------------------------------------------------------------------------------------
// Discovery

// The 22-byte product-name field: zero-filled, then at most 22 bytes of `name`.
using ProductNameField = std::array<std::uint8_t, PRODUCT_NAME_SIZE>;
ProductNameField make_product_name_field(std::string_view name = PRODUCT_NAME);

// Zeroes all 288 bytes of `packet` and sets the command word to CMD_DISCOVER.
void build_discovery_request(std::uint8_t* packet);
// Copies the 22 bytes of `name` into packet bytes 0..21, as they stand.
void put_product_name(std::uint8_t* packet, const ProductNameField& name);

// Readers of a discovery reply.
// "%u.%u.%u.%u" of bytes 44..47.
std::string discovery_ip_text(const std::uint8_t* packet);
// Stores NUL at byte 69 (in the packet) and returns the text from byte 48 up to its
// first NUL: at most 21 bytes.
std::string discovery_alias(std::uint8_t* packet);
inline std::uint8_t discovery_version_major(const std::uint8_t* packet) {
    return packet[DISCOVERY_VERSION_MAJOR_OFFSET];
}
inline std::uint8_t discovery_version_minor(const std::uint8_t* packet) {
    return packet[DISCOVERY_VERSION_MINOR_OFFSET];
}

// One row of the device table, keyed by `mac`. Texts are ANSI bytes.
struct DeviceRecord {
    std::array<std::uint8_t, MAC_SIZE> mac{};
    std::array<std::uint8_t, DEVICE_ID_SIZE> device_id{};
    std::string alias;
    std::string ip_text;
    std::uint8_t version_major = 255;  // 255/255 until the first reply shows otherwise
    std::uint8_t version_minor = 255;
};

// Copies the row's mac and device_id into a request's header.
void address_packet(std::uint8_t* packet, const DeviceRecord& row);
// Whether the packet's mac equals `mac` (all six bytes).
bool packet_mac_equals(const std::uint8_t* packet, const std::array<std::uint8_t, MAC_SIZE>& mac);

// ---------------------------------------------------------------------------------------
// Network settings of a box, 36 bytes at the start of a payload.

constexpr std::size_t CONFIG_RECORD_SIZE = 36;
constexpr std::size_t CONFIG_ALIAS_SIZE = 21;  // byte 20 is always NUL when written
constexpr std::size_t CONFIG_DHCP_OFFSET = 21;
constexpr std::size_t CONFIG_IP_OFFSET = 22;
constexpr std::size_t CONFIG_MASK_OFFSET = 26;
constexpr std::size_t CONFIG_GATEWAY_OFFSET = 30;
constexpr std::size_t CONFIG_PORT_OFFSET = 34;
static_assert(CONFIG_PORT_OFFSET + 2 == CONFIG_RECORD_SIZE);
constexpr std::uint16_t USBIP_SERVICE_PORT = 3240;

struct ConfigRecord {
    std::array<char, CONFIG_ALIAS_SIZE> alias{};  // ANSI bytes, NUL-terminated
    std::uint8_t dhcp = 0;                        // 0 off, 1 on
    std::array<std::uint8_t, 4> ip{};             // dotted order
    std::array<std::uint8_t, 4> mask{};
    std::array<std::uint8_t, 4> gateway{};
    std::uint16_t port = 0;

    // String-copy bounded to 21 bytes, then byte 20 := NUL: a longer text keeps its
    // first 20 bytes.
    void set_alias(std::string_view ansi);
    // The text up to the first NUL within bytes 0..19: at most 20 bytes.
    std::string alias_text() const;
};

// Writes the 36 record bytes at `payload` (port little-endian); the rest of the
// payload is left alone.
void write_config_record(const ConfigRecord& record, std::uint8_t* payload);
// Reads the 36 bytes at `payload` as they stand (no NUL is forced into the alias).
ConfigRecord read_config_record(const std::uint8_t* payload);
