// A device of the box simulator attached through the real older-driver daemon with its
// emulated host: the attach manager's worker imports it, the host enumerates it through
// the forwarding loop, 64 MiB written to the bulk device come back identical, and a
// detach ends it all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "attach/vhci.h"
#include "drivers/host/host_control.h"
#include "tests/support/box_sim_process.h"
#include "tests/support/driver_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_seams.h"
#include "usbip/usbip_windows.h"

namespace hc = drivers::host_control;
using namespace talv_test;

namespace {

constexpr std::uint64_t kSixtyFourMiB = 64ull << 20;
constexpr std::uint64_t kRound = 1ull << 20;

std::vector<std::uint8_t> le32(std::uint32_t v) {
    std::vector<std::uint8_t> b(4);
    put32(b, 0, v);
    return b;
}

// Mappings of shared ring regions in a process, and its open descriptors.
int ring_mappings(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    int count = 0;
    while (std::getline(maps, line)) count += line.find("devio-ring") != std::string::npos;
    return count;
}

int open_descriptors(pid_t pid) {
    int count = 0;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        (void)e;
        ++count;
    }
    return count;
}

// A device for a port plugged in by the test itself, whose requests nobody answers.
usbip_usb_device silent_device() {
    usbip_usb_device d{};
    std::strcpy(d.busid, "9-9");
    d.busnum = 9;
    d.devnum = 9;
    d.speed = 3;
    d.idVendor = 0x1234;
    d.idProduct = 0x5678;
    d.bNumConfigurations = 1;
    d.bNumInterfaces = 1;
    return d;
}

class OlderDriverEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(vbus_.start(driver_dir() + "/vhci/usbip_vbus_driver", {"--host=emulated"},
                                USBVBUS_CLASS_GUID));
        ASSERT_TRUE(box_.start({"--ips", box_ip_, "--no-mgmt", "--usb-devices", "4"}));
        path_ = interface_path(USBVBUS_CLASS_GUID);
        attach_manager_start();
        started_ = true;
    }
    void TearDown() override {
        if (started_) attach_manager_stop();
    }

    talv_test::ScopedDriverChoice older_driver_{0};

    std::uint8_t status_byte(int port) {
        std::vector<std::uint8_t> s = control(path_, IOCTL_USBVBUS_GET_PORTS_STATUS, {}, 128).out;
        return s.size() == 128 ? s[static_cast<std::size_t>(port)] : 0xFF;
    }

    std::vector<std::uint8_t> query(int port) {
        return control(path_, hc::kVbusQueryPort, le32(static_cast<std::uint32_t>(port)),
                       hc::kPortStateSize)
            .out;
    }

    // Runs one bulk workload on the port and returns the final port state.
    std::vector<std::uint8_t> workload(int port, std::uint32_t kind, std::uint64_t total,
                                       std::uint32_t chunk = hc::kDefaultChunk,
                                       std::uint32_t depth = 0) {
        std::vector<std::uint8_t> w(hc::kWorkloadSizeWithDepth, 0);
        put32(w, 0, hc::kWorkloadSizeWithDepth);
        put32(w, 4, static_cast<std::uint32_t>(port));
        put32(w, 8, kind);
        put32(w, 12, chunk);
        put32(w, 16, static_cast<std::uint32_t>(total));
        put32(w, 20, static_cast<std::uint32_t>(total >> 32));
        put32(w, 24, depth);
        if (!control(path_, hc::kVbusRunWorkload, w, 0).ok) return {};
        std::vector<std::uint8_t> s;
        eventually(
            [&] {
                s = query(port);
                return s.size() == hc::kPortStateSize && get32(s, 24) >= hc::kWorkDone;
            },
            120000);
        return s;
    }

    // Attaches 1-2 through the first slot and waits until the host has enumerated it.
    int attach_enumerated() {
        if (attach_port(box_ip_, "3240", "1-2") != 0) return -1;
        AttachSlot& slot = attach_slots[0];
        if (!eventually([&] { return slot.port.load() > 0; }, 10000)) return -1;
        const int port = slot.port.load();
        const bool enumerated = eventually(
            [&] {
                std::vector<std::uint8_t> state = query(port);
                return state.size() == hc::kPortStateSize && get32(state, 8) == hc::kPortEnumerated;
            },
            10000);
        return enumerated ? port : -1;
    }

    DevioRegistry registry_;
    DriverProcess vbus_;
    std::string box_ip_ = loopback_box_ip(20);
    BoxSimProcess box_;
    std::string path_;
    bool started_ = false;
};

