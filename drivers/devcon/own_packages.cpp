/*
 * Limits which driver packages may be installed by matching them against a fixed table of two.
 * check_own_package_path works on the path alone and yields the resolved path to read from;
 * check_own_package_contents then compares what was read with the table row of the same hardware
 * id. Both return 0, or -1 with a reason in `why`.
 */
#include "drivers/devcon/own_packages.h"

#include <climits>
#include <cstdlib>

#include "contract/ude_contract.h"
#include "contract/vbus_contract.h"

namespace drivers::devcon {
namespace {

struct OwnPackage {
    const char* inf;  // below the installer's folder
    const char* hardware_id;
    const char* program;
    const char* service;
};

constexpr OwnPackage kOwnPackages[] = {
    {"ude/usbip2_ude.inf", UDE_HARDWARE_ID, "usbip_ude_driver", "talverinoksum-ude.service"},
    {"vhci/USBIPEnum.inf", USBVBUS_HARDWARE_ID, "usbip_vbus_driver", "talverinoksum-vhci.service"},
};

// realpath needs the file to exist, so a missing file and a failed lookup both give the empty
// string.
std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

const OwnPackage* package_with_id(const std::string& hardware_id) {
    for (const OwnPackage& p : kOwnPackages)
        if (same_hardware_id(p.hardware_id, hardware_id)) return &p;
    return nullptr;
}

}  // namespace

bool acting_for_another_user() {
    return std::getenv("PKEXEC_UID") != nullptr;
}

std::string own_folder() {
    const std::string self = resolved("/proc/self/exe");
    const auto slash = self.find_last_of('/');
    return slash == std::string::npos ? std::string() : self.substr(0, slash);
}

int check_own_package_path(const std::string& folder, const std::string& inf,
                           const std::string& hardware_id, std::string& own_inf, std::string& why) {
    const std::string path = resolved(inf);
    const OwnPackage* wanted = nullptr;
    // Paths are compared as text, so `folder` must already be resolved, as own_folder returns it.
    // An empty folder is excluded because "" + "/" + p.inf would match /ude/usbip2_ude.inf at the
    // root of the file system.
    for (const OwnPackage& p : kOwnPackages)
        if (!folder.empty() && !path.empty() && path == folder + "/" + p.inf) wanted = &p;
    if (wanted == nullptr) {
        why = inf + " is not one of the installer's own driver packages (" + folder + "/" +
              kOwnPackages[0].inf + ", " + folder + "/" + kOwnPackages[1].inf + ")";
        return -1;
    }
    if (!same_hardware_id(hardware_id, wanted->hardware_id)) {
        why = "hardware id " + hardware_id + " is not the one of " + inf + " (" +
              wanted->hardware_id + ")";
        return -1;
    }
    own_inf = path;
    return 0;
}

int check_own_package_contents(const InfPackage& package, std::string& why) {
    const OwnPackage* wanted = package_with_id(package.hardware_id);
    if (wanted == nullptr) {
        why = "the package names an unknown hardware id " + package.hardware_id;
        return -1;
    }
    // The values come from one row, so a known hardware id paired with the other package's program
    // is refused.
    if (package.program != wanted->program) {
        why = "the package names an unknown program " + package.program;
        return -1;
    }
    if (package.service != wanted->service) {
        why = "the package names an unknown service " +
              (package.service.empty() ? std::string("(none)") : package.service);
        return -1;
    }
    return 0;
}

}  // namespace drivers::devcon
