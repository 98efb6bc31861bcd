/*
 * Turns a package text into an InfPackage, one line at a time, and compares hardware ids. Each
 * line either switches the current section or is split at its first equals sign; required keys are
 * checked once reading ends. Section and key names are lowered before matching, but values keep
 * their case.
 */
#include "drivers/devcon/inf_package.h"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace drivers::devcon {
namespace {

// Carriage returns count as blanks because getline leaves them on CRLF lines.
std::string trim(const std::string& s) {
    auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

std::string lower(std::string s) {
    // Passing a negative char to tolower would be undefined, hence the unsigned parameter.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

bool same_hardware_id(const std::string& a, const std::string& b) {
    return lower(a) == lower(b);
}

int read_inf_package(const std::string& path, InfPackage& out, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return -1;
    }
    out = InfPackage{};
    auto slash = path.find_last_of('/');
    // "a/b.inf" gives "a", "b.inf" gives ".", and "/b.inf" keeps "/" instead of becoming empty.
    out.folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string section, line;
    while (std::getline(in, line)) {
        // A semicolon cuts the line anywhere, even inside a value.
        line = trim(line.substr(0, line.find(';')));
        if (line.empty()) continue;
        if (line.front() == '[' && line.back() == ']') {
            section = lower(trim(line.substr(1, line.size() - 2)));
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = lower(trim(line.substr(0, eq)));
        std::string value = trim(line.substr(eq + 1));
        // When a key repeats, the last value wins, even an empty one.
        if (section == "version" && key == "classguid") out.class_guid = value;
        if (section == "driver" && key == "hardwareid") out.hardware_id = value;
        if (section == "driver" && key == "program") out.program = value;
        if (section == "driver" && key == "service") out.service = value;
    }
    if (out.class_guid.empty() || out.hardware_id.empty() || out.program.empty()) {
        error = path + " is not a driver package (ClassGuid, HardwareId and Program needed)";
        return -1;
    }
    if (out.program.find('/') != std::string::npos) {
        error = path + " names a program outside its folder";
        return -1;
    }
    return 0;
}

}  // namespace drivers::devcon
