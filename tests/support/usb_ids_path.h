// Where the tests and benchmarks find a real usb.ids: the copy the build places beside
// the program, else the system's list.
#pragma once

#include <unistd.h>

#include <string>

namespace talv_test {

inline std::string real_usb_ids_path() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<std::size_t>(n));
        dir.resize(dir.rfind('/') + 1);
        if (access((dir + "usb.ids").c_str(), R_OK) == 0) return dir + "usb.ids";
    }
    return "/usr/share/misc/usb.ids";
}

}  // namespace talv_test
