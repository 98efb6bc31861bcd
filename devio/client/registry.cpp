// The listing programs read from the registry folder, and the thread's last error.
#include "devio/wire/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

#include "devio/client/devio.h"
#include "devio/client/internal.h"

namespace devio {

namespace {

// One value per thread, so a failure on one thread cannot overwrite what another is about to read.
thread_local int t_last_error = 0;

bool ends_with(const std::string& s, const std::string& suffix) {
    // Strictly longer, so a file named just like the suffix, which would leave an empty stem, is
    // turned down.
    return s.size() > suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct Listed {
    std::uint64_t published_ns;
    std::string stem;
    InterfaceInfo info;
};

}  // namespace

void set_last_error(int error) {
    t_last_error = error;
}
int last_error() {
    return t_last_error;
}

bool registry_denied() {
    // Checked with the effective ids. Only EACCES counts as denied: a missing folder gives false.
    return ::faccessat(AT_FDCWD, registry_dir().c_str(), R_OK | X_OK, AT_EACCESS) != 0 &&
           errno == EACCES;
}

int list_interfaces(const std::string& class_guid, std::vector<InterfaceInfo>& out) {
    out.clear();
    const std::string dir = registry_dir();
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    DIR* d = dir_fd < 0 ? nullptr : ::fdopendir(dir_fd);
    if (!d) {
        // Saved first, because close() may change errno.
        const int e = errno;
        if (dir_fd >= 0) ::close(dir_fd);
        if (e == ENOENT) return 0;
        set_last_error(e);
        return -1;
    }
    const std::string wanted = upper_ascii(class_guid);
    std::vector<Listed> found;
    while (const dirent* de = ::readdir(d)) {
        const std::string file = de->d_name;
        if (!ends_with(file, kEntrySuffix)) continue;
        // The stem names both halves of an interface: the entry file read here and the socket
        // whose path is built from it below.
        const std::string stem = file.substr(0, file.size() - std::strlen(kEntrySuffix));
        std::string text;
        if (!valid_stem(stem) || !read_small_file(dir_fd, de->d_name, text, kMaxRegistryFile))
            continue;
        const auto entry = parse_entry(text);
        if (!entry || upper_ascii(entry->class_guid) != wanted) continue;
        found.push_back(Listed{entry->published_ns, stem,
                               InterfaceInfo{upper_ascii(entry->class_guid), entry->hardware_id,
                                             dir + "/" + stem + kSocketSuffix}});
    }
    ::closedir(d);
    // readdir gives no useful order. Equal times fall back to the stem, so (5, "b"), (3, "c"), (5,
    // "a") become c, a, b.
    std::sort(found.begin(), found.end(), [](const Listed& a, const Listed& b) {
        return std::tie(a.published_ns, a.stem) < std::tie(b.published_ns, b.stem);
    });
    // Sockets are tried last, so only entries of the wanted class are probed; one that does not
    // accept is dropped without failing the listing.
    for (Listed& l : found) {
        if (socket_accepts(l.info.path)) out.push_back(std::move(l.info));
    }
    return 0;
}

}  // namespace devio
