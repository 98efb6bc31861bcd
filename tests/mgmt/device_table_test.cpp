/*
 * Checks the table that turns discovery replies into rows, the texts shown in its cells, and the
 * rule for which network adapters are usable. A Reply is packed into a packet, the table's update
 * takes it and fills a change record, and cells_of flattens that record for comparison. Rows are
 * kept between calls, so the cases of a table test depend on the order in which they run.
 */
#include "mgmt/device_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The defaults describe one valid box, so a test sets only what matters to it. The version bytes
// are raw: the major number is shown one higher, so 0 and 3 read as 1.3.
struct Reply {
    std::uint8_t mac_last = 1;
    std::uint8_t id_last = 1;
    std::array<std::uint8_t, 4> ip{10, 0, 0, 1};
    std::string alias;
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
};

MgmtPacket discovery_reply(const Reply& r) {
    MgmtPacket packet{};
    set_packet_command(packet.data(), REPLY_DISCOVER);
    const std::uint8_t mac[MAC_SIZE] = {2, 0, 0, 0, 0, r.mac_last};
    const std::uint8_t id[DEVICE_ID_SIZE] = {9, 9, 9, 9, 9, r.id_last};
    std::memcpy(packet_mac(packet.data()), mac, MAC_SIZE);
    std::memcpy(packet_device_id(packet.data()), id, DEVICE_ID_SIZE);
    std::memcpy(packet.data() + DISCOVERY_IP_OFFSET, r.ip.data(), 4);
    // At most 22 bytes are copied, so a longer alias cannot run on into the rest of the packet. An
    // alias of exactly 22 bytes has no ending zero among them.
    std::memcpy(packet.data() + DISCOVERY_ALIAS_OFFSET, r.alias.data(),
                std::min<std::size_t>(r.alias.size(), 22));
    packet[DISCOVERY_VERSION_MAJOR_OFFSET] = r.major;
    packet[DISCOVERY_VERSION_MINOR_OFFSET] = r.minor;
    return packet;
}

using Cells = std::vector<std::pair<int, std::string>>;

// Turns the change into plain pairs, so that one comparison covers the columns, the texts and
// their order.
Cells cells_of(const DeviceTableChange& change) {
    Cells cells;
    for (const auto& cell : change.cells) cells.emplace_back(cell.column, cell.text);
    return cells;
}

TEST(DeviceTable, EachReplyChangesOnlyTheCellsWhoseTextChanged) {
    struct Case {
        const char* what;
        Reply reply;
        int row;
        bool inserted;
        Cells cells;
    };
    // Each row lists only what differs from the last reply of the same box, so moving or removing
    // a case changes what later ones must expect. The MAC alone picks the row: a new device_id
    // stays in row 0. Version 255.255 yields no cell, and the later 9.0 then appears as 10.0.
    const Case cases[] = {
        {"a new box: MAC at once, then IP, alias and version",
         {1, 1, {10, 0, 0, 1}, "ONE", 0, 3},
         0,
         true,
         {{COLUMN_MAC, "02:00:00:00:00:01"},
          {COLUMN_IP, "10.0.0.1"},
          {COLUMN_ALIAS, "ONE"},
          {COLUMN_VERSION, "1.3"}}},
        {"the same reply again changes nothing", {1, 1, {10, 0, 0, 1}, "ONE", 0, 3}, 0, false, {}},
        {"a new alias rewrites its cell and keeps the row",
         {1, 1, {10, 0, 0, 1}, "RENAMED", 0, 3},
         0,
         false,
         {{COLUMN_ALIAS, "RENAMED"}}},
        {"a new device_id is taken without a cell",
         {1, 7, {10, 0, 0, 1}, "RENAMED", 0, 3},
         0,
         false,
         {}},
        {"a second box with an empty alias and version 255.255: no alias or version cell",
         {2, 1, {10, 0, 0, 2}, "", 255, 255},
         1,
         true,
         {{COLUMN_MAC, "02:00:00:00:00:02"}, {COLUMN_IP, "10.0.0.2"}}},
        {"its address and version change",
         {2, 1, {192, 168, 255, 254}, "", 9, 0},
         1,
         false,
         {{COLUMN_IP, "192.168.255.254"}, {COLUMN_VERSION, "10.0"}}},
        {"22 alias bytes: the first 21 count",
         {1, 7, {10, 0, 0, 1}, "ABCDEFGHIJKLMNOPQRSTUV", 0, 3},
         0,
         false,
         {{COLUMN_ALIAS, "ABCDEFGHIJKLMNOPQRSTU"}}},
    };
    // The table outlives the loop while the change record is fresh in each pass.
    DeviceTable table;
    for (const Case& c : cases) {
        MgmtPacket packet = discovery_reply(c.reply);
        DeviceTableChange change;
        EXPECT_EQ(table.update(packet.data(), change), c.row) << c.what;
        EXPECT_EQ(change.row, c.row) << c.what;
        EXPECT_EQ(change.inserted, c.inserted) << c.what;
        EXPECT_EQ(cells_of(change), c.cells) << c.what;
    }
    ASSERT_EQ(table.row_count(), 2);
    // The new device_id caused no cell change, so only reading the row shows that it was stored.
    EXPECT_EQ(table.row(0).device_id[5], 7);
    EXPECT_EQ(table.row(0).alias, "ABCDEFGHIJKLMNOPQRSTU");
    EXPECT_EQ(table.find(table.row(1).mac), 1);
}

