// The older driver's whole path, emulated host -> driver daemon -> this program's
// forwarding loop -> box simulator and back, side by side with raw loopback TCP moving
// the same messages:
//   - bulk-IN throughput with 64 KiB URBs (one device with 1, 4 and 16 in flight, then
//     eight devices at once) and with 1 MiB URBs (1 and 4 in flight);
//   - the added latency of one small IN URB (8 bytes) over a raw round trip;
//   - the tool's CPU with eight idle attach workers.
// After the table, the figures to read at a glance: the path's share of raw loopback,
// the small URB's added latency, and the CPU of all three processes per GiB carried.
// The driver daemon and the box simulator are the ones built beside this program
// (TALV_DRIVER_DIR, TALV_BOX_SIM override them).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "attach/vhci.h"
#include "drivers/host/emulated_host.h"
#include "drivers/host/host_control.h"
#include "drivers/host/stream_io.h"
#include "tests/support/box_sim_process.h"
#include "tests/support/driver_test_support.h"
#include "tests/support/eventually.h"
#include "usbip/usbip_windows.h"

namespace hc = drivers::host_control;
using namespace talv_test;

namespace {

constexpr std::uint32_t kBigUrb = 64 * 1024;
constexpr std::uint32_t kMebibyteUrb = 1u << 20;
constexpr std::uint64_t kBulkTotal = 256ull << 20;
constexpr std::uint32_t kSmallUrb = 8;
constexpr std::uint64_t kSmallCount = 2000;
constexpr int kDevices = 8;

std::vector<std::uint8_t> le32(std::uint32_t v) {
    std::vector<std::uint8_t> b(4);
    put32(b, 0, v);
    return b;
}

// What the runs measured, for the summary after the table.
struct Figures {
    std::map<std::uint32_t, double> path_rate;  // bytes/s of 64 KiB URBs, by URBs in flight
    double out_rate = 0;                        // bytes/s of 64 KiB OUT URBs, 16 in flight
    double eight_rate = 0;
    double raw_rate = 0;
    double path_small_us = 0;
    double raw_small_us = 0;
    double chain_small_us = 0;
    // Over the bulk runs of 64 KiB URBs: this process (the tool), the driver daemon's
    // relay, the emulated host in the daemon that stands in for the kernel, and the box
    // simulator.
    std::array<double, 4> cpu_seconds{};
    double cpu_bytes = 0;
    double idle_percent = -1;
};
Figures figures;

// The CPU a process has used: this one (all its threads) by getrusage, others by /proc.
// The CPU in a stat file of /proc (a process's or one thread's); with `name`, only when
// that is the thread's name.
double cpu_seconds_in(const std::string& stat_path, const char* name = nullptr) {
    std::ifstream stat(stat_path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return 0;
    if (name != nullptr && text.substr(open + 1, close - open - 1) != name) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpu_seconds_of(pid_t pid) {
    return cpu_seconds_in("/proc/" + std::to_string(pid) + "/stat");
}

// The CPU of a process's threads of one name.
double cpu_seconds_of_threads(pid_t pid, const char* name) {
    double seconds = 0;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        seconds += cpu_seconds_in(task.path().string() + "/stat", name);
    }
    return seconds;
}

// ---- the whole path ---------------------------------------------------------------------
class Path {
  public:
    bool up() const { return up_; }
    const std::string& error() const { return error_; }

    Path() {
        const char* box_sim = std::getenv("TALV_BOX_SIM");
        if (box_sim == nullptr) setenv("TALV_BOX_SIM", TALV_DEFAULT_BOX_SIM, 1);
        if (std::getenv("TALV_DRIVER_DIR") == nullptr) {
            setenv("TALV_DRIVER_DIR", TALV_DEFAULT_DRIVER_DIR, 1);
        }
        registry_ = std::make_unique<DevioRegistry>();
        if (!vbus_.start(driver_dir() + "/vhci/usbip_vbus_driver", {"--host=emulated"},
                         USBVBUS_CLASS_GUID)) {
            error_ = "older driver daemon did not start";
            return;
        }
        std::string ips;
        for (int i = 0; i < kDevices; ++i) {
            ips_.push_back(loopback_box_ip(40 + i));
            ips += (i ? "," : "") + ips_.back();
        }
        if (!box_.start({"--ips", ips, "--no-mgmt", "--usb-devices", "2"})) {
            error_ = "box simulator did not start";
            return;
        }
        path_ = interface_path(USBVBUS_CLASS_GUID);
        use_ude_driver = 0;
        attach_manager_start();
        started_ = true;
        up_ = true;
    }
    ~Path() {
        if (started_) attach_manager_stop();
    }

    // Attaches the bulk device of boxes 0..n-1 and waits until each is enumerated.
    bool attach(int n) {
        for (int i = attached_; i < n; ++i) {
            if (attach_port(ips_[i], "3240", "1-2") != 0) return false;
        }
        for (int i = attached_; i < n; ++i) {
            bool enumerated = eventually(
                [&] {
                    int port = port_of(i);
                    if (port <= 0) return false;
                    auto s = query(port);
                    return s.size() == hc::kPortStateSize && get32(s, 8) == hc::kPortEnumerated;
                },
                10000);
            if (!enumerated) return false;
        }
        attached_ = std::max(attached_, n);
        return true;
    }

    // The CPU of this process (the tool), the daemon's relay, its emulated host and the
    // box simulator.
    std::array<double, 4> cpu_seconds() const;

    int port_of(int box) const {
        // Slots are booked in order, one per box.
        return attach_slots[box].port.load();
    }

    // Through one handle kept open, so that polling does not open a handle each time.
    std::vector<std::uint8_t> query(int port) {
        if (!queries_.valid()) {
            int error = 0;
            queries_ = devio::Device::open(path_, error);
        }
        std::vector<std::uint8_t> out(hc::kPortStateSize);
        std::size_t returned = 0;
        if (!queries_.control(hc::kVbusQueryPort, le32(static_cast<std::uint32_t>(port)), out,
                              returned)) {
            return {};
        }
        out.resize(returned);
        return out;
    }

    // `depth` URBs in flight (0: the host's default).
    bool start_read(int port, std::uint32_t urb, std::uint64_t total, std::uint32_t depth = 0) {
        return start_workload(hc::kBulkRead, port, urb, total, depth);
    }
    bool start_write(int port, std::uint32_t urb, std::uint64_t total, std::uint32_t depth) {
        return start_workload(hc::kBulkWrite, port, urb, total, depth);
    }
    bool start_workload(std::uint32_t kind, int port, std::uint32_t urb, std::uint64_t total,
                        std::uint32_t depth) {
        std::vector<std::uint8_t> w(hc::kWorkloadSizeWithDepth, 0);
        put32(w, 0, hc::kWorkloadSizeWithDepth);
        put32(w, 4, static_cast<std::uint32_t>(port));
        put32(w, 8, kind);
        put32(w, 12, urb);
        put32(w, 16, static_cast<std::uint32_t>(total));
        put32(w, 20, static_cast<std::uint32_t>(total >> 32));
        put32(w, 24, depth);
        return control(path_, hc::kVbusRunWorkload, w, 0).ok;
    }

    // The finished workload's microseconds, or -1.
    double wait_done(int port) {
        std::vector<std::uint8_t> s;
        eventually(
            [&] {
                s = query(port);
                return s.size() == hc::kPortStateSize && get32(s, 24) >= hc::kWorkDone;
            },
            120000);
        if (s.size() != hc::kPortStateSize || get32(s, 24) != hc::kWorkDone) return -1;
        return static_cast<double>(get64(s, 48));
    }

  private:
    std::unique_ptr<DevioRegistry> registry_;
    DriverProcess vbus_;
    BoxSimProcess box_;
    std::vector<std::string> ips_;
    std::string path_;
    devio::Device queries_;
    bool up_ = false;
    bool started_ = false;
    int attached_ = 0;
    std::string error_;
};

double process_cpu_seconds();

std::array<double, 4> Path::cpu_seconds() const {
    const double host = cpu_seconds_of_threads(vbus_.pid(), drivers::kEmulatedHostThreadName);
    return {process_cpu_seconds(), cpu_seconds_of(vbus_.pid()) - host, host,
            cpu_seconds_of(box_.pid())};
}

Path& path() {
    static Path p;
    return p;
}

void BM_BulkInThroughPath(benchmark::State& state) {
    Path& p = path();
    if (!p.up() || !p.attach(1)) return state.SkipWithError("path not up");
    const int port = p.port_of(0);
    const auto depth = static_cast<std::uint32_t>(state.range(0));
    double seconds = 0;
    const std::array<double, 4> cpu0 = p.cpu_seconds();
    for (auto _ : state) {
        if (!p.start_read(port, kBigUrb, kBulkTotal, depth)) return state.SkipWithError("workload");
        double us = p.wait_done(port);
        if (us <= 0) return state.SkipWithError("workload failed");
        state.SetIterationTime(us / 1e6);
        seconds += us / 1e6;
    }
    const std::array<double, 4> cpu1 = p.cpu_seconds();
    for (std::size_t i = 0; i < cpu1.size(); ++i) figures.cpu_seconds[i] += cpu1[i] - cpu0[i];
    figures.cpu_bytes += static_cast<double>(state.iterations() * kBulkTotal);
    figures.path_rate[depth] = static_cast<double>(state.iterations() * kBulkTotal) / seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkTotal));
}
BENCHMARK(BM_BulkInThroughPath)
    ->ArgName("in_flight")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Bulk-OUT, as a disk is written: each request carries its data to the box.
