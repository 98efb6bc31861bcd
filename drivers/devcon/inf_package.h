// A driver package as the installer reads it: a small INF-style text of sections and
// "Key = Value" lines naming the interface class, the hardware id and the daemon
// program that lies beside the file.
#pragma once

#include <string>

namespace drivers::devcon {

struct InfPackage {
    std::string class_guid;   // [Version] ClassGuid
    std::string hardware_id;  // [Driver] HardwareId
    std::string program;      // [Driver] Program, a file name beside the package
    std::string service;      // [Driver] Service, the daemon's system service (optional)
    std::string folder;       // the package's folder
};

// 0, or -1 with `error` set (unreadable file, missing key, a program name with a slash).
int read_inf_package(const std::string& path, InfPackage& out, std::string& error);

// Hardware ids compare without regard to letter case.
bool same_hardware_id(const std::string& a, const std::string& b);

}  // namespace drivers::devcon
