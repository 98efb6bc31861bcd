// The registry folder as a daemon keeps it: its safety checks, the entries and sockets
// servers publish in it, and who may open them.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "devio/server/devio_server.h"
#include "devio/server/internal.h"
#include "devio/wire/registry.h"

namespace devio {

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string(fallback);
}

// The peer's supplementary groups as the kernel recorded them when it connected.
bool peer_in_groups(int fd, unsigned group) {
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            return std::find(groups.begin(), groups.end(), static_cast<gid_t>(group)) !=
                   groups.end();
        }
        if (errno != ERANGE) return false;
        groups.resize(len / sizeof(gid_t) + 1);
    }
    return false;
}

// Serialises the umask changes of listen_at between the servers of this process.
std::mutex g_umask_mutex;

}  // namespace

std::string devio_group_name() {
    return env_or("TALV_DEVIO_GROUP", "talverinoksum");
}

std::optional<unsigned> devio_group_id() {
    const std::string name = devio_group_name();
    group g{};
    group* found = nullptr;
    std::vector<char> buf(16384);
    if (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) != 0 || !found) {
        return std::nullopt;
    }
    return static_cast<unsigned>(found->gr_gid);
}

int listen_at(const std::string& path, bool open_to_all) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISSOCK(st.st_mode) && socket_accepts(path)) {
            errno = EADDRINUSE;
            return -1;
        }
        // A dead daemon's socket, or anything else left at the name: the name is removed,
        // never followed.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The socket file gets mode 0660 as bind creates it (the owner and the folder's group
    // may connect), so there is no moment with a looser mode and nothing is changed by
    // path afterwards. bind applies the umask to the socket's own mode: both are set for
    // the call. The mask keeps the old execute bits so that files other threads create
    // meanwhile are not spoilt.
    // A daemon that decides per handle who may do what lets every local user connect.
    int rc = ::fchmod(fd, open_to_all ? 0666 : 0660);
    if (rc == 0) {
        std::lock_guard lock(g_umask_mutex);
        const mode_t old = ::umask(0);
        ::umask((old & 0110) | (open_to_all ? 0001 : 0007));
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        const int e = errno;
        ::umask(old);
        errno = e;
    }
    if (rc != 0 || ::listen(fd, 64) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int write_file_in_dir(const std::string& path, std::string_view text, mode_t mode = 0640) {
    const auto slash = path.rfind('/');
    const std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    // The group comes from the folder (setgid); the mode is set whatever the umask.
    bool written = ::fchmod(fd, mode) == 0;
    written = written && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    written = (::close(fd) == 0) && written;
    written = written && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!written) {
        const int e = errno != 0 ? errno : EIO;
        ::unlink(tmp.c_str());
        errno = e;
        return -1;
    }
    return 0;
}

int write_entry_file(const std::string& path, const RegistryEntry& entry, bool open_to_all) {
    // Every user who may connect finds the interface in the listing.
    return write_file_in_dir(path, format_entry(entry), open_to_all ? 0644 : 0640);
}

int write_registry_file(const std::string& name, std::string_view text) {
    if (!valid_stem(name) || text.size() > kMaxRegistryFile) {
        errno = EINVAL;
        return -1;
    }
    return write_file_in_dir(registry_dir() + "/" + name, text);
}

int read_registry_file(const std::string& name, std::string& text) {
    text.clear();
    if (!valid_stem(name)) {
        errno = EINVAL;
        return -1;
    }
    const std::string dir = registry_dir();
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (dir_fd < 0) return -1;
    errno = 0;
    const bool ok = read_small_file(dir_fd, name.c_str(), text, kMaxRegistryFile);
    const int e = errno != 0 ? errno : EINVAL;
    ::close(dir_fd);
    if (!ok) {
        text.clear();
        errno = e;
        return -1;
    }
    return 0;
}

std::optional<PeerCredentials> peer_credentials(int fd, std::optional<unsigned> group) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    PeerCredentials peer;
    peer.uid = cred.uid;
    peer.may_open = cred.uid == 0 || cred.uid == ::geteuid() ||
                    (group && (cred.gid == *group || peer_in_groups(fd, *group)));
    return peer;
}

namespace {

std::string uid_text(uid_t uid) {
    return uid == 0 ? std::string("root") : "uid " + std::to_string(uid);
}

// Checks an opened registry folder and gives it the devio group and its mode.
int settle_registry_dir(int fd, const std::string& dir, bool open_to_all, std::string& why) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        why = "cannot inspect " + dir + ": " + std::strerror(e);
        errno = e;
        return -1;
    }
    const auto refuse = [&](const std::string& reason) {
        why = dir + " is not safe: " + reason;
        errno = EPERM;
        return -1;
    };
    const uid_t me = ::geteuid();
    if (st.st_uid != me) {
        return refuse("owned by " + uid_text(st.st_uid) + ", not by " + uid_text(me));
    }
    if (st.st_mode & S_IWOTH) return refuse("writable by others");
    if (st.st_mode & S_IWGRP)
        return refuse("writable by its group (gid " + std::to_string(st.st_gid) + ")");
    // A group created after the folder is applied now. Only root may give the folder any
    // group; another user keeps its own when it is not a member.
    gid_t gid = st.st_gid;
    if (const auto devio_gid = devio_group_id(); devio_gid && *devio_gid != gid) {
        if (::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(*devio_gid)) == 0) {
            gid = static_cast<gid_t>(*devio_gid);
        } else if (me == 0) {
            const int e = errno;
            why =
                "cannot give " + dir + " to group " + devio_group_name() + ": " + std::strerror(e);
            errno = e;
            return -1;
        }
    }
    const auto devio_gid = devio_group_id();
    const mode_t wanted = open_to_all                        ? kOpenRegistryDirMode
                          : (devio_gid && gid == *devio_gid) ? kRegistryDirMode
                                                             : 0750;
    if ((st.st_mode & 07777) != wanted && ::fchmod(fd, wanted) != 0) {
        const int e = errno;
        why = "cannot set the mode of " + dir + ": " + std::strerror(e);
        errno = e;
        return -1;
    }
    return 0;
}

}  // namespace

int prepare_registry_dir(std::string& why, bool open_to_all) {
    why.clear();
    const std::string dir = registry_dir();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        const int e = errno;
        why = "cannot create " + dir + ": " + std::strerror(e);
        errno = e;
        return -1;
    }
    // Everything below works on the opened folder, never on its path again.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            why = dir + " is not safe: a symbolic link";
            errno = EPERM;
        } else if (e == ENOTDIR) {
            why = dir + " is not safe: not a directory";
            errno = EPERM;
        } else {
            why = "cannot open " + dir + ": " + std::strerror(e);
            errno = e;
        }
        return -1;
    }
    const int rc = settle_registry_dir(fd, dir, open_to_all, why);
    const int e = errno;
    ::close(fd);
    errno = e;
    return rc;
}

}  // namespace devio
