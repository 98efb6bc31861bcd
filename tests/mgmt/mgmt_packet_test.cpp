/*
 * Pins the byte layout of the 288-byte management packet, mostly by writing through the helpers
 * and reading raw offsets, so a writer and a reader that share the same mistake are still caught.
 * The cases go from the header fields and command classes to the configuration record and the
 * discovery reply, which are two different views of the payload starting at byte 32. Many buffers
 * are prefilled with a non-zero pattern to tell bytes that were written from bytes left alone. The
 * cases share no state and can run in any order.
 */
#include "mgmt/mgmt_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(MgmtPacket, DiscoveryRequestLayout) {
    MgmtPacket packet;
    // The fill makes leftovers visible: the zeros expected below must have been written by the two
    // calls.
    packet.fill(0xEE);
    build_discovery_request(packet.data());
    put_product_name(packet.data(), make_product_name_field());

    const char name[] = "TALVERINOKSUM";
    ASSERT_EQ(std::strlen(name), 13u);
    EXPECT_EQ(std::memcmp(packet.data(), name, 13), 0);
    // The name field is 22 bytes long, so it runs through bytes 16 to 21, where other packets
    // carry the MAC. The command word follows directly at 22.
    for (std::size_t i = 13; i < 22; ++i) EXPECT_EQ(packet[i], 0) << "byte " << i;
    EXPECT_EQ(packet[22], 4);
    EXPECT_EQ(packet[23], 0);
    for (std::size_t i = 24; i < MGMT_PACKET_SIZE; ++i) EXPECT_EQ(packet[i], 0) << "byte " << i;
}

// A name that fills the field has no NUL after it: 26 letters are cut to the 22 from A to V. A NUL
// inside the name ends the copy, so C and D do not appear behind it.
TEST(MgmtPacket, ProductNameFieldIsBoundedAndZeroFilled) {
    const ProductNameField longer = make_product_name_field("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    EXPECT_EQ(std::string(longer.begin(), longer.end()), "ABCDEFGHIJKLMNOPQRSTUV");
    const ProductNameField with_nul = make_product_name_field(std::string_view("AB\0CD", 5));
    EXPECT_EQ(with_nul[0], 'A');
    EXPECT_EQ(with_nul[1], 'B');
    for (std::size_t i = 2; i < with_nul.size(); ++i) EXPECT_EQ(with_nul[i], 0);
}

TEST(MgmtPacket, HeaderWordsAreLittleEndian) {
    MgmtPacket packet{};
    set_packet_command(packet.data(), 0x1234);
    set_packet_param(packet.data(), 0xABCD);
    EXPECT_EQ(packet[22], 0x34);
    EXPECT_EQ(packet[23], 0x12);
    EXPECT_EQ(packet[24], 0xCD);
    EXPECT_EQ(packet[25], 0xAB);
    EXPECT_EQ(packet_command(packet.data()), 0x1234);
    EXPECT_EQ(packet_param(packet.data()), 0xABCD);

    // The low byte comes first: 0x05 * 256 + 0x7F = 1280 + 127 = 1407.
    packet[24] = 0x7F;  // page 1407
    packet[25] = 0x05;
    EXPECT_EQ(packet_param(packet.data()), 1407);
}

// The MAC ends at byte 21 and the device id starts at 26; the four bytes between them hold the
// command and the parameter. Addressing a packet must leave those alone, so it can be done before
// or after they are set.
TEST(MgmtPacket, FieldPointers) {
    MgmtPacket packet{};
    EXPECT_EQ(packet_tag(packet.data()) - packet.data(), 0);
    EXPECT_EQ(packet_mac(packet.data()) - packet.data(), 16);
    EXPECT_EQ(packet_device_id(packet.data()) - packet.data(), 26);
    EXPECT_EQ(packet_payload(packet.data()) - packet.data(), 32);

    DeviceRecord row;
    row.mac = {1, 2, 3, 4, 5, 6};
    row.device_id = {7, 8, 9, 10, 11, 12};
    address_packet(packet.data(), row);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(packet[16 + i], i + 1);
        EXPECT_EQ(packet[26 + i], i + 7);
    }
    EXPECT_EQ(packet_command(packet.data()), 0);  // the words between stay untouched
    EXPECT_TRUE(packet_mac_equals(packet.data(), row.mac));
    // Changing the last byte shows that the comparison covers the whole address and not just its
    // beginning.
    row.mac[5] = 0x66;
    EXPECT_FALSE(packet_mac_equals(packet.data(), row.mac));
}

struct Classification {
    std::uint16_t command;
    bool reply, refusal, sealed_reply;
};

