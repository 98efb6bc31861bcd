// Facts about the running system and program.
#pragma once

#include <string>

namespace platform::sysinfo {

struct Version {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned build = 0;
};

// The system version query. Answers like a current system (major 10) and returns
// true; returns false when the query fails. Tests replace the answer below.
bool query_version(Version& out);

enum class VersionAnswer { Current, Legacy6, Fail };
// Test seam: what query_version answers from now on (Current restores the default).
void set_version_answer(VersionAnswer answer);

// Full path of the running program (from /proc/self/exe); empty when unavailable.
std::string program_path();

}  // namespace platform::sysinfo
