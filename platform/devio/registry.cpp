// The registry folder: its location, its safety checks, the entries and sockets servers
// publish in it, who may open them, and the listing programs read.
#include <dirent.h>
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
#include <ctime>
#include <fstream>
#include <sstream>
#include <tuple>

#include "platform/devio/devio.h"
#include "platform/devio/devio_server.h"
#include "platform/devio/internal.h"

namespace platform::devio {

namespace {

// One value per thread, so a failure on one thread cannot overwrite the code another is about to
// read.
thread_local int t_last_error = 0;

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string(fallback);
}

bool ends_with(const std::string& s, const std::string& suffix) {
    // The strict comparison refuses a name that is nothing but the suffix, so the stem cut from a
    // match is never empty.
    return s.size() > suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool read_file(const std::string& path, std::string& out) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    out.clear();
    char buf[1024];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < 16384) out.append(buf, n);
    ::close(fd);
    // Zero means the end of the file was reached. A read error leaves -1, and a file that goes on
    // past the size limit leaves a positive count; both count as failure, so a truncated text is
    // never accepted.
    return n == 0;
}

// Holds the sort keys beside the result while the order is being settled; only info reaches the
// caller.
struct Listed {
    std::uint64_t published_ns;
    std::string stem;
    InterfaceInfo info;
};

// The peer's supplementary groups and effective gid, from /proc.
bool peer_in_group(pid_t pid, gid_t primary, unsigned group) {
    if (primary == group) return true;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        const bool groups = line.rfind("Groups:", 0) == 0;
        const bool gids = line.rfind("Gid:", 0) == 0;
        if (!groups && !gids) continue;
        // Parsing starts after the colon, and extraction stops at the end of the line: "Groups: 4
        // 24 27" yields 4, 24 and 27 in turn.
        std::istringstream fields(line.substr(line.find(':') + 1));
        unsigned g = 0;
        while (fields >> g) {
            if (g == group) return true;
        }
    }
    return false;
}

}  // namespace

void set_last_error(int error) {
    t_last_error = error;
}
int last_error() {
    return t_last_error;
}

std::string registry_dir() {
    return env_or("TALV_DEVIO_DIR", "/run/talverinoksum");
}
std::string devio_group_name() {
    return env_or("TALV_DEVIO_GROUP", "talverinoksum");
}

// The name is looked up afresh on each call. getgrnam_r returns 0 for an unknown group too and
// then leaves found null, hence both tests.
std::optional<unsigned> devio_group_id() {
    const std::string name = devio_group_name();
    group g{};
    group* found = nullptr;
    // Storage for the strings of the group record; it has to outlive the use of found.
    std::vector<char> buf(16384);
    if (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) != 0 || !found) {
        return std::nullopt;
    }
    return static_cast<unsigned>(found->gr_gid);
}

// Works on plain ASCII ranges, so the locale has no influence and the bytes of UTF-8 sequences
// pass unchanged.
std::string upper_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// With no slash allowed and no leading dot, a stem joined to the folder path cannot lead out of
// the folder. The dot rule also excludes the temporary names that write_entry_file uses.
bool valid_stem(const std::string& stem) {
    if (stem.empty() || stem[0] == '.' || stem.size() > 64) return false;
    return std::all_of(stem.begin(), stem.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-';
    });
}

std::string format_entry(const RegistryEntry& entry) {
    std::ostringstream out;
    out << "class=" << entry.class_guid << "\nhardware_id=" << entry.hardware_id
        << "\npublished=" << entry.published_ns << "\n";
    return out.str();
}

// Unknown keys and lines without "=" are skipped, and the last of several equal keys wins. The
// class and a valid publishing time are required; a missing hardware_id stays empty.
std::optional<RegistryEntry> parse_entry(const std::string& text) {
    RegistryEntry e;
    bool have_class = false, have_published = false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first "=" separates, so a value may itself contain one.
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "class") {
            e.class_guid = value;
            have_class = true;
        } else if (key == "hardware_id") {
            e.hardware_id = value;
        } else if (key == "published") {
            char* end = nullptr;
            // strtoull reports overflow through errno alone and does not clear it on success, so
            // an older error would otherwise reject a good number.
            errno = 0;
            e.published_ns = std::strtoull(value.c_str(), &end, 10);
            // The end check refuses trailing text such as "12x". An empty value would pass that
            // check, since end then points at the terminator, so it is tested separately.
            have_published = errno == 0 && end && *end == '\0' && !value.empty();
        }
    }
    if (!have_class || !have_published) return std::nullopt;
    return e;
}

bool socket_accepts(const std::string& path) {
    sockaddr_un addr{};
    // The comparison is >= because the terminator needs a byte of sun_path as well.
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking, so that a full backlog is reported as EAGAIN at once instead of holding the
    // caller.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // EAGAIN: the backlog is full, so somebody is listening.
    const bool alive = rc == 0 || errno == EAGAIN;
    ::close(fd);
    return alive;
}