// Bit 0x80 marks a reply and 0x40 on top of it a refusal. A reply is sealed unless it is a refusal
// or the discovery reply. 0x0104 has a high byte but no 0x80, so it is none of these.
TEST(MgmtPacket, CommandClassification) {
    const Classification cases[] = {
        {0x0005, false, false, false},  // a request echoed back: ignored
        {0x0081, true, false, true},   {0x0082, true, false, true},
        {0x0084, true, false, false},  // discovery reply travels in clear
        {0x0085, true, false, true},   {0x00BF, true, false, true},
        {0x00C1, true, true, false},   {0x00FF, true, true, false},
        {0x0184, true, false, true},  // only the whole word 0x0084 is the discovery reply
        {0x0104, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(is_reply(c.command), c.reply);
        EXPECT_EQ(is_refusal(c.command), c.refusal);
        EXPECT_EQ(is_sealed_reply(c.command), c.sealed_reply);
    }
    EXPECT_FALSE(is_sealed_request(CMD_DISCOVER));
    for (std::uint16_t cmd : {CMD_WRITE_CONFIG, CMD_QUERY_CONFIG, CMD_REBOOT, CMD_WRITE_PAGE}) {
        EXPECT_TRUE(is_sealed_request(cmd));
    }
}

// The record covers packet bytes 32 to 67: 21 for the alias, one for dhcp at 53, four each for
// address, mask and gateway, then the port. Port 3240 is 0x0CA8 and is stored as A8 0C.
TEST(ConfigRecord, RoundTripThroughPayload) {
    ConfigRecord record;
    record.set_alias("box-7");
    record.dhcp = 1;
    record.ip = {192, 168, 1, 10};
    record.mask = {255, 255, 255, 0};
    record.gateway = {192, 168, 1, 1};
    record.port = USBIP_SERVICE_PORT;

    MgmtPacket packet;
    packet.fill(0x5A);
    write_config_record(record, packet_payload(packet.data()));

    EXPECT_EQ(packet[66], 0xA8);
    EXPECT_EQ(packet[67], 0x0C);
    EXPECT_EQ(packet[53], 1);
    EXPECT_EQ(packet[54], 192);
    EXPECT_EQ(packet[57], 10);
    EXPECT_EQ(packet[58], 255);
    EXPECT_EQ(packet[65], 1);
    EXPECT_EQ(std::memcmp(packet.data() + 32, "box-7\0\0\0", 8), 0);
    // The last of the 21 alias bytes, zero here despite the 0x5A fill, so the unused rest of the
    // alias is written too.
    EXPECT_EQ(packet[52], 0);
    EXPECT_EQ(packet[68], 0x5A);  // nothing written past the record
    EXPECT_EQ(packet[31], 0x5A);

    const ConfigRecord back = read_config_record(packet_payload(packet.data()));
    EXPECT_EQ(back.alias, record.alias);
    EXPECT_EQ(back.alias_text(), "box-7");
    EXPECT_EQ(back.dhcp, 1);
    EXPECT_EQ(back.ip, record.ip);
    EXPECT_EQ(back.mask, record.mask);
    EXPECT_EQ(back.gateway, record.gateway);
    EXPECT_EQ(back.port, 3240);
}

// The alias array has 21 bytes and the last is kept for the NUL, so the 26 letters stop at T, the
// twentieth.
TEST(ConfigRecord, AliasKeepsAtMostTwentyBytes) {
    ConfigRecord record;
    record.set_alias("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    EXPECT_EQ(record.alias[19], 'T');
    EXPECT_EQ(record.alias[20], '\0');
    EXPECT_EQ(record.alias_text(), "ABCDEFGHIJKLMNOPQRST");

    // A box that fills all 21 bytes still yields at most 20.
    std::uint8_t payload[CONFIG_RECORD_SIZE];
    // No byte of this payload is zero, so the reader has to set the end of the alias itself
    // instead of searching for one.
    std::memset(payload, 'x', sizeof payload);
    EXPECT_EQ(read_config_record(payload).alias_text(), std::string(20, 'x'));
}

// Puts the address at 44, the alias at 48 and the version bytes at 70 and 71. The alias is copied
// without a terminator; a shorter one ends at the zeros the packet starts with. At most 22 bytes
// fit before the version.
MgmtPacket discovery_reply(const char* alias, std::size_t alias_len) {
    MgmtPacket packet{};
    set_packet_command(packet.data(), REPLY_DISCOVER);
    packet[44] = 10;
    packet[45] = 0;
    packet[46] = 255;
    packet[47] = 7;
    std::memcpy(packet.data() + 48, alias, alias_len);
    packet[70] = 0;
    packet[71] = 3;
    return packet;
}

TEST(DiscoveryReply, Readers) {
    MgmtPacket packet = discovery_reply("lab box", 7);
    EXPECT_EQ(discovery_ip_text(packet.data()), "10.0.255.7");
    EXPECT_EQ(discovery_alias(packet.data()), "lab box");
    EXPECT_EQ(discovery_version_major(packet.data()), 0);  // shown as 1.3
    EXPECT_EQ(discovery_version_minor(packet.data()), 3);
}

// The alias fills bytes 48 to 69, right up to the version bytes, and 'W' removes the zero that
// could have stopped a string read there.
TEST(DiscoveryReply, TwentyTwoAliasBytesYieldTheFirstTwentyOne) {
    MgmtPacket packet = discovery_reply("ABCDEFGHIJKLMNOPQRSTUV", 22);
    packet[70] = 'W';  // no NUL anywhere after the alias either
    EXPECT_EQ(discovery_alias(packet.data()), "ABCDEFGHIJKLMNOPQRSTU");
    // Reading the alias writes a NUL over its last byte, so the call changes the packet and the
    // letter V is gone afterwards.
    EXPECT_EQ(packet[69], 0);
}

// The version defaults to 255 rather than 0, because 0 is a value a reply can carry, as the major
// version above does.
TEST(DeviceRecord, NewRowDefaults) {
    DeviceRecord row;
    EXPECT_EQ(row.version_major, 255);
    EXPECT_EQ(row.version_minor, 255);
    EXPECT_TRUE(row.alias.empty());
    EXPECT_TRUE(row.ip_text.empty());
    EXPECT_EQ(row.mac, (std::array<std::uint8_t, 6>{}));
}

}  // namespace
