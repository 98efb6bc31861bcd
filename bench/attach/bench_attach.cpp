// Attaching through the newer driver daemon (emulated host) and a simulated box on
// loopback: the time from the plug-in request to the device held (the driver's listing
// shows it), and the cost of one control request through device I/O, both as the tool
// makes it (look the driver up, open, request, close) and on a handle kept open.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "attach/vhci.h"
#include "platform/byte_order.h"
#include "tests/support/box_sim_process.h"
#include "tests/support/driver_test_support.h"

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// One box and one daemon for the whole run, in a registry folder of their own.
struct Rig {
    std::string box_ip = talv_test::loopback_box_ip(0);
    talv_test::DevioRegistry registry;
    talv_test::BoxSimProcess box;
    talv_test::DriverProcess daemon;
    bool ok = false;

    Rig() {
        setenv("TALV_BOX_SIM", env_or("TALV_BOX_SIM", TALV_DEFAULT_BOX_SIM).c_str(), 0);
        const std::string drivers = env_or("TALV_DRIVER_DIR", TALV_DEFAULT_DRIVER_DIR);
        ok = box.start({"--ips", box_ip, "--no-mgmt"}) &&
             daemon.start(drivers + "/ude/usbip_ude_driver", {"--host=emulated"}, UDE_CLASS_GUID);
        use_ude_driver = 1;
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

// The port of the held device with this bus id, or -1.
int held_port(const char* busid) {
    std::uint8_t reply[UDE_LIST_BUFFER_SIZE];
    std::size_t length = 0;
    if (ude_list_imported(reply, length) < 0) return -1;
    for (std::size_t at = UDE_LIST_HEADER_SIZE; at + UDE_IMPORTED_RECORD_SIZE <= length;
         at += UDE_IMPORTED_RECORD_SIZE) {
        ude_imported_record record;
        ude_decode_imported(reply + at, record);
        if (record.speed != 0 && std::strncmp(record.busid, busid, sizeof record.busid) == 0)
            return record.port;
    }
    return -1;
}

void BM_PlugInToHeld(benchmark::State& state) {
    if (!rig().ok) {
        state.SkipWithError("box simulator or driver daemon did not start");
        return;
    }
    long polls = 0;
    for (auto _ : state) {
        if (ude_plugin(rig().box_ip, "3240", "1-1") != 0) {
            state.SkipWithError("plug-in refused");
            return;
        }
        int port = -1;
        while ((port = held_port("1-1")) < 0) ++polls;
        state.PauseTiming();
        ude_unplug(port);
        while (held_port("1-1") >= 0) {
        }
        state.ResumeTiming();
    }
    state.counters["extra_listings"] =
        benchmark::Counter(static_cast<double>(polls), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PlugInToHeld)->Unit(benchmark::kMillisecond)->UseRealTime();

// Look-up, open, one listing request, close: what the window does once a second.
void BM_ListingAsTheToolMakesIt(benchmark::State& state) {
    if (!rig().ok) {
        state.SkipWithError("driver daemon did not start");
        return;
    }
    std::uint8_t reply[UDE_LIST_BUFFER_SIZE];
    for (auto _ : state) {
        std::size_t length = 0;
        if (ude_list_imported(reply, length) != 0) {
            state.SkipWithError("listing failed");
            return;
        }
        benchmark::DoNotOptimize(length);
    }
}
BENCHMARK(BM_ListingAsTheToolMakesIt)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One control request on a handle kept open: the round trip alone.
void BM_ControlRoundTrip(benchmark::State& state) {
    if (!rig().ok) {
        state.SkipWithError("driver daemon did not start");
        return;
    }
    std::string path;
    int error = 0;
    if (ude_dev_interface_path(path) != 0) {
        state.SkipWithError("no driver");
        return;
    }
    devio::Device device = devio::Device::open(path, error);
    std::uint8_t in[UDE_LIST_HEADER_SIZE];
    platform::store_le32(in, UDE_LIST_REQUEST_WORD);
    std::uint8_t out[UDE_LIST_BUFFER_SIZE];
    for (auto _ : state) {
        std::size_t returned = 0;
        if (!device.control(IOCTL_UDE_LIST_IMPORTED, in, out, returned)) {
            state.SkipWithError("request failed");
            return;
        }
        benchmark::DoNotOptimize(returned);
    }
}
BENCHMARK(BM_ControlRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
