// A folder that plays vhci_hcd's sysfs files for the kernel host's tests: controllers of
// `ports_each` ports (the first half "hs", the second "ss"), numbered on from one
// controller to the next, each with its own status file, replaced whole as the kernel's
// is never read half written. The folder cannot attach anything: run_kernel() takes each
// line written to attach at once, as the kernel does, marking the port taken with the
// descriptor number written; otherwise take_attach() does it when the test says.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/driver_test_support.h"

namespace talv_test {

inline constexpr int kVhciFree = 4, kVhciUsed = 6;

class FakeVhciSysfs {
  public:
    explicit FakeVhciSysfs(int controllers = 1, int ports_each = 8);
    ~FakeVhciSysfs();
    FakeVhciSysfs(const FakeVhciSysfs&) = delete;
    FakeVhciSysfs& operator=(const FakeVhciSysfs&) = delete;

    const std::string& root() const { return root_.path(); }
    const std::string& dir() const { return dir_; }

    // States of the first ports in order (4 free, 6 used by somebody else).
    void set_states(const std::vector<int>& states);
    void set_port(int port, int state, long sockfd, std::uint32_t devid = 0);
    // What the kernel does with the line written to attach; the port, or -1.
    int take_attach();
    void run_kernel();
    // The attach lines taken so far.
    std::vector<std::string> taken();
    // Waits up to 2 s until an attach of `port` has been taken.
    bool wait_taken(int port);

    std::string read(const std::string& name) const;
    // Replaces the file whole.
    void write(const std::string& name, const std::string& text);

  private:
    struct Port {
        bool super_speed = false;
        int state = kVhciFree;
        long sockfd = 0;
        std::uint32_t devid = 0;
        std::uint32_t speed = 0;
    };
    void publish();

    TempDir root_;
    std::string dir_;
    std::size_t ports_each_;
    std::mutex mutex_;
    std::vector<Port> ports_;
    std::vector<std::string> taken_;
    std::atomic<bool> stop_{false};
    std::thread kernel_;
};

}  // namespace talv_test
