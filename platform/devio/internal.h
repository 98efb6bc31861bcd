// What the client and the server side of device I/O share beside the frames: the
// thread's last error, the registry entry's text form and the file names in the folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform::devio {

void set_last_error(int error);

// A plausible errno value from the daemon (a frame's or a ring slot's); anything else is
// garbage.
inline bool plausible_error(std::uint32_t e) {
    return e < 4096;
}

class Event;

// An operation that completes into `event` without a thread of its own attaches its
// descriptor as a source of the event: wait_any then polls `fd` beside the event and,
// when it is readable (or has hung up), runs `pump` on the waiting thread. The pump
// takes what has arrived and sets the event once the operation has ended. It may run
// on several threads at once and after the source has been detached, so it must hold
// what it touches. Returns a token for detach_source (never 0).
std::uint64_t attach_source(Event& event, int fd, std::function<void()> pump);
void detach_source(Event& event, std::uint64_t token);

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

// Binds and listens on a local stream socket at `path` (non-blocking, created with mode
// 0660; its group is the folder's). A live socket there is EADDRINUSE; whatever else is
// at the name (a dead daemon's socket, a link) is removed, never followed. The
// descriptor, or -1 with errno set.
int listen_at(const std::string& path);

// Writes the entry file whole (a temporary file renamed into place), mode 0640. 0, or -1
// with errno set.
int write_entry_file(const std::string& path, const RegistryEntry& entry);

// Now, in nanoseconds of the real-time clock: the publishing time of entries.
std::uint64_t realtime_ns();

// Who is at the other end of a connected local socket, and whether it may open handles:
// root, this process's user, and members of the devio group `group` (primary or
// supplementary, as the kernel recorded them at connect time). nullopt when the
// credentials cannot be read.
struct PeerCredentials {
    unsigned uid = 0;
    bool may_open = false;
};
std::optional<PeerCredentials> peer_credentials(int fd, std::optional<unsigned> group);

// The gid of the devio group, or nullopt when no such group exists.
std::optional<unsigned> devio_group_id();

}  // namespace platform::devio
