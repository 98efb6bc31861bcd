/*
 * Reads and writes the fields of a management packet in place, at fixed byte offsets, and keeps no
 * state between calls. Order matters to the caller: build_discovery_request clears the whole
 * packet, so it comes before anything that fills a field, and put_product_name covers bytes 0 to
 * 21, where the tag and the mac lie in an addressed packet. Text fields may arrive without a NUL,
 * so their readers go through bounded_text.
 */
#include "mgmt/mgmt_packet.h"

#include <algorithm>
#include <cstring>

#include "mgmt/device_table.h"

std::uint16_t packet_command(const std::uint8_t* packet) {
    return load_le16(packet + COMMAND_OFFSET);
}

void set_packet_command(std::uint8_t* packet, std::uint16_t command) {
    store_le16(packet + COMMAND_OFFSET, command);
}

std::uint16_t packet_param(const std::uint8_t* packet) {
    return load_le16(packet + PARAM_OFFSET);
}

void set_packet_param(std::uint8_t* packet, std::uint16_t param) {
    store_le16(packet + PARAM_OFFSET, param);
}

namespace {

// Bytes of `bytes` up to the first NUL, looking at no more than `limit` bytes.
std::string bounded_text(const void* bytes, std::size_t limit) {
    const char* text = static_cast<const char*>(bytes);
    // A field without a NUL is taken whole: the search and the copy both stop at `limit`, so no
    // byte beyond the field is read.
    const void* nul = std::memchr(text, 0, limit);
    std::size_t length =
        nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : limit;
    return std::string(text, length);
}

}  // namespace

ProductNameField make_product_name_field(std::string_view name) {
    ProductNameField field{};
    std::size_t n = std::min(name.size(), field.size());
    std::copy_n(name.begin(), n, field.begin());
    // Like a bounded string copy: the name ends at its first NUL.
    auto nul = std::find(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(n), 0);
    // Drops what followed an embedded NUL: for "AB\0CD" n is 5, `nul` points at index 2, and C and
    // D are zeroed. A name of 22 bytes or more without a NUL leaves the field full, with no
    // terminator.
    std::fill(nul, field.end(), 0);
    return field;
}

void build_discovery_request(std::uint8_t* packet) {
    std::memset(packet, 0, MGMT_PACKET_SIZE);
    set_packet_command(packet, CMD_DISCOVER);
}

void put_product_name(std::uint8_t* packet, const ProductNameField& name) {
    std::memcpy(packet, name.data(), name.size());
}

std::string discovery_ip_text(const std::uint8_t* packet) {
    return ipv4_text(packet + DISCOVERY_IP_OFFSET);
}

std::string discovery_alias(std::uint8_t* packet) {
    packet[DISCOVERY_ALIAS_END] = 0;
    return bounded_text(packet + DISCOVERY_ALIAS_OFFSET,
                        DISCOVERY_ALIAS_END - DISCOVERY_ALIAS_OFFSET);
}

void address_packet(std::uint8_t* packet, const DeviceRecord& row) {
    std::memcpy(packet_mac(packet), row.mac.data(), MAC_SIZE);
    std::memcpy(packet_device_id(packet), row.device_id.data(), DEVICE_ID_SIZE);
}

bool packet_mac_equals(const std::uint8_t* packet, const std::array<std::uint8_t, MAC_SIZE>& mac) {
    return std::memcmp(packet_mac(packet), mac.data(), MAC_SIZE) == 0;
}

void ConfigRecord::set_alias(std::string_view ansi) {
    alias.fill(0);
    std::size_t n = std::min(ansi.size(), alias.size());
    // A 25-byte text copies 21 bytes here; the store after the loop then turns byte 20 into the
    // NUL.
    for (std::size_t i = 0; i < n && ansi[i] != '\0'; ++i) alias[i] = ansi[i];
    alias[CONFIG_ALIAS_SIZE - 1] = '\0';
}

std::string ConfigRecord::alias_text() const {
    return bounded_text(alias.data(), CONFIG_ALIAS_SIZE - 1);
}

void write_config_record(const ConfigRecord& record, std::uint8_t* payload) {
    std::memcpy(payload, record.alias.data(), CONFIG_ALIAS_SIZE);
    payload[CONFIG_DHCP_OFFSET] = record.dhcp;
    std::memcpy(payload + CONFIG_IP_OFFSET, record.ip.data(), 4);
    std::memcpy(payload + CONFIG_MASK_OFFSET, record.mask.data(), 4);
    std::memcpy(payload + CONFIG_GATEWAY_OFFSET, record.gateway.data(), 4);
    // Low byte first: port 3240 (0x0CA8) becomes A8 at offset 34 and 0C at offset 35.
    store_le16(payload + CONFIG_PORT_OFFSET, record.port);
}

ConfigRecord read_config_record(const std::uint8_t* payload) {
    ConfigRecord record;
    std::memcpy(record.alias.data(), payload, CONFIG_ALIAS_SIZE);
    // Taken as it came, so a value other than 0 or 1 reaches the caller.
    record.dhcp = payload[CONFIG_DHCP_OFFSET];
    std::memcpy(record.ip.data(), payload + CONFIG_IP_OFFSET, 4);
    std::memcpy(record.mask.data(), payload + CONFIG_MASK_OFFSET, 4);
    std::memcpy(record.gateway.data(), payload + CONFIG_GATEWAY_OFFSET, 4);
    record.port = load_le16(payload + CONFIG_PORT_OFFSET);
    return record;
}
