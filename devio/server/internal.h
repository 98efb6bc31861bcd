// What the server side's files share beyond devio_server.h: the socket and entry a server
// publishes, and the credentials check of a connecting peer.
#pragma once

#include <optional>
#include <string>

#include "devio/wire/registry.h"

namespace devio {

// Binds and listens on a local stream socket at `path` (non-blocking, created with mode
// 0660, or 0666 with `open_to_all`; its group is the folder's). A live socket there is EADDRINUSE;
// whatever else is at the name (a dead daemon's socket, a link) is removed, never followed. The
// descriptor, or -1 with errno set.
int listen_at(const std::string& path, bool open_to_all = false);

// Writes the entry file whole (a temporary file renamed into place), mode 0640 (0644
// with `open_to_all`). 0, or -1
// with errno set.
int write_entry_file(const std::string& path, const RegistryEntry& entry, bool open_to_all = false);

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

}  // namespace devio