TEST_F(OlderDriverEndToEnd, BulkDataMakesTheRoundTripAndDetachEndsTheAttachment) {
    ASSERT_EQ(attach_port(box_ip_, "3240", "1-2"), 0);
    AttachSlot& slot = attach_slots[0];
    ASSERT_TRUE(eventually([&] { return slot.port.load() > 0; }, 10000));
    const int port = slot.port.load();

    std::vector<std::uint8_t> state;
    ASSERT_TRUE(eventually(
        [&] {
            state = query(port);
            return state.size() == hc::kPortStateSize && get32(state, 8) >= hc::kPortEnumerated;
        },
        10000));
    ASSERT_EQ(get32(state, 8), hc::kPortEnumerated) << "the host enumerated the device";
    EXPECT_EQ(get16(state, 16), 0x0781);

    // The simulated device keeps at most 1 MiB of what it is sent, so the 64 MiB go
    // through in rounds of one write and one read-back each.
    std::uint64_t moved_back = 0;
    for (int round = 0; round < 64; ++round) {
        std::vector<std::uint8_t> wrote = workload(port, hc::kBulkWrite, kRound);
        ASSERT_EQ(wrote.size(), hc::kPortStateSize);
        ASSERT_EQ(get32(wrote, 24), hc::kWorkDone) << static_cast<int>(get32(wrote, 28));
        std::vector<std::uint8_t> read = workload(port, hc::kBulkRead, kRound);
        ASSERT_EQ(read.size(), hc::kPortStateSize);
        ASSERT_EQ(get32(read, 24), hc::kWorkDone) << static_cast<int>(get32(read, 28));
        ASSERT_EQ(get32(read, 40), get32(wrote, 40)) << "round " << round << " came back changed";
        moved_back += get64(read, 32);
    }
    EXPECT_EQ(moved_back, kSixtyFourMiB);

    ASSERT_EQ(detach_port(0), 0);
    EXPECT_EQ(slot.port.load(), -1) << "unplugged at once";
    EXPECT_TRUE(eventually([&] { return get32(query(port), 8) != hc::kPortEnumerated; }, 2000));
    EXPECT_TRUE(eventually([&] { return slot.attempt_running.load() == 0; }, 1000))
        << "the worker leaves its attachment";
    EXPECT_EQ(slot.active.load(), 0u);
}

// A host sends URBs larger than the forwarding loop's first buffers (a disk takes
// requests of 1 MiB and more): each one crosses whole, both ways; one larger than the
// path carries fails alone and the device stays attached.
TEST_F(OlderDriverEndToEnd, LargeUrbsCrossWholeAndOneTooLargeFailsAlone) {
    const int port = attach_enumerated();
    ASSERT_GT(port, 0);
    for (std::uint32_t chunk : {1u << 20, 16u << 20}) {
        SCOPED_TRACE(chunk);
        std::vector<std::uint8_t> wrote = workload(port, hc::kBulkWrite, chunk, chunk);
        ASSERT_EQ(wrote.size(), hc::kPortStateSize);
        ASSERT_EQ(get32(wrote, 24), hc::kWorkDone) << static_cast<int>(get32(wrote, 28));
        std::vector<std::uint8_t> read = workload(port, hc::kBulkRead, chunk, chunk);
        ASSERT_EQ(read.size(), hc::kPortStateSize);
        ASSERT_EQ(get32(read, 24), hc::kWorkDone) << static_cast<int>(get32(read, 28));
        EXPECT_EQ(get64(read, 32), chunk);
        EXPECT_EQ(get32(read, 40), get32(wrote, 40)) << "the data came back changed";
    }
    std::vector<std::uint8_t> refused = workload(port, hc::kBulkRead, 32u << 20, 32u << 20);
    ASSERT_EQ(refused.size(), hc::kPortStateSize);
    EXPECT_EQ(get32(refused, 24), hc::kWorkFailed);
    EXPECT_EQ(static_cast<std::int32_t>(get32(refused, 28)), -EOVERFLOW);
    std::vector<std::uint8_t> next = workload(port, hc::kBulkRead, 1u << 20, 1u << 20);
    ASSERT_EQ(next.size(), hc::kPortStateSize);
    EXPECT_EQ(get32(next, 24), hc::kWorkDone) << static_cast<int>(get32(next, 28));
    EXPECT_EQ(attach_slots[0].port.load(), port) << "the attachment went on";
}

