// The registry folder as both sides see it: where it is, the entry a server writes beside
// its socket, and the small reads both sides make in it.
#include "devio/wire/registry.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

namespace devio {

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string(fallback);
}

}  // namespace

// Reads a small regular file of the folder `dir_fd`. Anything else there (a link, a FIFO,
// a folder, a device, a file past `max` bytes) is refused without waiting on it.
bool read_small_file(int dir_fd, const char* name, std::string& out, std::size_t max) {
    const int fd =
        ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              static_cast<std::size_t>(st.st_size) <= max;
    out.clear();
    if (ok) {
        // The size is checked again while reading: the file may grow meanwhile.
        char buf[1024];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() <= max) {
            out.append(buf, static_cast<std::size_t>(n));
        }
        ok = n == 0 && out.size() <= max;
    }
    ::close(fd);
    return ok;
}

std::string registry_dir() {
    return env_or("TALV_DEVIO_DIR", "/run/talverinoksum");
}
std::string upper_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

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

std::optional<RegistryEntry> parse_entry(const std::string& text) {
    RegistryEntry e;
    bool have_class = false, have_published = false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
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
            errno = 0;
            e.published_ns = std::strtoull(value.c_str(), &end, 10);
            have_published = errno == 0 && end && *end == '\0' && !value.empty();
        }
    }
    if (!have_class || !have_published) return std::nullopt;
    return e;
}

bool socket_accepts(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // EAGAIN: the backlog is full, so somebody is listening.
    const bool alive = rc == 0 || errno == EAGAIN;
    ::close(fd);
    return alive;
}

std::uint64_t realtime_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace devio