void BM_BulkOutThroughPath(benchmark::State& state) {
    Path& p = path();
    if (!p.up() || !p.attach(1)) return state.SkipWithError("path not up");
    const int port = p.port_of(0);
    double seconds = 0;
    for (auto _ : state) {
        if (!p.start_write(port, kBigUrb, kBulkTotal, 16)) return state.SkipWithError("workload");
        double us = p.wait_done(port);
        if (us <= 0) return state.SkipWithError("workload failed");
        state.SetIterationTime(us / 1e6);
        seconds += us / 1e6;
    }
    figures.out_rate = static_cast<double>(state.iterations() * kBulkTotal) / seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkTotal));
}
BENCHMARK(BM_BulkOutThroughPath)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// 1 MiB URBs, as a disk asks for with its largest requests: larger than the forwarding
// loop's first buffers, which grow once and keep their size.
void BM_BulkInMebibyteUrbsThroughPath(benchmark::State& state) {
    Path& p = path();
    if (!p.up() || !p.attach(1)) return state.SkipWithError("path not up");
    const int port = p.port_of(0);
    const auto depth = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        if (!p.start_read(port, kMebibyteUrb, kBulkTotal, depth)) {
            return state.SkipWithError("workload");
        }
        double us = p.wait_done(port);
        if (us <= 0) return state.SkipWithError("workload failed");
        state.SetIterationTime(us / 1e6);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkTotal));
}
BENCHMARK(BM_BulkInMebibyteUrbsThroughPath)
    ->ArgName("in_flight")
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// One small URB at a time: the time of each is the path's round trip, to set beside
// the raw one (BM_SmallInRawLoopback). With the host's usual four in flight, the time
// per URB is what the path sustains instead.
void BM_SmallInUrbThroughPath(benchmark::State& state) {
    Path& p = path();
    if (!p.up() || !p.attach(1)) return state.SkipWithError("path not up");
    const int port = p.port_of(0);
    const auto depth = static_cast<std::uint32_t>(state.range(0));
    double total_us = 0;
    for (auto _ : state) {
        if (!p.start_read(port, kSmallUrb, kSmallUrb * kSmallCount, depth)) {
            return state.SkipWithError("workload");
        }
        double us = p.wait_done(port);
        if (us <= 0) return state.SkipWithError("workload failed");
        state.SetIterationTime(us / 1e6 / kSmallCount);  // one URB per iteration
        total_us += us / kSmallCount;
    }
    if (depth == 1) figures.path_small_us = total_us / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SmallInUrbThroughPath)
    ->ArgName("in_flight")
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5);

