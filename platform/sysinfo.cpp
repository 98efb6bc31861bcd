#include "platform/sysinfo.h"

#include <unistd.h>

#include <atomic>
#include <climits>

namespace platform::sysinfo {
namespace {
std::atomic<VersionAnswer> g_answer{VersionAnswer::Current};
}

bool query_version(Version& out) {
    switch (g_answer.load()) {
        case VersionAnswer::Fail:
            return false;
        case VersionAnswer::Legacy6:
            out = Version{6, 1, 7601};
            return true;
        case VersionAnswer::Current:
            break;
    }
    out = Version{10, 0, 19045};
    return true;
}

void set_version_answer(VersionAnswer answer) {
    g_answer.store(answer);
}

std::string program_path() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace platform::sysinfo
