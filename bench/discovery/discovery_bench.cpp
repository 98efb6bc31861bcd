// End-to-end measure of discovery at scale: 256 simulated boxes answer the window's
// discovery every second. Reports the time from opening the window until all 256 rows
// are listed, and the program's CPU time per minute once the table is steady.
// Runs on the pc side of a test network (scripts/bench starts it through scripts/lan).
//   bench_discovery [STEADY_SECONDS]
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/config_dlg.h"
#include "platform/ui/testing.h"
#include "tests/support/box_sim_process.h"

namespace uit = platform::ui::testing;

namespace {

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    int steady_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (std::getenv("TALV_LAN_NS") == nullptr) {
        std::fprintf(stderr, "bench_discovery: run it through scripts/lan run\n");
        return 2;
    }
    talv_test::BoxSimProcess sim({"--boxes", "256", "--no-usbip"});
    if (!sim.ready()) {
        std::fprintf(stderr, "bench_discovery: the box simulator did not start\n");
        return 1;
    }
    uit::ensure_app();
    auto window = std::make_unique<ConfigDlg>();
    auto start = std::chrono::steady_clock::now();
    if (!window->Create()) return 1;
    bool listed = uit::pump_until([&] { return window->row_count() >= 256; }, 10000);
    double listed_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!listed) {
        std::fprintf(stderr, "bench_discovery: only %d rows after 10 s\n", window->row_count());
        return 1;
    }
    uit::pump(2000);  // settle
    double cpu_before = process_cpu_seconds();
    auto steady_start = std::chrono::steady_clock::now();
    uit::pump(steady_seconds * 1000);
    double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - steady_start).count();
    double cpu = process_cpu_seconds() - cpu_before;
    double per_minute = cpu * 60.0 / wall;
    std::printf("discovery: 256 rows listed after %.3f s\n", listed_s);
    std::printf(
        "discovery: steady state over %.1f s: CPU %.3f s, i.e. %.3f s per minute = %.2f %% of one "
        "core\n",
        wall, cpu, per_minute, per_minute / 60.0 * 100.0);
    window->SendMessage(platform::ui::Message{platform::ui::WM_COMMAND, platform::ui::IDCANCEL,
                                              platform::ui::BN_CLICKED, 0, 0});
    return 0;
}
