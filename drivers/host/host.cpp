#include "drivers/host/host.h"

#include <sys/stat.h>

#include <cstdlib>

#include "drivers/host/emulated_host.h"
#include "drivers/host/kernel_host.h"

namespace drivers {

std::string sysfs_root_of(const HostOptions& options) {
    if (!options.sysfs_root.empty()) return options.sysfs_root;
    const char* env = std::getenv("TALV_VHCI_SYSFS");
    return env != nullptr && *env != 0 ? env : "/sys";
}

std::unique_ptr<Host> make_host(const HostOptions& options, std::string& error) {
    std::string root = sysfs_root_of(options);
    std::string kind = options.kind;
    if (kind.empty()) {
        struct stat st {};
        kind = stat(KernelHost::controller_dir(root).c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                   ? "kernel"
                   : "emulated";
    }
    if (kind == "kernel") return std::make_unique<KernelHost>(root);
    if (kind == "emulated") return std::make_unique<EmulatedHost>();
    error = "unknown host '" + kind + "' (kernel or emulated)";
    return nullptr;
}

}  // namespace drivers
