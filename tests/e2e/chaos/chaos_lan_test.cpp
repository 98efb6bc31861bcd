// The tool on a test network that misbehaves. Under a lossy, jittery wire (scripts/lan
// --netem): discovery still finds every box; a settings read, a settings write and a
// reboot succeed or fail in their own words and never hang, and a write that succeeded
// is on the box; bulk data through the older driver's path arrives intact. With the box
// side's link dropped while devices are attached: the silent box is noticed within 15 s
// through either driver, and both attach again under --keep once it is back.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "attach/vhci.h"
#include "drivers/host/host_control.h"
#include "tests/support/box_sim_process.h"
#include "tests/support/child_process.h"
#include "tests/support/driver_test_support.h"
#include "tests/support/eventually.h"
#include "usbip/usbip_windows.h"

namespace hc = drivers::host_control;
using namespace talv_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBoxes = 10;

std::string cli_path() {
    return bin_dir() + "talverinoksum-cli";
}

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The box side's link, dropped and raised from the pc side: no FIN, no reset, silence.
bool set_box_link(bool up) {
    const std::string command = std::string("ip -n '") + std::getenv("TALV_LAN_NS") +
                                "' link set talv-lan " + (up ? "up" : "down");
    return std::system(command.c_str()) == 0;
}

std::vector<std::uint8_t> le32(std::uint32_t v) {
    std::vector<std::uint8_t> b(4);
    put32(b, 0, v);
    return b;
}

class Chaos : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("TALV_LAN_NS") == nullptr)
            GTEST_SKIP() << "needs the test network (scripts/lan run)";
        const char* wire = std::getenv("TALV_LAN_WIRE");
        std::fprintf(stderr, "wire: %s\n", wire != nullptr ? wire : "?");
        // A rebooted box stays silent long enough to be seen silent on a slow wire.
        ASSERT_TRUE(sim_.start({"--boxes", std::to_string(kBoxes), "--password", "secret",
                                "--reboot-silence-ms", "10000"}));
    }
    void TearDown() override {
        if (std::getenv("TALV_LAN_NS") != nullptr) set_box_link(true);
    }

    DevioRegistry registry_;
    BoxSimProcess sim_;
};

// ---- under a lossy wire -------------------------------------------------------------------
using Netem = Chaos;

