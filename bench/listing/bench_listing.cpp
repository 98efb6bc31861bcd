// One exported-device listing round trip (connect, device list of 8 devices, rows,
// close) into a real list view. Against the box simulator when it is available
// (TALV_BOX_SIM, or the one built beside this program), and against an in-process
// server on loopback in any case.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "attach/vhci.h"
#include "platform/ui/testing.h"
#include "platform/ui/ui.h"
#include "tests/support/box_sim_process.h"
#include "tests/support/list_dialog.h"

namespace ui = platform::ui;

namespace {

// Shared by the in-process reply, the simulator's argument and the final row check, so the three
// stay in step.
constexpr int kDevices = 8;
using talv_test::ListDialog;

std::string loopback_for(unsigned second_octet) {
    unsigned pid = static_cast<unsigned>(getpid());
    return "127." + std::to_string(second_octet) + "." + std::to_string((pid >> 8) % 250 + 1) +
           "." + std::to_string(pid % 250 + 2);
}

// ---- an in-process server --------------------------------------------------------------
void put32(std::vector<unsigned char>& out, std::uint32_t v) {
    // Most significant byte first, as the protocol's integers travel, whatever the host's order: 8
    // goes out as 00 00 00 08.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(v >> s));
}

// The whole USB/IP device list reply: a 12-byte head (version, reply code, status 0, device
// count), then 316 bytes for each device, 2540 in all.
std::vector<unsigned char> eight_device_reply() {
    std::vector<unsigned char> out = {0x01, 0x11, 0x00, 0x05};
    put32(out, 0);
    put32(out, kDevices);
    for (int i = 0; i < kDevices; ++i) {
        // Zero-filled, so fields not set below read as 0 and the bus id ends in a NUL.
        std::vector<unsigned char> record(312, 0);
        std::string busid = "1-" + std::to_string(i + 1);
        std::copy(busid.begin(), busid.end(), record.begin() + 256);
        // Low byte of a big-endian 32-bit field, alternating between 2 and 3 from device to
        // device.
        record[299] = static_cast<unsigned char>(2 + i % 2);  // speed
        record[300] = 0x04;
        record[301] = 0x6d;
        record[302] = 0xc0;
        // Gives every device its own product id, c077 to c07e; the low byte never carries.
        record[303] = static_cast<unsigned char>(0x77 + i);
        // The interface count: it must match the single 4-byte interface entry appended after the
        // record, or a reader would lose its place in the list.
        record[311] = 1;
        out.insert(out.end(), record.begin(), record.end());
        const unsigned char iface[4] = {3, 1, 2, 0};
        out.insert(out.end(), iface, iface + 4);
    }
    return out;
}

class InProcessServer {
  public:
    explicit InProcessServer(const std::string& address) : reply_(eight_device_reply()) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(3240);
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0;
        // Started only once the socket listens; a client that connects before the first poll waits
        // in the backlog.
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined before the descriptor is closed, so serve() never polls a closed or
    // reused one.
    ~InProcessServer() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    bool ok() const { return ok_; }

  private:
    void serve() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout bounds how long an idle server takes to notice stopping_: about 50 ms.
            if (poll(&p, 1, 50) != 1) continue;
            int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            unsigned char request[8];
            // Waits for the full 8-byte request, whose content is not looked at; a client that
            // closes early gets no reply.
            if (recv(conn, request, sizeof request, MSG_WAITALL) == 8) {
                // A client that has already gone makes this fail instead of raising SIGPIPE, which
                // would end the benchmark.
                send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            }
            close(conn);
        }
    }
    std::vector<unsigned char> reply_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

void run_listing(benchmark::State& state, const std::string& host) {
    ui::testing::ensure_app();
    ListDialog dialog;
    if (!dialog.Create()) {
        state.SkipWithError("no dialog");
        return;
    }
    for (int c = 0; c < 5; ++c) dialog.list.InsertColumn(c, "c", ui::Align::Left, 60);
    attach_manager_start();  // names from the usb.ids beside the program, as the tool has them
    std::atomic<std::int32_t> stop{0};
    // One list serves all iterations, and the check below wants exactly 8 rows, so each call has
    // to replace the rows of the one before.
    for (auto _ : state) {
        list_exported_devices(stop, host, dialog.list);
    }
    if (dialog.list.GetItemCount() != kDevices) state.SkipWithError("listing did not fill 8 rows");
    state.counters["rows"] = dialog.list.GetItemCount();
    attach_manager_stop();
}

void BM_ListingRoundTrip_BoxSim(benchmark::State& state) {
    const std::string host = loopback_for(89);
    if (std::getenv("TALV_BOX_SIM") == nullptr) setenv("TALV_BOX_SIM", TALV_DEFAULT_BOX_SIM, 0);
    // Lives until the function returns, so the simulator outlasts every timed round trip.
    talv_test::BoxSimProcess sim(
        {"--ips", host, "--no-mgmt", "--usb-devices", std::to_string(kDevices)});
    if (!sim.ready()) {
        state.SkipWithError("box simulator not available");
        return;
    }
    run_listing(state, host);
}
BENCHMARK(BM_ListingRoundTrip_BoxSim)->Unit(benchmark::kMicrosecond);

void BM_ListingRoundTrip_InProcess(benchmark::State& state) {
    const std::string host = loopback_for(90);
    InProcessServer server(host);
    if (!server.ok()) {
        state.SkipWithError("cannot listen on loopback port 3240");
        return;
    }
    run_listing(state, host);
}
BENCHMARK(BM_ListingRoundTrip_InProcess)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
