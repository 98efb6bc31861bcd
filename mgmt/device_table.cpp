/*
 * Keeps one row per box and turns each discovery reply into the list of cells whose text changed,
 * so that a display can rewrite those alone. DeviceTable::update finds the row by MAC or appends
 * one, compares the reply with the stored texts and version, and stores what is new. The free
 * functions format the addresses and versions and decide which adapters qualify.
 */
#include "mgmt/device_table.h"

#include <cstdio>
#include <cstring>

std::string ipv4_text(const std::uint8_t* four) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned{four[0]}, unsigned{four[1]},
                  unsigned{four[2]}, unsigned{four[3]});
    return text;
}

std::string ipv4_text(const std::array<std::uint8_t, 4>& ip) {
    return ipv4_text(ip.data());
}

std::string mac_text(const std::array<std::uint8_t, MAC_SIZE>& mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

std::string version_text(std::uint8_t major, std::uint8_t minor) {
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d", major + 1, minor);
    return text;
}

std::string version_cell(const DeviceRecord& row) {
    if (row.version_major == 255 && row.version_minor == 255) return "";
    return version_text(row.version_major, row.version_minor);
}

bool adapter_is_usable(const platform::adapters::Adapter& adapter) {
    return adapter.oper_status == platform::adapters::OperStatus::Up &&
           adapter.if_type != platform::adapters::kIfTypeSoftwareLoopback && !adapter.ipv4.empty();
}

int DeviceTable::find(const std::array<std::uint8_t, MAC_SIZE>& mac) const {
    for (int index = 0; index < row_count_; ++index) {
        if (row(index).mac == mac) return index;
    }
    return -1;
}

int DeviceTable::update(std::uint8_t* reply, DeviceTableChange& change) {
    // Reset first, so that a full table returns with row -1 and no cells left from an earlier
    // reply.
    change = DeviceTableChange{};
    std::array<std::uint8_t, MAC_SIZE> mac{};
    std::memcpy(mac.data(), packet_mac(reply), MAC_SIZE);
    int index = find(mac);
    if (index < 0) {
        if (row_count_ >= MAX_DEVICES) return -1;
        index = row_count_++;
        DeviceRecord& fresh = rows_[static_cast<std::size_t>(index)];
        // clear() resets only the count, so a reused slot still holds an earlier box's data.
        // Without this, a text equal to the old one would not count as changed and its cell would
        // stay unwritten.
        fresh = DeviceRecord{};
        fresh.mac = mac;
        change.inserted = true;
        change.cells.push_back({COLUMN_MAC, mac_text(mac)});
    }
    change.row = index;
    DeviceRecord& rec = rows_[static_cast<std::size_t>(index)];
    // Refreshed without a cell, as the list has no column for it; target_of takes it from the row
    // to address the box.
    std::memcpy(rec.device_id.data(), packet_device_id(reply), DEVICE_ID_SIZE);

    std::string ip = discovery_ip_text(reply);
    if (ip != rec.ip_text) {
        rec.ip_text = ip;
        change.cells.push_back({COLUMN_IP, ip});
    }
    std::string alias = discovery_alias(reply);
    if (alias != rec.alias) {
        rec.alias = alias;
        change.cells.push_back({COLUMN_ALIAS, alias});
    }
    const std::uint8_t major = discovery_version_major(reply);
    const std::uint8_t minor = discovery_version_minor(reply);
    // One cell shows both bytes, so a change in either rewrites it: 0/3 to 0/4 turns 1.3 into 1.4.
    if (major != rec.version_major || minor != rec.version_minor) {
        rec.version_major = major;
        rec.version_minor = minor;
        change.cells.push_back({COLUMN_VERSION, version_text(major, minor)});
    }
    return index;
}