TEST_F(Netem, DiscoveryListsEveryBoxWithinItsRefreshPeriods) {
    RunResult r = run_program({cli_path(), "boxes", "--adapter", "talv-pc", "--wait", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < kBoxes; ++i) EXPECT_NE(r.out.find(box_ip(i) + " "), std::string::npos) << i;
}

// A failed request to box `ip` says why in the tool's own words: no answer, the box not
// found, or a reply that did not open.
bool failed_in_own_words(const std::string& err, const std::string& ip) {
    return err.find("box " + ip + " did not answer within") != std::string::npos ||
           err.find("no box '" + ip + "'") != std::string::npos;
}

TEST_F(Netem, SettingsReadsSucceedOrFailInTheirOwnWordsAndNeverHang) {
    int succeeded = 0;
    for (int i = 0; i < 5; ++i) {
        const Clock::time_point start = Clock::now();
        RunResult r = run_program({cli_path(), "--json", "config", box_ip(i), "--wait", "2"},
                                  "secret\n", 15000);
        EXPECT_LT(ms_since(start), 10000) << "a read may take discovery and one answer wait";
        if (r.status == 0) {
            ++succeeded;
            EXPECT_NE(r.out.find("\"ip\": \"" + box_ip(i) + "\""), std::string::npos) << r.out;
            continue;
        }
        ASSERT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(failed_in_own_words(r.err, box_ip(i))) << r.err;
    }
    EXPECT_GE(succeeded, 3) << "a loss of one packet in twenty fails few reads";
}

// A write is a read and a write, each with its answer: it succeeds, and then the box
// holds the new alias and `config` reads it back, or it fails in its own words. A write
// whose answer was lost may have reached the box, so a failure leaves either alias.
TEST_F(Netem, SettingsWritesSucceedOrFailInTheirOwnWordsAndNeverHang) {
    int succeeded = 0;
    for (int i = 0; i < 6; ++i) {
        const std::string ip = box_ip(i);
        const std::string before = sim_.field(i, "alias");
        const std::string alias = "CHAOS-" + std::to_string(i);
        const Clock::time_point start = Clock::now();
        RunResult r = run_program(
            {cli_path(), "--json", "set", ip, "--wait", "2", "--alias", alias, "--dhcp", "on"},
            "secret\n", 20000);
        EXPECT_LT(ms_since(start), 14000) << "discovery and two answer waits at most";
        if (r.status != 0) {
            ASSERT_EQ(r.status, 1) << r.err;
            EXPECT_TRUE(failed_in_own_words(r.err, ip)) << r.err;
            const std::string now = sim_.field(i, "alias");
            EXPECT_TRUE(now == before || now == alias) << now;
            continue;
        }
        ++succeeded;
        EXPECT_NE(r.out.find("\"alias\": \"" + alias + "\", \"dhcp\": true"), std::string::npos)
            << r.out;
        EXPECT_EQ(sim_.field(i, "alias"), alias);
        EXPECT_EQ(sim_.field(i, "dhcp"), "1");
        // Read back over the same wire; a read lost on the way is asked again.
        RunResult back;
        for (int attempt = 0; attempt < 4 && back.status != 0; ++attempt) {
            back =
                run_program({cli_path(), "--json", "config", ip, "--wait", "2"}, "secret\n", 15000);
            if (back.status != 0) {
                EXPECT_TRUE(failed_in_own_words(back.err, ip)) << back.err;
            }
        }
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_NE(
            back.out.find("\"alias\": \"" + alias + "\", \"dhcp\": true, \"ip\": \"" + ip + "\""),
            std::string::npos)
            << back.out;
    }
    std::fprintf(stderr, "%d of 6 writes succeeded\n", succeeded);
    EXPECT_GE(succeeded, 2) << "a loss of one packet in twenty fails few writes";
}

// A reboot succeeds, and the box then answers nobody while it restarts, or the request
// fails in its own words.
TEST_F(Netem, RebootSucceedsOrFailsInItsOwnWordsAndNeverHangs) {
    bool rebooted = false;
    for (int i = 6; i < kBoxes && !rebooted; ++i) {
        const std::string ip = box_ip(i);
        const Clock::time_point start = Clock::now();
        RunResult r = run_program({cli_path(), "reboot", ip, "--wait", "2"}, "secret\n", 15000);
        EXPECT_LT(ms_since(start), 10000) << "discovery and one answer wait at most";
        if (r.status != 0) {
            ASSERT_EQ(r.status, 1) << r.err;
            EXPECT_TRUE(failed_in_own_words(r.err, ip)) << r.err;
            continue;
        }
        rebooted = true;
        EXPECT_EQ(r.out, ip + ": done\n");
        r = run_program({cli_path(), "config", ip, "--wait", "1"}, "secret\n", 15000);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find("no box '" + ip + "'"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(rebooted) << "a loss of one packet in twenty fails few reboots";
}

// Bulk data through the older driver's path (the attach manager's forwarding loop, the
// daemon and its emulated host) comes back identical. TALV_CHAOS_MIB sets how much (64
// by hand; the test suite moves less, as the lossy wire carries well under 1 MB/s).
TEST_F(Netem, BulkDataThroughTheOlderDriverArrivesIntact) {
    const char* mib_text = std::getenv("TALV_CHAOS_MIB");
    const int mib = mib_text != nullptr ? std::atoi(mib_text) : 4;
    DriverProcess vbus;
    ASSERT_TRUE(vbus.start(driver_dir() + "/vhci/usbip_vbus_driver", {"--host=emulated"},
                           USBVBUS_CLASS_GUID));
    const std::string path = interface_path(USBVBUS_CLASS_GUID);
    use_ude_driver = 0;
    attach_manager_start();
    ASSERT_EQ(attach_port(box_ip(2), "3240", "1-2"), 0);
    AttachSlot& slot = attach_slots[0];
    ASSERT_TRUE(eventually([&] { return slot.port.load() > 0; }, 30000, 20));
    const int port = slot.port.load();
    auto query = [&] {
        return control(path, hc::kVbusQueryPort, le32(static_cast<std::uint32_t>(port)),
                       hc::kPortStateSize)
            .out;
    };
    ASSERT_TRUE(eventually(
        [&] {
            std::vector<std::uint8_t> s = query();
            return s.size() == hc::kPortStateSize && get32(s, 8) == hc::kPortEnumerated;
        },
        30000, 20));
    auto workload = [&](std::uint32_t kind) {
        std::vector<std::uint8_t> w(hc::kWorkloadSize, 0);
        put32(w, 0, hc::kWorkloadSize);
        put32(w, 4, static_cast<std::uint32_t>(port));
        put32(w, 8, kind);
        put32(w, 12, hc::kDefaultChunk);
        put32(w, 16, 1u << 20);
        std::vector<std::uint8_t> s;
        if (!control(path, hc::kVbusRunWorkload, w, 0).ok) return s;
        eventually(
            [&] {
                s = query();
                return s.size() == hc::kPortStateSize && get32(s, 24) >= hc::kWorkDone;
            },
            120000, 20);
        return s;
    };
    const Clock::time_point start = Clock::now();
    std::uint64_t moved_back = 0;
    for (int round = 0; round < mib; ++round) {
        std::vector<std::uint8_t> wrote = workload(hc::kBulkWrite);
        ASSERT_EQ(wrote.size(), hc::kPortStateSize);
        ASSERT_EQ(get32(wrote, 24), hc::kWorkDone) << round;
        std::vector<std::uint8_t> read = workload(hc::kBulkRead);
        ASSERT_EQ(read.size(), hc::kPortStateSize);
        ASSERT_EQ(get32(read, 24), hc::kWorkDone) << round;
        ASSERT_EQ(get32(read, 40), get32(wrote, 40)) << "round " << round << " came back changed";
        moved_back += get64(read, 32);
    }
    EXPECT_EQ(moved_back, static_cast<std::uint64_t>(mib) << 20);
    std::fprintf(stderr, "%d MiB out and back in %lld ms\n", mib, ms_since(start));
    ASSERT_EQ(detach_port(0), 0);
    attach_manager_stop();
    use_ude_driver = 1;
}

// ---- a box that falls silent --------------------------------------------------------------
using Link = Chaos;

TEST_F(Link, ASilentBoxIsNoticedAndBothDriversAttachAgainUnderKeep) {
    setenv("TALV_DRIVER_HOST", "emulated", 1);
    DriverProcess ude;
    ASSERT_TRUE(ude.start(driver_dir() + "/ude/usbip_ude_driver", {"--host=emulated"},
                          "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}"));
    DriverProcess vbus;
    ASSERT_TRUE(vbus.start(driver_dir() + "/vhci/usbip_vbus_driver", {"--host=emulated"},
                           USBVBUS_CLASS_GUID));
    ChildProcess kept_ude;
    ASSERT_TRUE(kept_ude.start({cli_path(), "attach", "--keep", box_ip(0), "1-1"}));
    ChildProcess kept_vhci;
    ASSERT_TRUE(
        kept_vhci.start({cli_path(), "attach", "--keep", "--driver", "vhci", box_ip(1), "1-1"}));
    ASSERT_TRUE(kept_ude.wait_for_output("attached 1-1 from " + box_ip(0), 20000))
        << kept_ude.err();
    ASSERT_TRUE(kept_vhci.wait_for_output("attached 1-1 from " + box_ip(1), 20000))
        << kept_vhci.err();

    ASSERT_TRUE(set_box_link(false));
    const Clock::time_point dropped = Clock::now();
    ASSERT_TRUE(kept_vhci.wait_for_error("lost 1-1 from " + box_ip(1), 20000)) << kept_vhci.err();
    const long long noticed_ms = ms_since(dropped);
    std::fprintf(stderr, "silent box noticed after %lld ms\n", noticed_ms);
    EXPECT_LE(noticed_ms, 15000);
    // The newer driver's daemon watches its own connection to the box the same way, and
    // the port it frees is seen as a loss.
    ASSERT_TRUE(kept_ude.wait_for_error("lost 1-1 from " + box_ip(0),
                                        static_cast<int>(std::max(0LL, 18000 - ms_since(dropped)))))
        << kept_ude.err();
    const long long ude_noticed_ms = ms_since(dropped);
    std::fprintf(stderr, "silent box noticed by the newer driver after %lld ms\n", ude_noticed_ms);
    EXPECT_LE(ude_noticed_ms, 15000);
    ASSERT_TRUE(set_box_link(true));

    ASSERT_TRUE(
        kept_vhci.wait_for_error("attached 1-1 from " + box_ip(1) + " again on port ", 30000))
        << kept_vhci.err();
    ASSERT_TRUE(
        kept_ude.wait_for_error("attached 1-1 from " + box_ip(0) + " again on port ", 30000))
        << kept_ude.err();
    RunResult r = run_program({cli_path(), "--json", "attached"});
    EXPECT_NE(r.out.find("\"host\": \"" + box_ip(0) + "\""), std::string::npos) << r.out;

    for (ChildProcess* kept : {&kept_ude, &kept_vhci}) {
        kept->signal(SIGTERM);
        EXPECT_EQ(kept->finish(10000), 0) << kept->err();
        EXPECT_NE(kept->err().find("Detached 1-1."), std::string::npos) << kept->err();
    }
}

}  // namespace
