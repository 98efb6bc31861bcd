#include "drivers/host/host.h"

#include <cstdio>
#include <cstdlib>

#include "devio/client/devio.h"
#include "devio/server/devio_server.h"
#include "drivers/host/daemon_log.h"
#include "drivers/host/emulated_host.h"
#include "drivers/host/kernel_host.h"

namespace drivers {
namespace {

// Beside the device I/O registry, so that the records live as long as the kernel's state
// (both go with a reboot) and in a folder the daemons already keep safe.
std::string records_dir_of(const HostOptions& options) {
    if (!options.records_dir.empty()) return options.records_dir;
    std::string why;
    if (devio::prepare_registry_dir(why) != 0) {
        drivers::log_line(drivers::LogLevel::Error, "%s", why.c_str());
        return "";
    }
    return devio::registry_dir() + "/kernel-ports";
}

}  // namespace

std::string sysfs_root_of(const HostOptions& options) {
    if (!options.sysfs_root.empty()) return options.sysfs_root;
    const char* env = std::getenv("TALV_VHCI_SYSFS");
    return env != nullptr && *env != 0 ? env : "/sys";
}

std::unique_ptr<Host> make_host(const HostOptions& options, std::string& error) {
    const std::string kind = options.kind.empty() ? "kernel" : options.kind;
    if (kind == "kernel") {
        std::string root = sysfs_root_of(options);
        if (!KernelHost::loaded(root)) {
            error = KernelHost::kNotLoaded;
            return nullptr;
        }
        std::string records = options.owner.empty() ? "" : records_dir_of(options);
        return std::make_unique<KernelHost>(root, options.owner, records);
    }
    if (kind == "emulated") return std::make_unique<EmulatedHost>();
    error = "unknown host '" + kind + "' (kernel or emulated)";
    return nullptr;
}

}  // namespace drivers