// The box goes away: the path ends and the port is unplugged at once, so nothing the
// host has outstanding waits on it.
TEST_F(OlderDriverEndToEnd, TheBoxGoneUnplugsThePortAtOnce) {
    const int port = attach_enumerated();
    ASSERT_GT(port, 0);
    box_.terminate();
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return status_byte(port) == 0; }, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(2));
}

// 64 MiB through the ring the daemon shares with the forwarding loop, with one URB in
// flight and with 64 (the host's default of four is the round trip test above).
class RingIntegrity : public OlderDriverEndToEnd,
                      public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(RingIntegrity, SixtyFourMebibytesComeBackEqual) {
    const std::uint32_t depth = GetParam();
    // Small enough that a round of 1 MiB keeps `depth` URBs in flight.
    const std::uint32_t chunk = static_cast<std::uint32_t>(kRound / std::max(depth, 16u));
    const int port = attach_enumerated();
    ASSERT_GT(port, 0);
    EXPECT_EQ(ring_mappings(vbus_.pid()), 1) << "the path runs through the shared ring";
    std::uint64_t moved_back = 0;
    for (int round = 0; round < 64; ++round) {
        std::vector<std::uint8_t> wrote = workload(port, hc::kBulkWrite, kRound, chunk, depth);
        ASSERT_EQ(wrote.size(), hc::kPortStateSize);
        ASSERT_EQ(get32(wrote, 24), hc::kWorkDone) << static_cast<int>(get32(wrote, 28));
        std::vector<std::uint8_t> read = workload(port, hc::kBulkRead, kRound, chunk, depth);
        ASSERT_EQ(read.size(), hc::kPortStateSize);
        ASSERT_EQ(get32(read, 24), hc::kWorkDone) << static_cast<int>(get32(read, 28));
        ASSERT_EQ(get32(read, 40), get32(wrote, 40)) << "round " << round << " came back changed";
        moved_back += get64(read, 32);
    }
    EXPECT_EQ(moved_back, kSixtyFourMiB);
}

INSTANTIATE_TEST_SUITE_P(InFlight, RingIntegrity, ::testing::Values(1u, 64u));

// A tool that writes garbage all over its shared ring ends only its own port: another
// tool's attachment goes on carrying data intact.
TEST_F(OlderDriverEndToEnd, AToolScribblingOnItsRingEndsOnlyItsOwnPort) {
    const int port = attach_enumerated();
    ASSERT_GT(port, 0);
    devio::Device scribbler = open_vbus_driver();
    ASSERT_TRUE(scribbler.valid());
    const int own = vbus_get_free_port(scribbler);
    ASSERT_GT(own, 0);
    ASSERT_EQ(vbus_plugin(scribbler, silent_device(), 8, 6, 0x50, own), 0);
    ASSERT_TRUE(scribbler.attach_ring());
    const std::span<std::uint8_t> region = scribbler.ring_region();
    std::memset(region.data(), 0xFF, region.size());
    const std::vector<std::uint8_t> garbage(48, 0xFF);
    devio::Overlapped ov;
    scribbler.write_async(garbage, ov);  // rings the daemon
    EXPECT_TRUE(eventually([&] { return status_byte(own) == 0; }, 2000)) << "its port went";

    std::vector<std::uint8_t> wrote = workload(port, hc::kBulkWrite, kRound);
    ASSERT_EQ(get32(wrote, 24), hc::kWorkDone);
    std::vector<std::uint8_t> read = workload(port, hc::kBulkRead, kRound);
    ASSERT_EQ(get32(read, 24), hc::kWorkDone);
    EXPECT_EQ(get32(read, 40), get32(wrote, 40)) << "the other attachment carries on intact";
    EXPECT_EQ(attach_slots[0].port.load(), port);
}