// Collects matching entries, sorts them, then keeps those whose socket still answers. An entry
// that is unreadable, malformed or badly named is left out without failing the whole listing.
int list_interfaces(const std::string& class_guid, std::vector<InterfaceInfo>& out) {
    out.clear();
    const std::string dir = registry_dir();
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        // A folder that does not exist is an empty listing, not an error.
        if (errno == ENOENT) return 0;
        set_last_error(errno);
        return -1;
    }
    const std::string wanted = upper_ascii(class_guid);
    std::vector<Listed> found;
    while (const dirent* de = ::readdir(d)) {
        const std::string file = de->d_name;
        if (!ends_with(file, kEntrySuffix)) continue;
        const std::string stem = file.substr(0, file.size() - std::strlen(kEntrySuffix));
        std::string text;
        if (!valid_stem(stem) || !read_file(dir + "/" + file, text)) continue;
        const auto entry = parse_entry(text);
        // Both sides are in upper case here, so the GUID matches whatever case the caller or the
        // entry used.
        if (!entry || upper_ascii(entry->class_guid) != wanted) continue;
        found.push_back(Listed{entry->published_ns, stem,
                               InterfaceInfo{upper_ascii(entry->class_guid), entry->hardware_id,
                                             dir + "/" + stem + kSocketSuffix}});
    }
    ::closedir(d);
    // The stem breaks ties, which keeps the order independent of readdir: (5, b), (5, a), (3, z)
    // becomes z, a, b.
    std::sort(found.begin(), found.end(), [](const Listed& a, const Listed& b) {
        return std::tie(a.published_ns, a.stem) < std::tie(b.published_ns, b.stem);
    });
    for (Listed& l : found) {
        // An entry file can outlast its server, so the socket is tried before the interface is
        // listed.
        if (socket_accepts(l.info.path)) out.push_back(std::move(l.info));
    }
    return 0;
}

std::uint64_t realtime_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // The seconds are widened before multiplying, so the product is computed in 64 unsigned bits;
    // 2 s and 5 ns give 2000000005.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

int listen_at(const std::string& path, std::optional<unsigned> group) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // This probe has to come before the unlink below, which would otherwise take the name away
    // from a running server.
    if (socket_accepts(path)) {
        errno = EADDRINUSE;
        return -1;
    }
    ::unlink(path.c_str());  // a dead daemon's leftover
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 64) != 0) {
        // close may change errno, so the cause of the failure is kept across it.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    // Only the owner and the devio group may connect; the credential check still decides.
    if (group && ::chown(path.c_str(), static_cast<uid_t>(-1), *group) != 0) {
        // not a member of the group: only the owner and root get in
    }
    ::chmod(path.c_str(), 0660);
    return fd;
}

// Readers of path see the old entry or the complete new one, because the text goes to a temporary
// file that is then renamed over it.
int write_entry_file(const std::string& path, const RegistryEntry& entry,
                     std::optional<unsigned> group) {
    const std::string text = format_entry(entry);
    const auto slash = path.rfind('/');
    // The temporary file sits in the same folder, as rename cannot cross file systems:
    // "/x/a.iface" uses "/x/.a.iface.tmp". Without a slash, npos + 1 wraps to 0 and the whole path
    // is taken as the file name.
    const std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";
    ::unlink(tmp.c_str());
    // O_EXCL makes this fail if something has reappeared at the name since the unlink.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) return -1;
    if (group && ::fchown(fd, static_cast<uid_t>(-1), *group) != 0) {
        // readable by the owner alone then
    }
    ::fchmod(fd, 0640);
    // A short write counts as failure, since a partial entry must not be renamed into place.
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first in the condition so that the descriptor is released even after a failed
    // write.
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

// Root and this process's effective user pass at once; anyone else needs membership of group. With
// no group, or with unreadable credentials, the answer is no.
bool peer_may_open(int fd, std::optional<unsigned> group) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    if (cred.uid == 0 || cred.uid == ::geteuid()) return true;
    return group && peer_in_group(cred.pid, cred.gid, *group);
}

// Creates the folder if needed and then checks it, whether it is new or was already there. On
// failure why holds a message for the user and errno the cause.
int prepare_registry_dir(std::string& why) {
    const std::string dir = registry_dir();
    const auto gid = devio_group_id();
    // Mode 0700 keeps everyone else out until the group and the final mode are in place.
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // Group and mode are set after creation so that the umask cannot loosen or
        // tighten them.
        if (gid && ::chown(dir.c_str(), static_cast<uid_t>(-1), *gid) == 0) {
            ::chmod(dir.c_str(), 0770);
        } else {
            ::chmod(dir.c_str(), 0750);
        }
    } else if (errno != EEXIST) {
        // Building the message may change errno, so it is saved first and restored for the caller.
        const int e = errno;
        why = "cannot create " + dir + ": " + std::strerror(e);
        errno = e;
        return -1;
    }
    struct stat st {};
    // lstat examines the name itself, so a symbolic link to a directory is refused below as not a
    // directory.
    if (::lstat(dir.c_str(), &st) != 0) {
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
    if (!S_ISDIR(st.st_mode)) return refuse("not a directory");
    // The owner of a folder can change its mode and replace what is in it, so only root and this
    // process's user are accepted.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return refuse("owned by another user");
    if (st.st_mode & S_IWOTH) return refuse("writable by others");
    // Group write access is accepted for the devio group alone: if its gid is 970, mode 0770
    // passes with group 970 and is refused with group 100. If no such group exists, any group
    // write bit is refused.
    if ((st.st_mode & S_IWGRP) && !(gid && st.st_gid == *gid)) {
        return refuse("writable by a group other than " + devio_group_name());
    }
    return 0;
}

}  // namespace platform::devio