void BM_BulkInEightDevicesAtOnce(benchmark::State& state) {
    Path& p = path();
    if (!p.up() || !p.attach(kDevices)) return state.SkipWithError("eight devices not up");
    double seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kDevices; ++i) {
            if (!p.start_read(p.port_of(i), kBigUrb, kBulkTotal / kDevices)) {
                return state.SkipWithError("workload");
            }
        }
        for (int i = 0; i < kDevices; ++i) {
            if (p.wait_done(p.port_of(i)) <= 0) return state.SkipWithError("workload failed");
        }
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        seconds += took;
    }
    figures.eight_rate = static_cast<double>(state.iterations() * kBulkTotal) / seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkTotal));
}
BENCHMARK(BM_BulkInEightDevicesAtOnce)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// ---- raw loopback TCP moving the same messages ------------------------------------------
// Two ends of a loopback TCP connection, without Nagle's delay.
bool tcp_pair(int& a, int& b) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    a = socket(AF_INET, SOCK_STREAM, 0);
    connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    b = accept(listener, nullptr, nullptr);
    close(listener);
    int one = 1;
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return a >= 0 && b >= 0;
}

bool read_all(int fd, std::uint8_t* p, std::size_t n) {
    return drivers::receive_all(fd, p, n) == 0;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    return drivers::send_all(fd, p, n) == 0;
}

