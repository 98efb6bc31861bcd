// Reading vhci_hcd's port tables. The folder <sysfs>/devices/platform/vhci_hcd.0 holds
// one status file per controller ("status", "status.1", ...) and "nports", the number of
// ports of all controllers together. Each status file has a line of column names and
// then one line per port:
//
//   hub port sta spd dev      sockfd local_busid
//   hs  0000 004 000 00000000 000000 0-0
//
// hub "hs" (USB 2 root hub) or "ss" (SuperSpeed root hub); port: the number the attach
// and detach files take; sta: 004 free, 006 in use; dev: busnum << 16 | devnum in hex;
// sockfd: the descriptor number the attaching process handed over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace drivers {

inline constexpr int kVhciPortFree = 4;
inline constexpr int kVhciPortUsed = 6;

struct VhciPort {
    bool super_speed = false;
    int port = -1;
    int state = 0;
    std::uint32_t speed = 0;
    std::uint32_t devid = 0;
    long sockfd = 0;
};

// The port lines of one status file's text, in its order. Lines that do not parse are
// skipped.
std::vector<VhciPort> parse_vhci_status(std::string_view text);

// The status file names to read: "status", then "status.1" ... for the controllers that
// `nports` leaves room for (each has at least one port of either kind).
std::vector<std::string> vhci_status_names(int nports);

// Reads every controller's table from `dir` (the vhci_hcd.0 folder). False when not even
// the first status file can be read. Each file is read up to a bounded size.
bool read_vhci_ports(const std::string& dir, std::vector<VhciPort>& out);

// The contents of a small file, at most `limit` bytes; false when it cannot be opened.
// Links are not followed.
bool read_small_file(const std::string& path, std::size_t limit, std::string& out);

}  // namespace drivers
