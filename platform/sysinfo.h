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

// The folder that holds the program's own files (usb.ids, the driver folder), with a
// trailing '/'. In a build tree they lie beside the program; an installed program keeps
// them in its private library folder, found relative to the program's folder. "./"
// when the program's path is unavailable.
std::string program_files_dir();
// The same for a given program path and private folder (relative to the program's
// folder, or empty for none): the private folder when it exists, else the program's.
std::string program_files_dir_for(const std::string& program, const std::string& private_dir);

}  // namespace platform::sysinfo
