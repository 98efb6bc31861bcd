// The auto-attach keeper at scale, against the box simulator and the newer driver's
// daemon (emulated host) on a test network:
//  1. a device a rule wants appears on a box: the time until the driver holds it, over a
//     few rounds (the keeper lists each box once a second);
//  2. 64 boxes of 8 devices, 16 rules (some by address, some by MAC, some for any box):
//     the keeper's CPU share of one core once every wanted device is attached.
// Runs on the pc side of a test network (scripts/bench starts it through scripts/lan).
//   bench_autoattach [STEADY_SECONDS]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "attach/ude_client.h"
#include "autoattach/keeper.h"
#include "tests/support/box_sim_process.h"
#include "tests/support/driver_test_support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kUdeClass[] = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::size_t held_count() {
    std::vector<AttachedRow> rows;
    platform::Error why;
    return ude_attached_rows_all(rows, why) == 0 ? rows.size() : 0;
}

bool wait_count(std::size_t n, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (held_count() != n) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string mac_of(int box) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", box / 256, box % 256);
    return text;
}

struct Keeping {
    explicit Keeping(const std::string& dir) {
        autoattach::KeeperOptions options;
        options.rules_dir = dir;
        if (std::getenv("TALV_BENCH_LOG") != nullptr)
            options.log = [](const std::string& line) {
                std::fprintf(stderr, "%s\n", line.c_str());
            };
        keeper = std::make_unique<autoattach::Keeper>(options);
        thread = std::thread([this] { keeper->run(stop); });
    }
    ~Keeping() {
        stop.store(true);
        thread.join();
    }
    std::atomic<bool> stop{false};
    std::unique_ptr<autoattach::Keeper> keeper;
    std::thread thread;
};

int appearing(const std::string& rules) {
    talv_test::BoxSimProcess sim({"--boxes", "1", "--usb-devices", "1"});
    if (!sim.ready()) return 1;
    std::ofstream(rules + "/stick.conf")
        << "BOX=" << talv_test::box_ip(0) << "\nDEVICE=0781:5567\n";
    Keeping keeping(rules);
    std::this_thread::sleep_for(2s);
    std::vector<double> ms;
    for (int round = 0; round < 8; ++round) {
        sim.control("set 0 usb-devices 3");
        const auto appeared = Clock::now();
        if (!wait_count(1, 10s)) {
            std::fprintf(stderr, "bench_autoattach: not attached within 10 s\n");
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - appeared).count());
        // The device goes again: unplugged by hand, then gone from the box.
        sim.control("set 0 usb-devices 1");
        std::vector<AttachedRow> rows;
        platform::Error why;
        ude_attached_rows_all(rows, why);
        for (const AttachedRow& r : rows) ude_unplug_device(static_cast<int>(r.item), why);
        wait_count(0, 5s);
        // A different phase of the keeper's second each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(1300 + 170 * round));
    }
    std::sort(ms.begin(), ms.end());
    std::printf("appearing device attached after: median %.0f ms, worst %.0f ms (%zu rounds)\n",
                ms[ms.size() / 2], ms.back(), ms.size());
    std::remove((rules + "/stick.conf").c_str());
    return 0;
}

int at_scale(const std::string& rules, int steady_seconds) {
    constexpr int kBoxes = 64;
    std::vector<std::string> args = {"--boxes", std::to_string(kBoxes), "--usb-devices", "8"};
    for (int i = 0; i < kBoxes; ++i) {
        args.push_back("--box");
        args.push_back(std::to_string(i) + ":mac=" + mac_of(i));
    }
    talv_test::BoxSimProcess sim(args);
    if (!sim.ready()) return 1;
    // 16 rules: 8 boxes by address (bus id 1-1), 6 by MAC (the disk by its ids), one
    // camera on any box, and one rule for a kind of device no box has.
    std::size_t wanted = 0;
    for (int i = 0; i < 8; ++i, ++wanted)
        std::ofstream(rules + "/addr" + std::to_string(i) + ".conf")
            << "BOX=" << talv_test::box_ip(i) << "\nDEVICE=1-1\n";
    for (int i = 8; i < 14; ++i, ++wanted)
        std::ofstream(rules + "/mac" + std::to_string(i) + ".conf")
            << "BOX=mac:" << mac_of(i) << "\nDEVICE=0781:5567\n";
    std::ofstream(rules + "/camera.conf") << "BOX=*\nDEVICE=046d:0825\n";
    wanted += kBoxes;
    std::ofstream(rules + "/absent.conf") << "BOX=*\nDEVICE=dead:beef\n";
    const auto start = Clock::now();
    Keeping keeping(rules);
    if (!wait_count(wanted, 60s)) {
        std::fprintf(stderr, "bench_autoattach: %zu of %zu devices attached after 60 s\n",
                     held_count(), wanted);
        return 1;
    }
    const double all_s = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(3s);
    const double cpu_before = process_cpu_seconds();
    const auto steady = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(steady_seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - steady).count();
    const double cpu = process_cpu_seconds() - cpu_before;
    std::printf(
        "64 boxes x 8 devices, 16 rules: %zu devices attached after %.1f s; keeper "
        "%.2f %% of a core over %.0f s (this process: its box listings, discovery "
        "and driver listings)\n",
        wanted, all_s, 100.0 * cpu / wall, wall);
    return held_count() == wanted ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int steady_seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    if (std::getenv("TALV_LAN_NS") == nullptr) {
        std::fprintf(stderr, "bench_autoattach: run it through scripts/lan run\n");
        return 2;
    }
    talv_test::DevioRegistry registry;
    talv_test::DriverProcess daemon;
    if (!daemon.start(talv_test::driver_dir() + "/ude/usbip_ude_driver", {"--host=emulated"},
                      kUdeClass)) {
        std::fprintf(stderr, "bench_autoattach: the newer driver did not start\n");
        return 1;
    }
    talv_test::TempDir rules;
    if (const int rc = appearing(rules.path()); rc != 0) return rc;
    return at_scale(rules.path(), steady_seconds);
}
