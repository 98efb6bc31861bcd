// The kernel host: Linux's vhci_hcd driven through the files of its sysfs folder,
// <root>/devices/platform/vhci_hcd.0 (nports, status of every controller, attach,
// detach). The root is a parameter so that tests can hand it a folder that plays sysfs.
//
// A port is ours while the status shows it taken (not free) with the descriptor number
// we handed over. When the kernel lets it go (the box went away, the connection broke) or somebody
// else's descriptor shows there, the device is gone: it is dropped without writing
// detach, which could only take away another program's device.
//
// With an owner, every attached port is noted in PortRecords, so that the same daemon
// started again takes back the devices the kernel still holds for it (recovered()). The
// records' lock is then the one arbiter of port choice between the two daemons, and the
// record decides whose a port is: descriptor numbers are small and both daemons hand
// out the same ones, so a port whose record names the other daemon (or no record) is
// never taken back, detached or counted as ours, whatever number the status shows.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "drivers/host/host.h"
#include "drivers/host/port_records.h"
#include "drivers/host/vhci_status.h"
#include "platform/thread_annotations.h"

namespace drivers {

class KernelHost : public Host {
  public:
    // `owner`: the daemon's name in the records; "" keeps none. `records_dir`: their
    // folder.
    explicit KernelHost(std::string sysfs_root, std::string owner = "",
                        std::string records_dir = "");
    ~KernelHost() override;  // detaches every port still ours

    static std::string controller_dir(const std::string& sysfs_root);
    // Whether vhci_hcd is there (its controller folder exists).
    static bool loaded(const std::string& sysfs_root);
    static constexpr const char* kNotLoaded =
        "the kernel module vhci-hcd is not loaded: modprobe vhci-hcd";
    // A port the status has not yet shown as ours counts as there for this long after
    // the attach was written.
    static constexpr std::chrono::milliseconds kAttachGrace{1000};

    const char* name() const override { return "kernel"; }
    std::uint32_t kind() const override;
    // The id is the kernel's port number. -ENOSPC: no free port of the device's kind on
    // any controller; -ENXIO: vhci_hcd's status cannot be read; else the kernel's
    // refusal of the attach (EBUSY only after the ports it offered were all taken).
    int attach(int fd, const usbip::ImportedDevice& device) override;
    void detach(int id) override;
    bool query(int id, PortState& out) override;
    int run_workload(int id, const Workload& work) override;
    bool gone(int id) override;
    std::vector<int> gone_among(const std::vector<int>& ids) override;
    void describe(int id, int owner_port, const std::string& host, const std::string& service,
                  std::uint32_t attached_by) override;
    std::vector<RecoveredDevice> recovered() override;

    // Every controller's ports; false when vhci_hcd's status cannot be read.
    bool read_status(std::vector<VhciPort>& out) const;

  protected:
    // Writes `text` to the controller's file `name` (attach, detach): 0 or the errno of
    // the kernel's refusal. Tests stand in for the kernel's refusals here.
    virtual int write_file(const char* name, const std::string& text) const;

  private:
    struct Held {
        int fd = -1;  // the connection we handed over; -1 for a recovered port
        PortRecord record;
        std::chrono::steady_clock::time_point since;
        bool seen = false;  // the status has shown it ours
        // A driver answers for it (recovered ports: once recovered() handed them over).
        bool claimed = true;
    };

    static const VhciPort* find_port(const std::vector<VhciPort>& ports, int port);
    static bool shows_ours(const VhciPort* line, long sockfd);
    // The status shows our descriptor there and, where records are kept, the port's record
    // names this daemon with that descriptor.
    bool is_ours(const std::vector<VhciPort>& ports, int port, long sockfd) const;
    bool record_names_us(int port, long sockfd) const;
    void reconcile() TALV_REQUIRES(mutex_);
    // gone() against a status read once (`status` null when it could not be read).
    bool gone_locked(int id, const std::vector<VhciPort>* status) TALV_REQUIRES(mutex_);
    int attach_locked(int fd, const usbip::ImportedDevice& device) TALV_REQUIRES(mutex_);
    void release_locked(int id) TALV_REQUIRES(mutex_);
    // Forgets recovered ports no driver took over once the kernel has let them go.
    void forget_unclaimed(const std::vector<VhciPort>& ports) TALV_REQUIRES(mutex_);

    const std::string dir_;
    const std::string owner_;
    PortRecords records_;
    platform::Mutex mutex_;
    std::map<int, Held> held_ TALV_GUARDED_BY(mutex_);  // by kernel port
    std::vector<RecoveredDevice> recovered_ TALV_GUARDED_BY(mutex_);
};

}  // namespace drivers
