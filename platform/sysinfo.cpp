/*
 * Answers version queries from a process-wide atomic setting, with fixed numbers, and finds the
 * folder of the program's own files. The folder search takes the program's path from
 * /proc/self/exe, cuts it after the last slash and tries the private folder relative to that; each
 * failed step falls back to the program's folder.
 */
#include "platform/sysinfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>

#ifndef TALV_PRIVATE_DIR_FROM_BIN
#define TALV_PRIVATE_DIR_FROM_BIN ""
#endif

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

std::string program_files_dir_for(const std::string& program, const std::string& private_dir) {
    const std::size_t slash = program.rfind('/');
    // An empty path from program_path() ends here too.
    if (slash == std::string::npos) return "./";
    const std::string own = program.substr(0, slash + 1);
    if (private_dir.empty()) return own;
    // Canonical, so that the paths built from it are the ones the elevation policy names.
    char* installed = realpath((own + private_dir).c_str(), nullptr);
    // "/opt/a/bin/x" with "../lib/x" resolves to "/opt/a/lib/x", symlinks aside, and is returned
    // with a slash added.
    if (installed == nullptr) return own;
    std::string dir = installed;
    std::free(installed);
    struct stat info {};
    if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return own;
    // realpath leaves a trailing slash on the root folder alone.
    return dir.back() == '/' ? dir : dir + '/';
}

std::string program_files_dir() {
    return program_files_dir_for(program_path(), TALV_PRIVATE_DIR_FROM_BIN);
}

}  // namespace platform::sysinfo