TEST(DeviceTable, HoldsAtMost256BoxesAndKeepsUpdatingThem) {
    DeviceTable table;
    // The same change record serves every call here. The exact cell list expected further down
    // therefore also shows that update drops what earlier calls left in it.
    DeviceTableChange change;
    // Goes one past the limit, so that the last new box is turned away with -1 and gets no row.
    for (int i = 0; i < MAX_DEVICES + 1; ++i) {
        Reply r;
        r.mac_last = static_cast<std::uint8_t>(i);
        r.ip = {10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        MgmtPacket packet = discovery_reply(r);
        // The last MAC byte wraps at 256, so the upper part of the count goes into byte 4. Without
        // it box 256 would have the MAC of box 0 and would update row 0 instead of being refused.
        std::memset(packet_mac(packet.data()) + 4, i >> 8, 1);
        const int row = table.update(packet.data(), change);
        EXPECT_EQ(row, i < MAX_DEVICES ? i : -1) << i;
    }
    EXPECT_EQ(table.row_count(), MAX_DEVICES);

    Reply known;
    known.mac_last = 5;
    known.alias = "STILL";
    MgmtPacket packet = discovery_reply(known);
    EXPECT_EQ(table.update(packet.data(), change), 5);
    EXPECT_EQ(cells_of(change), (Cells{{COLUMN_IP, "10.0.0.1"}, {COLUMN_ALIAS, "STILL"}}));

    table.clear();
    EXPECT_EQ(table.row_count(), 0);
    // The packet that matched row 5 a moment ago is now inserted as row 0, so clearing also
    // forgets the known MACs.
    EXPECT_EQ(table.update(packet.data(), change), 0);
    EXPECT_TRUE(change.inserted);
}

TEST(DeviceTexts, IpMacAndVersion) {
    EXPECT_EQ(ipv4_text(std::array<std::uint8_t, 4>{0, 10, 255, 7}), "0.10.255.7");
    EXPECT_EQ(mac_text({0x02, 0xAB, 0x00, 0x0F, 0xF0, 0xFF}), "02:AB:00:0F:F0:FF");
    struct Case {
        std::uint8_t major, minor;
        const char* text;
    };
    // The major number is raised by one without wrapping in a byte, so 255 becomes 256. One byte
    // of 255 alone does not blank the version: 254 with 255 and 255 with 0 both give a text.
    for (const Case& c :
         {Case{0, 3, "1.3"}, Case{1, 0, "2.0"}, Case{254, 255, "255.255"}, Case{255, 0, "256.0"}}) {
        EXPECT_EQ(version_text(c.major, c.minor), c.text);
        DeviceRecord row;
        row.version_major = c.major;
        row.version_minor = c.minor;
        EXPECT_EQ(version_cell(row), c.text);
    }
    // A record that has taken no reply yet shows an empty cell, not a made-up version.
    EXPECT_EQ(version_cell(DeviceRecord{}), "");
}

TEST(Adapters, OnlyUpNonLoopbackAdaptersWithIpv4AreUsable) {
    namespace adapters = platform::adapters;
    struct Case {
        const char* what;
        adapters::OperStatus status;
        int type;
        bool ipv4;
        bool usable;
    };
    // Each refused adapter differs from the first row in one respect, so a failure points at the
    // rule that broke. An unknown state counts as not up.
    const Case cases[] = {
        {"up Ethernet with IPv4", adapters::OperStatus::Up, adapters::kIfTypeEthernet, true, true},
        {"up, other type", adapters::OperStatus::Up, adapters::kIfTypeOther, true, true},
        {"down", adapters::OperStatus::Down, adapters::kIfTypeEthernet, true, false},
        {"state unknown", adapters::OperStatus::Unknown, adapters::kIfTypeEthernet, true, false},
        {"loopback", adapters::OperStatus::Up, adapters::kIfTypeSoftwareLoopback, true, false},
        {"IPv6 only", adapters::OperStatus::Up, adapters::kIfTypeEthernet, false, false},
    };
    for (const Case& c : cases) {
        adapters::Adapter a;
        a.oper_status = c.status;
        a.if_type = c.type;
        if (c.ipv4) a.ipv4.push_back({192, 168, 1, 5});
        // Without IPv4 the adapter is given IPv6, so that case stands for one that has an address
        // of the wrong kind, not for one without any.
        a.has_ipv6 = !c.ipv4;
        EXPECT_EQ(adapter_is_usable(a), c.usable) << c.what;
    }
}

}  // namespace