// Peers of the shared ring killed while URBs wait in it. No thread of the test runs
// before the fork, so the tool in the child is a whole one.
class RingPeerKilled : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(vbus_.start(driver_dir() + "/vhci/usbip_vbus_driver", {"--host=emulated"},
                                USBVBUS_CLASS_GUID));
        path_ = interface_path(USBVBUS_CLASS_GUID);
    }
    std::uint8_t status_byte(int port) {
        std::vector<std::uint8_t> s = control(path_, IOCTL_USBVBUS_GET_PORTS_STATUS, {}, 128).out;
        return s.size() == 128 ? s[static_cast<std::size_t>(port)] : 0xFF;
    }

    DevioRegistry registry_;
    DriverProcess vbus_;
    std::string path_;
};

TEST_F(RingPeerKilled, AKilledToolLeavesNoMappingOrDescriptorInTheDaemon) {
    ASSERT_EQ(status_byte(1), 0);
    {
        // The relay opens its poll set with the first port and keeps it: a port plugged
        // and unplugged once puts it in the count the daemon must come back to.
        devio::Device dev = open_vbus_driver();
        ASSERT_TRUE(dev.valid());
        ASSERT_EQ(vbus_plugin(dev, silent_device(), 8, 6, 0x50, 1), 0);
        ASSERT_EQ(vbus_unplug(dev, 1), 0);
    }
    ASSERT_TRUE(eventually([&] { return status_byte(1) == 0; }, 2000));
    const int descriptors = open_descriptors(vbus_.pid());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t tool = ::fork();
    ASSERT_GE(tool, 0);
    if (tool == 0) {
        // The tool: plugs a port and takes the ring, and never answers the requests
        // the host puts there.
        devio::Device dev = open_vbus_driver();
        const bool up = dev.valid() && vbus_plugin(dev, silent_device(), 8, 6, 0x50, 1) == 0 &&
                        dev.attach_ring();
        const char byte = up ? '1' : '0';
        [[maybe_unused]] ssize_t n = ::write(ready[1], &byte, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(byte, '1');
    EXPECT_EQ(ring_mappings(vbus_.pid()), 1);
    EXPECT_EQ(status_byte(1), 1);
    ::kill(tool, SIGKILL);
    ::waitpid(tool, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return status_byte(1) == 0; }, 2000)) << "the port went";
    EXPECT_TRUE(eventually([&] { return ring_mappings(vbus_.pid()) == 0; }, 2000));
    // The count before may hold a probe's handle that was still closing.
    EXPECT_TRUE(eventually([&] { return open_descriptors(vbus_.pid()) <= descriptors; }, 2000))
        << open_descriptors(vbus_.pid()) << " against " << descriptors;
}

TEST_F(RingPeerKilled, AKilledDaemonLeavesNoMappingOrDescriptorInTheTool) {
    {
        // This thread's waker is made by its first wait; it is not the ring's.
        devio::Device warm = open_vbus_driver();
        ASSERT_GE(vbus_get_free_port(warm), 1);
    }
    const int descriptors = open_descriptors(::getpid());
    {
        devio::Device dev = open_vbus_driver();
        ASSERT_TRUE(dev.valid());
        ASSERT_EQ(vbus_plugin(dev, silent_device(), 8, 6, 0x50, 1), 0);
        ASSERT_TRUE(dev.attach_ring());
        EXPECT_EQ(ring_mappings(::getpid()), 1);
        // Take the host's requests until none comes, then wait for one more.
        std::vector<std::uint8_t> buffer(1 << 20);
        devio::Event done(devio::Event::Reset::Automatic);
        devio::Overlapped ov;
        ov.event = &done;
        ASSERT_TRUE(dev.read_async(buffer, ov));
        vbus_.terminate(SIGKILL);
        devio::Event* events[1] = {&done};
        std::size_t bytes = 0;
        bool ended = false;
        for (int i = 0; i < 100 && !ended; ++i) {
            if (devio::wait_any(events, 50) == 0 && !dev.get_result(ov, bytes, false) &&
                devio::last_error() != devio::kErrPending) {
                ended = true;
            } else if (dev.get_result(ov, bytes, false)) {
                ASSERT_TRUE(dev.read_async(buffer, ov));  // a request; wait for the next
            }
        }
        EXPECT_TRUE(ended) << "the read ends when the daemon dies";
        EXPECT_EQ(devio::last_error(), devio::kErrGone);
    }
    EXPECT_EQ(ring_mappings(::getpid()), 0);
    EXPECT_EQ(open_descriptors(::getpid()), descriptors);
}

}  // namespace
