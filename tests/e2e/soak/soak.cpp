// talv_soak MINUTES: attaches, moves data through and detaches eight devices of the box
// simulator, through the older driver (this process's attach manager carries them) and
// then through the newer driver, over and over for MINUTES minutes; then compares the
// descriptors, threads and memory of this process and of both driver daemons with what
// they had after the first round. Run it on a test network (scripts/soak).
//
// Exit 0 when every round moved its data intact and the counts came back; 1 otherwise.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "attach/vhci.h"
#include "drivers/host/host_control.h"
#include "tests/support/box_sim_process.h"
#include "tests/support/driver_test_support.h"
#include "tests/support/eventually.h"
#include "usbip/usbip_windows.h"

namespace hc = drivers::host_control;
using namespace talv_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDevices = 8;
constexpr std::uint64_t kBytesPerWay = 256 * 1024;
constexpr const char* kUdeClass = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";

struct Usage {
    int fds = 0;
    int threads = 0;
    long rss_kib = 0;
};

int entries_in(const std::string& folder) {
    int n = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++n;
    }
    return n;
}

Usage usage_of(const std::string& pid) {
    Usage u;
    u.fds = entries_in("/proc/" + pid + "/fd");
    u.threads = entries_in("/proc/" + pid + "/task");
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::atol(line.c_str() + 6);
    }
    return u;
}

std::vector<std::uint8_t> le32(std::uint32_t v) {
    std::vector<std::uint8_t> b(4);
    put32(b, 0, v);
    return b;
}

// One driver's private host requests for a port.
struct HostPort {
    std::string path;
    std::uint32_t query;
    std::uint32_t run;
    int port;

    std::vector<std::uint8_t> state() const {
        return control(path, query, le32(static_cast<std::uint32_t>(port)), hc::kPortStateSize).out;
    }
    bool enumerated() const {
        std::vector<std::uint8_t> s = state();
        return s.size() == hc::kPortStateSize && get32(s, 8) == hc::kPortEnumerated;
    }
    bool start(std::uint32_t kind) const {
        std::vector<std::uint8_t> w(hc::kWorkloadSize, 0);
        put32(w, 0, hc::kWorkloadSize);
        put32(w, 4, static_cast<std::uint32_t>(port));
        put32(w, 8, kind);
        put32(w, 12, hc::kDefaultChunk);
        put32(w, 16, static_cast<std::uint32_t>(kBytesPerWay));
        return control(path, run, w, 0).ok;
    }
    // The finished workload's state, or empty when it failed or did not finish.
    std::vector<std::uint8_t> finished() const {
        std::vector<std::uint8_t> s;
        eventually(
            [&] {
                s = state();
                return s.size() == hc::kPortStateSize && get32(s, 24) >= hc::kWorkDone;
            },
            60000, 20);
        if (s.size() != hc::kPortStateSize || get32(s, 24) != hc::kWorkDone) return {};
        return s;
    }
};

// Writes to every device at once, reads it all back: true when every read brought back
// what was written.
bool move_data(const std::vector<HostPort>& ports) {
    std::vector<std::uint32_t> written(ports.size());
    for (const HostPort& p : ports) {
        if (!p.start(hc::kBulkWrite)) return false;
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
        std::vector<std::uint8_t> s = ports[i].finished();
        if (s.empty()) return false;
        written[i] = get32(s, 40);
    }
    for (const HostPort& p : ports) {
        if (!p.start(hc::kBulkRead)) return false;
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
        std::vector<std::uint8_t> s = ports[i].finished();
        if (s.empty() || get32(s, 40) != written[i] || get64(s, 32) != kBytesPerWay) return false;
    }
    return true;
}

bool older_driver_round(const std::string& path) {
    use_ude_driver = 0;
    for (int i = 0; i < kDevices; ++i) {
        if (attach_port(box_ip(i), "3240", "1-2") != 0) return false;
    }
    std::vector<HostPort> ports;
    for (int i = 0; i < kDevices; ++i) {
        AttachSlot& slot = attach_slots[i];
        if (!eventually([&] { return slot.port.load() > 0; }, 20000, 20)) return false;
        ports.push_back(HostPort{path, hc::kVbusQueryPort, hc::kVbusRunWorkload, slot.port.load()});
        if (!eventually([&] { return ports.back().enumerated(); }, 20000, 20)) return false;
    }
    const bool moved = move_data(ports);
    for (int i = 0; i < kDevices; ++i) detach_port(i);
    const bool ended = eventually(
        [] {
            for (const AttachSlot& slot : attach_slots) {
                if (slot.attempt_running.load() != 0) return false;
            }
            return true;
        },
        10000, 20);
    return moved && ended;
}

