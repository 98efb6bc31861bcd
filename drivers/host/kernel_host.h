// The kernel host: Linux's vhci_hcd driven through the files of its sysfs folder,
// <root>/devices/platform/vhci_hcd.0 (nports, status, attach, detach). The root is a
// parameter so that tests can hand it a folder that plays sysfs.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "drivers/host/host.h"
#include "platform/thread_annotations.h"

namespace drivers {

class KernelHost : public Host {
  public:
    explicit KernelHost(std::string sysfs_root);
    ~KernelHost() override;

    static std::string controller_dir(const std::string& sysfs_root);

    const char* name() const override { return "kernel"; }
    std::uint32_t kind() const override;
    // The id is the controller's port number.
    int attach(int fd, const ImportedDevice& device) override;
    void detach(int id) override;
    bool query(int id, PortState& out) override;
    int run_workload(int id, const Workload& work) override;

    // One line of the status file.
    struct PortLine {
        bool super_speed = false;  // "ss" hub, else "hs"
        int port = -1;
        int state = 0;
    };
    // The ports the status file lists, in its order; false when it cannot be read.
    bool read_status(std::vector<PortLine>& out) const;

  private:
    int write_file(const char* name, const std::string& text) const;

    const std::string dir_;
    platform::Mutex mutex_;
    std::map<int, int> fds_ TALV_GUARDED_BY(mutex_);  // port -> connection we handed over
};

}  // namespace drivers
