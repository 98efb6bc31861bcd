#include "drivers/host/kernel_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "drivers/host/host_control.h"

namespace drivers {
namespace {

constexpr int kPortFree = 4;
constexpr int kPortUsed = 6;

bool wants_super_speed(std::uint32_t speed) {
    return speed >= kSpeedSuper;
}

}  // namespace

KernelHost::KernelHost(std::string sysfs_root) : dir_(controller_dir(sysfs_root)) {}

KernelHost::~KernelHost() {
    std::map<int, int> left;
    {
        platform::MutexGuard lock(mutex_);
        left.swap(fds_);
    }
    for (auto& [port, fd] : left) {
        write_file("detach", std::to_string(port));
        close(fd);
    }
}

std::uint32_t KernelHost::kind() const {
    return host_control::kHostKernel;
}

std::string KernelHost::controller_dir(const std::string& sysfs_root) {
    return sysfs_root + "/devices/platform/vhci_hcd.0";
}

bool KernelHost::read_status(std::vector<PortLine>& out) const {
    std::ifstream in(dir_ + "/status");
    if (!in) return false;
    std::string line;
    std::getline(in, line);  // column names
    out.clear();
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string hub;
        PortLine p;
        if (!(fields >> hub >> p.port >> p.state)) continue;
        if (hub != "hs" && hub != "ss") continue;
        p.super_speed = hub == "ss";
        out.push_back(p);
    }
    return true;
}

int KernelHost::write_file(const char* name, const std::string& text) const {
    int fd = open((dir_ + "/" + name).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return errno;
    ssize_t n = write(fd, text.data(), text.size());
    int error = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
    close(fd);
    return error;
}

int KernelHost::attach(int fd, const ImportedDevice& device) {
    platform::MutexGuard lock(mutex_);
    std::vector<PortLine> ports;
    if (!read_status(ports)) return -ENODEV;
    bool super = wants_super_speed(device.speed);
    for (const PortLine& p : ports) {
        if (p.super_speed != super || p.state != kPortFree || fds_.count(p.port)) continue;
        std::string text = std::to_string(p.port) + " " + std::to_string(fd) + " " +
                           std::to_string(device.devid()) + " " + std::to_string(device.speed);
        if (int e = write_file("attach", text)) return -e;
        fds_[p.port] = fd;
        return p.port;
    }
    return -ENOSPC;
}

void KernelHost::detach(int id) {
    int fd = -1;
    {
        platform::MutexGuard lock(mutex_);
        auto it = fds_.find(id);
        if (it == fds_.end()) return;
        fd = it->second;
        fds_.erase(it);
        write_file("detach", std::to_string(id));
    }
    close(fd);
}

bool KernelHost::query(int id, PortState& out) {
    out = PortState{};
    out.host = host_control::kHostKernel;
    {
        platform::MutexGuard lock(mutex_);
        if (!fds_.count(id)) return false;
    }
    std::vector<PortLine> ports;
    out.state = host_control::kPortDisconnected;
    if (read_status(ports))
        for (const PortLine& p : ports)
            if (p.port == id && p.state == kPortUsed) out.state = host_control::kPortEnumerated;
    return true;
}

int KernelHost::run_workload(int, const Workload&) {
    return ENOTSUP;
}

}  // namespace drivers
