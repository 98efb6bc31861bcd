// The newer driver's daemon on a test network: a box that vanishes without closing its
// connection (its link dropped, no FIN) is let go of within 15 s, not hours later.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "drivers/host/host_control.h"
#include "tests/support/box_sim_process.h"
#include "tests/support/driver_test_support.h"

namespace talv_test {
namespace {

using Clock = std::chrono::steady_clock;
namespace hc = drivers::host_control;

constexpr char kUdeClass[] = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";
constexpr std::uint32_t kPlugin = 0x22E000, kList = 0x22E008;

// Lays out the 1100-byte request: its size at offset 0, then the bus id at 8, the service at 40
// and the host at 72. The zero fill ends each text, and the offsets leave 32 bytes each for bus id
// and service.
std::vector<std::uint8_t> plugin_record(const std::string& host, const std::string& busid) {
    std::vector<std::uint8_t> r(1100, 0);
    put32(r, 0, 1100);
    const std::string service = "3240";
    std::copy(busid.begin(), busid.end(), r.begin() + 8);
    std::copy(service.begin(), service.end(), r.begin() + 40);
    std::copy(host.begin(), host.end(), r.begin() + 72);
    return r;
}

// The lan side's link goes down or up; the box's sockets stay open.
bool set_box_link(bool up) {
    // The variable names the network namespace given to ip. It must be set, as a null pointer
    // can't become a string, so the case checks it before calling here.
    std::string output;
    return run_program({"/usr/sbin/ip", "-n", std::getenv("TALV_LAN_NS"), "link", "set", "talv-lan",
                        up ? "up" : "down"},
                       output) == 0;
}

TEST(UdeLan, ABoxThatVanishesSilentlyIsLetGoWithin15Seconds) {
    if (std::getenv("TALV_LAN_NS") == nullptr)
        GTEST_SKIP() << "needs the test network (scripts/lan run)";
    ASSERT_FALSE(driver_dir().empty()) << "TALV_DRIVER_DIR not set";
    DevioRegistry registry;
    BoxSimProcess sim({"--boxes", "1"});
    ASSERT_TRUE(sim.ready());
    DriverProcess daemon;
    ASSERT_TRUE(
        daemon.start(driver_dir() + "/ude/usbip_ude_driver", {"--host=emulated"}, kUdeClass));
    const std::string path = interface_path(kUdeClass);
    ControlResult plugged = control(path, kPlugin, plugin_record(box_ip(0), "1-2"), 8);
    ASSERT_TRUE(plugged.ok) << plugged.error;
    std::vector<std::uint8_t> query(hc::kQueryIn);
    // The plug-in reply carries the port number at offset 4, and the query takes it at offset 0.
    put32(query, 0, get32(plugged.out, 4));
    // The link is to drop on a device in use, so this waits up to 5 s for the port state at offset
    // 8 to reach 2.
    auto until = Clock::now() + std::chrono::seconds(5);
    while (get32(control(path, hc::kUdeQueryPort, query, hc::kPortStateSize).out, 8) != 2 &&
           Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    ASSERT_TRUE(set_box_link(false));
    const auto dropped = Clock::now();
    std::vector<std::uint8_t> header(4);
    put32(header, 0, 1112);
    // The wait runs past the 15 s limit so that a late release is still measured.
    until = dropped + std::chrono::seconds(20);
    std::size_t listed = control(path, kList, header, 4436).out.size();
    // A reply of exactly 4 bytes counts as an empty list. A failed request with no output has size
    // 0 and keeps the loop going.
    while (listed != 4 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        listed = control(path, kList, header, 4436).out.size();
    }
    const auto took = Clock::now() - dropped;
    // The link is restored before the results are judged, and nothing since the drop returns
    // early, so a failure doesn't leave the network down for later cases.
    EXPECT_TRUE(set_box_link(true));
    EXPECT_EQ(listed, 4u);
    EXPECT_LE(took, std::chrono::seconds(15))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    std::printf("let go %lld ms after the link dropped\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
}  // namespace talv_test
