// The device table: the boxes that answer discovery, one row per MAC, as the device
// list shows them; the rule for which adapters the management protocol may use; and the
// texts (IP, MAC, version) in which both faces show a box. No window code: the window
// writes the changed cells into its list, the command line prints the rows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "mgmt/mgmt_packet.h"
#include "platform/adapters.h"

constexpr int MAX_ADAPTERS = 16;
constexpr int MAX_DEVICES = 256;

// ---------------------------------------------------------------------------------------
// Texts

// "%u.%u.%u.%u" of four bytes in dotted order.
std::string ipv4_text(const std::uint8_t* four);
std::string ipv4_text(const std::array<std::uint8_t, 4>& ip);
// "%02X:%02X:%02X:%02X:%02X:%02X".
std::string mac_text(const std::array<std::uint8_t, MAC_SIZE>& mac);
// "%d.%d" of the version bytes of a discovery reply. The box numbers the major versions
// of its firmware from 0, the people who use it from 1: the major byte is shown plus one
// (bytes 0 and 3 read "1.3"), the minor one as it stands. This is the only place that
// adds the one.
std::string version_text(std::uint8_t major, std::uint8_t minor);
// What the version cell of a row holds when every reply carried the row's version: empty
// while it is still 255/255 (a new row's), else version_text.
std::string version_cell(const DeviceRecord& row);

// ---------------------------------------------------------------------------------------
// Adapters

// An adapter the protocol may run on: up, not the software loopback, with an IPv4
// address (its first one is the one used). At most MAX_ADAPTERS of them are listed, in
// the system's order.
bool adapter_is_usable(const platform::adapters::Adapter& adapter);

// ---------------------------------------------------------------------------------------
// The table

// The list's columns.
constexpr int COLUMN_ALIAS = 0;
constexpr int COLUMN_IP = 1;
constexpr int COLUMN_MAC = 2;
constexpr int COLUMN_VERSION = 3;

// What one discovery reply changed: the row, whether it is new, and the cells whose
// text changed, in the order they are to be written. Texts are ANSI bytes.
struct DeviceTableChange {
    struct Cell {
        int column = 0;
        std::string text;
    };
    int row = -1;
    bool inserted = false;
    std::vector<Cell> cells;
};

class DeviceTable {
  public:
    int row_count() const { return row_count_; }
    const DeviceRecord& row(int index) const { return rows_[static_cast<std::size_t>(index)]; }
    // The row of `mac`, or -1.
    int find(const std::array<std::uint8_t, MAC_SIZE>& mac) const;
    void clear() { row_count_ = 0; }

    // Takes one discovery reply (288 bytes; byte 69 is set to NUL before the alias is
    // read) into the row of its MAC, adding a row for a new box: the row index, or -1
    // when the box is new and the table already holds MAX_DEVICES rows. `change` tells
    // which cells to write.
    int update(std::uint8_t* reply, DeviceTableChange& change);

  private:
    std::array<DeviceRecord, MAX_DEVICES> rows_{};
    int row_count_ = 0;
};
