// Control request round trips through a device handle to a server thread in this
// process: the cost every driver request of the tool pays (listing, plug-in, unplug).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "devio/client/devio.h"
#include "devio/server/devio_server.h"

namespace {

using namespace devio;

// The server publishes this code and the client sends the same one, which is what ties the timed
// request to the echo handler.
constexpr std::uint32_t kEcho = 0x22E008;

void BM_ControlRoundTrip(benchmark::State& state) {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/talv_bench_devio_XXXXXX";
    if (!::mkdtemp(tmpl)) {
        state.SkipWithError("no temp folder");
        return;
    }
    const std::string base = tmpl;
    ::setenv("TALV_DEVIO_DIR", (base + "/registry").c_str(), 1);
    const auto size = static_cast<std::size_t>(state.range(0));
    {
        // This block destroys the device first, then the server, before the folder is removed
        // below.
        Server server;
        ServerConfig config;
        config.class_guid = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";
        config.hardware_id = "ROOT\\USBIP_WIN2\\UDE";
        config.name = "bench";
        config.controls = {{kEcho, 0, 8192, 0, 8192,
                            [](HandleId, std::span<const std::uint8_t> in,
                               std::span<std::uint8_t> out, std::size_t& returned) {
                                // The smaller size bounds the copy on both sides: 1100 bytes in
                                // and 1100 of room return 1100.
                                returned = std::min(in.size(), out.size());
                                std::copy_n(in.begin(), returned, out.begin());
                                return 0;
                            }}};
        // start() runs only if publish() returned 0; config is moved from here, so don't read it
        // afterwards.
        if (server.publish(std::move(config)) != 0 || server.start() != 0) {
            state.SkipWithError("server did not start");
        } else {
            int error = 0;
            Device device = Device::open(server.path(), error);
            // Allocated once outside the loop, so the timing leaves out buffer setup.
            std::vector<std::uint8_t> in(size, 0x5A), out(size);
            std::size_t returned = 0;
            for (auto _ : state) {
                if (!device.control(kEcho, in, out, returned)) {
                    state.SkipWithError("request failed");
                    break;
                }
                benchmark::DoNotOptimize(out.data());
            }
            // Counts the payload once per round trip, though it is echoed back: 1100, not 2200.
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
        }
    }
    // Also reached when the server fails to start, since that branch doesn't return.
    std::filesystem::remove_all(base);
}
// 8 bytes: an unplug; 1100: a plug-in record; 4436: the listing buffer.
BENCHMARK(BM_ControlRoundTrip)->Arg(8)->Arg(1100)->Arg(4436)->UseRealTime();

}  // namespace