bool newer_driver_round(const std::string& path) {
    use_ude_driver = 1;
    std::vector<HostPort> ports;
    bool ok = true;
    for (int i = 0; i < kDevices && ok; ++i) {
        std::int32_t port = -1;
        platform::Error why;
        ok = ude_plugin_device(box_ip(i), "3240", "1-2", port, why) == 0;
        if (ok) ports.push_back(HostPort{path, hc::kUdeQueryPort, hc::kUdeRunWorkload, port});
    }
    for (const HostPort& p : ports) {
        ok = ok && eventually([&] { return p.enumerated(); }, 20000, 20);
    }
    ok = ok && move_data(ports);
    for (const HostPort& p : ports) ok = ude_unplug(p.port) == 0 && ok;
    return ok;
}

void print_usage(const char* who, const Usage& base, const Usage& end) {
    std::printf("%-12s fds %4d -> %4d   threads %3d -> %3d   rss %7ld -> %7ld KiB\n", who, base.fds,
                end.fds, base.threads, end.threads, base.rss_kib, end.rss_kib);
}

constexpr auto kSampleEvery = std::chrono::minutes(5);

void print_sample(int rounds, const Usage& tool, const Usage& vbus, const Usage& ude) {
    std::printf(
        "after round %d: rss tool %ld, vbus daemon %ld, ude daemon %ld KiB; fds %d/%d/%d; "
        "threads %d/%d/%d\n",
        rounds, tool.rss_kib, vbus.rss_kib, ude.rss_kib, tool.fds, vbus.fds, ude.fds, tool.threads,
        vbus.threads, ude.threads);
    std::fflush(stdout);
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in quarantine, so resident memory only tells of a
// leak without it (its own leak check runs at the end).
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif

// Descriptors and threads as they were; memory within a margin for the allocator's own
// caches.
bool back_to(const Usage& base, const Usage& end) {
    return end.fds <= base.fds && end.threads <= base.threads &&
           (!kJudgeMemory || end.rss_kib <= base.rss_kib + base.rss_kib / 10 + 4096);
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 0;
    if (minutes <= 0 || std::getenv("TALV_LAN_NS") == nullptr) {
        std::fprintf(stderr, "usage: talv_soak MINUTES (on a test network: scripts/soak)\n");
        return 2;
    }
    DevioRegistry registry;
    BoxSimProcess sim;
    if (!sim.start({"--boxes", std::to_string(kDevices), "--no-mgmt"})) {
        std::fprintf(stderr, "soak: the box simulator did not start\n");
        return 1;
    }
    DriverProcess vbus;
    DriverProcess ude;
    if (!vbus.start(driver_dir() + "/vhci/usbip_vbus_driver", {"--host=emulated"},
                    USBVBUS_CLASS_GUID) ||
        !ude.start(driver_dir() + "/ude/usbip_ude_driver", {"--host=emulated"}, kUdeClass)) {
        std::fprintf(stderr, "soak: a driver daemon did not start\n");
        return 1;
    }
    const std::string vbus_path = interface_path(USBVBUS_CLASS_GUID);
    const std::string ude_path = interface_path(kUdeClass);
    const std::string vbus_pid = std::to_string(vbus.pid());
    const std::string ude_pid = std::to_string(ude.pid());
    attach_manager_start();

    // The first round warms up what stays (names, buffers, caches); it sets the baseline.
    int rounds = 0;
    int failed = 0;
    auto round = [&] {
        const bool ok = older_driver_round(vbus_path) && newer_driver_round(ude_path);
        ++rounds;
        if (!ok) ++failed;
        std::printf("round %d: %s\n", rounds, ok ? "ok" : "FAILED");
        std::fflush(stdout);
    };
    round();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Usage tool_base = usage_of("self");
    const Usage vbus_base = usage_of(vbus_pid);
    const Usage ude_base = usage_of(ude_pid);
    const auto until =
        Clock::now() + std::chrono::milliseconds(static_cast<long long>(minutes * 60000));
    // A figure every few minutes shows a slow climb that the end alone would hide.
    auto next_sample = Clock::now() + kSampleEvery;
    while (Clock::now() < until) {
        round();
        if (Clock::now() >= next_sample) {
            next_sample += kSampleEvery;
            print_sample(rounds, usage_of("self"), usage_of(vbus_pid), usage_of(ude_pid));
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Usage tool_end = usage_of("self");
    const Usage vbus_end = usage_of(vbus_pid);
    const Usage ude_end = usage_of(ude_pid);
    attach_manager_stop();

    std::printf("%d rounds of %d devices per driver, %llu KiB each way per device, %d failed\n",
                rounds, kDevices, static_cast<unsigned long long>(kBytesPerWay / 1024), failed);
    print_usage("tool", tool_base, tool_end);
    print_usage("vbus daemon", vbus_base, vbus_end);
    print_usage("ude daemon", ude_base, ude_end);
    if (!kJudgeMemory) std::printf("(memory not judged under AddressSanitizer)\n");
    const bool steady =
        back_to(tool_base, tool_end) && back_to(vbus_base, vbus_end) && back_to(ude_base, ude_end);
    std::printf("%s\n", failed == 0 && steady ? "steady" : "NOT steady");
    return failed == 0 && steady ? 0 : 1;
}
