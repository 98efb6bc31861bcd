// The emulated host: a small USB stack of our own on each plugged device's USB/IP
// stream. It enumerates the device (device descriptor, the configuration's first nine
// bytes and then all of it, SET_CONFIGURATION), keeps the device in use, and on request
// runs a bulk workload, reporting what it moved and a checksum of it (host_control.h).
//
// Every device runs on a thread of its own. Sequence numbers come from one counter per
// host, so they never repeat across the ports of a daemon.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "drivers/host/host.h"
#include "platform/thread_annotations.h"

namespace drivers {

class EmulatedDevice;

// The name of each emulated device's thread (at most 15 characters, as a thread's name).
inline constexpr const char* kEmulatedHostThreadName = "emulated-host";

class EmulatedHost : public Host {
  public:
    EmulatedHost();
    ~EmulatedHost() override;

    const char* name() const override { return "emulated"; }
    std::uint32_t kind() const override;
    int attach(int fd, const usbip::ImportedDevice& device) override;
    void detach(int id) override;
    bool query(int id, PortState& out) override;
    int run_workload(int id, const Workload& work) override;
    bool gone(int id) override;

  private:
    std::shared_ptr<EmulatedDevice> find(int id);

    std::atomic<std::uint32_t> seqnums_{0};
    platform::Mutex mutex_;
    std::map<int, std::shared_ptr<EmulatedDevice>> devices_ TALV_GUARDED_BY(mutex_);
    int next_id_ TALV_GUARDED_BY(mutex_) = 0;
};

}  // namespace drivers