// A peer that answers each 48-byte request header with a header and `reply_data` bytes,
// as a box answers IN URBs, and a client that sends the next request once the reply is in.
// With `relays`, the messages pass that many threads on the way, each only reading a
// message whole and writing it on: the bare cost of the hand-offs, with no work at them.
class RawLoopback {
  public:
    explicit RawLoopback(std::size_t reply_data, int relays = 0) : reply_(48 + reply_data, 0x5a) {
        std::vector<int> ends;  // [client, (relay up, relay down)..., peer]
        for (int i = 0; i <= relays; ++i) {
            int a = -1, b = -1;
            tcp_pair(a, b);
            ends.push_back(a);
            ends.push_back(b);
        }
        client_ = ends.front();
        peer_ = ends.back();
        fds_ = ends;
        for (int i = 0; i < relays; ++i) {
            const int up = ends[2 * i + 1], down = ends[2 * i + 2];
            threads_.emplace_back([this, up, down] {
                std::vector<std::uint8_t> header(48), reply(reply_.size());
                while (read_all(up, header.data(), header.size()) &&
                       write_all(down, header.data(), header.size()) &&
                       read_all(down, reply.data(), reply.size()) &&
                       write_all(up, reply.data(), reply.size())) {
                }
                shutdown(down, SHUT_RDWR);
            });
        }
        threads_.emplace_back([this] {
            std::vector<std::uint8_t> header(48);
            while (read_all(peer_, header.data(), header.size())) {
                if (!write_all(peer_, reply_.data(), reply_.size())) break;
            }
        });
    }
    ~RawLoopback() {
        shutdown(client_, SHUT_RDWR);
        for (std::thread& t : threads_) t.join();
        for (int fd : fds_) close(fd);
    }
    bool round_trip() {
        std::uint8_t header[48] = {};
        return write_all(client_, header, sizeof header) &&
               read_all(client_, in_.data(), reply_.size());
    }

  private:
    std::vector<std::uint8_t> reply_;
    std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(reply_.size());
    int client_ = -1;
    int peer_ = -1;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
};

void BM_BulkInRawLoopback(benchmark::State& state) {
    RawLoopback raw(kBigUrb);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!raw.round_trip()) return state.SkipWithError("raw loopback");
    }
    figures.raw_rate =
        static_cast<double>(state.iterations() * kBigUrb) /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigUrb));
}
BENCHMARK(BM_BulkInRawLoopback)->Unit(benchmark::kMicrosecond);

// Small round trips one after another: the microseconds of each, by the wall clock.
double small_round_trips(benchmark::State& state, RawLoopback& loop) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!loop.round_trip()) {
            state.SkipWithError("round trip");
            return 0;
        }
    }
    return 1e6 * std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(state.iterations());
}

