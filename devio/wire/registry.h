// The registry folder as both sides see it: its location, the entry a server writes
// beside its socket (one "key=value" line each) and the names of both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace devio {

// The registry folder: $TALV_DEVIO_DIR when set and not empty, else /run/talverinoksum.
std::string registry_dir();

// The largest file either side reads or writes in the folder.
inline constexpr std::size_t kMaxRegistryFile = 4096;

inline constexpr const char* kEntrySuffix = ".iface";
inline constexpr const char* kSocketSuffix = ".sock";

// The registry entry a server writes beside its socket, one "key=value" line each.
struct RegistryEntry {
    std::string class_guid;
    std::string hardware_id;
    std::uint64_t published_ns = 0;  // publishing time: the order of the listing
};

std::string format_entry(const RegistryEntry& entry);
std::optional<RegistryEntry> parse_entry(const std::string& text);

// GUID text in upper case (other characters kept).
std::string upper_ascii(std::string text);

// A stem is a file name part of [A-Za-z0-9_.-]+ not starting with '.'.
bool valid_stem(const std::string& stem);

// True when a local stream socket at `path` accepts connections (its server is alive).
bool socket_accepts(const std::string& path);

// Now, in nanoseconds of the real-time clock: the publishing time of entries.
std::uint64_t realtime_ns();

// Reads a small regular file of the folder `dir_fd`. Anything else there (a link, a FIFO,
// a folder, a device, a file past `max` bytes) is refused without waiting on it.
bool read_small_file(int dir_fd, const char* name, std::string& out, std::size_t max);

}  // namespace devio