void BM_SmallInRawLoopback(benchmark::State& state) {
    RawLoopback raw(kSmallUrb);
    figures.raw_small_us = small_round_trips(state, raw);
}
BENCHMARK(BM_SmallInRawLoopback)->Unit(benchmark::kMicrosecond);

// The path's round trip hands a small URB on six times (host -> driver daemon -> the
// tool's loop -> box and back); raw loopback does it twice. The same message through two
// relays costs what the six hand-offs cost on this machine, with nothing done at them.
void BM_SmallInBareChainOfSixHandOffs(benchmark::State& state) {
    RawLoopback chain(kSmallUrb, 2);
    figures.chain_small_us = small_round_trips(state, chain);
}
BENCHMARK(BM_SmallInBareChainOfSixHandOffs)->Unit(benchmark::kMicrosecond);

// ---- idle ---------------------------------------------------------------------------------
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The tool's own CPU while its eight workers look at idle slots, as a share of one core
// (counter "core_percent"); the path's other threads are idle meanwhile.
void BM_IdleWorkersCpu(benchmark::State& state) {
    attach_manager_stop();  // the path's attachments end; a fresh manager with idle slots
    attach_manager_start();
    for (auto _ : state) {
        double cpu0 = process_cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        // Long enough that a moment of a busy host does not decide the figure.
        std::this_thread::sleep_for(std::chrono::seconds(30));
        double cpu = process_cpu_seconds() - cpu0;
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["core_percent"] = 100.0 * cpu / wall;
        figures.idle_percent = 100.0 * cpu / wall;
        state.counters["cpu_ms_per_minute"] = 1000.0 * cpu * 60.0 / wall;
    }
    // The workers end here, whether or not the path ran before (a stop after this one
    // finds nothing left to end).
    attach_manager_stop();
}
BENCHMARK(BM_IdleWorkersCpu)->Unit(benchmark::kSecond)->Iterations(1);

void print_share(const char* what, double rate) {
    if (rate <= 0 || figures.raw_rate <= 0) return;
    std::printf("share of raw, %-34s %6.1f %%  (%.0f MB/s against %.0f MB/s)\n", what,
                100.0 * rate / figures.raw_rate, rate / 1e6, figures.raw_rate / 1e6);
}

void print_summary() {
    std::printf("\n");
    for (const auto& [depth, rate] : figures.path_rate) {
        const std::string what = "64 KiB URBs, " + std::to_string(depth) + " in flight:";
        print_share(what.c_str(), rate);
    }
    print_share("eight devices at once, total:", figures.eight_rate);
    print_share("64 KiB OUT URBs, 16 in flight:", figures.out_rate);
    if (figures.path_small_us > 0 && figures.raw_small_us > 0) {
        std::printf("added latency, one small IN URB:        %6.1f us  (%.1f us against %.1f us)\n",
                    figures.path_small_us - figures.raw_small_us, figures.path_small_us,
                    figures.raw_small_us);
    }
    if (figures.path_small_us > 0 && figures.chain_small_us > 0) {
        std::printf("added over a bare chain of six hand-offs: %4.1f us  (the chain: %.1f us)\n",
                    figures.path_small_us - figures.chain_small_us, figures.chain_small_us);
    }
    if (figures.cpu_bytes > 0) {
        const double gib = figures.cpu_bytes / (1ull << 30);
        const auto& cpu = figures.cpu_seconds;
        std::printf(
            "CPU per GiB carried, all processes:     %6.0f ms  (tool %.0f, driver daemon "
            "%.0f, its emulated host %.0f, box simulator %.0f)\n",
            1e3 * (cpu[0] + cpu[1] + cpu[2] + cpu[3]) / gib, 1e3 * cpu[0] / gib, 1e3 * cpu[1] / gib,
            1e3 * cpu[2] / gib, 1e3 * cpu[3] / gib);
    }
    if (figures.idle_percent >= 0) {
        std::printf("idle, eight attach workers:             %6.2f %% of a core\n",
                    figures.idle_percent);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
