// The auto-attach keeper against the box simulator and the newer driver's daemon: a
// device that appears is attached, a rebooted box has it attached again, two rules that
// match one device attach it once, a device another client holds is waited for without
// hammering the box, boxes rebooting in a loop end with each device attached once, and
// removing the rules lets go.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "attach/ude_client.h"
#include "autoattach/keeper.h"
#include "tests/support/box_sim_process.h"
#include "tests/support/driver_test_support.h"
#include "tests/support/notify_listener.h"

namespace talv_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kUdeClass[] = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";
constexpr char kBoxMac[] = "02:00:00:00:aa:01";

// The keeper on a thread of its own, with what it logs kept.
class RunningKeeper {
  public:
    explicit RunningKeeper(const std::string& rules_dir) {
        autoattach::KeeperOptions options;
        options.rules_dir = rules_dir;
        options.period = 300ms;
        options.log = [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            std::printf("keeper: %s\n", line.c_str());
        };
        keeper_ = std::make_unique<autoattach::Keeper>(options);
        thread_ = std::thread([this] { keeper_->run(stop_); });
    }
    ~RunningKeeper() {
        stop_.store(true);
        thread_.join();
    }
    int count(const std::string& part) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const std::string& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

  private:
    std::atomic<bool> stop_{false};
    std::unique_ptr<autoattach::Keeper> keeper_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The newer driver's rows for `busid` from the box.
std::vector<AttachedRow> held(const std::string& busid) {
    std::vector<AttachedRow> rows, out;
    platform::Error why;
    if (ude_attached_rows_all(rows, why) != 0) return out;
    for (const AttachedRow& r : rows) {
        if (r.busid == busid && r.host == box_ip(0)) out.push_back(r);
    }
    return out;
}

// Waits until the driver holds `busid` `count` times; never more than once on the way.
bool wait_held(const std::string& busid, std::size_t count, std::chrono::milliseconds limit,
               std::size_t& most) {
    const auto until = Clock::now() + limit;
    for (;;) {
        const std::size_t n = held(busid).size();
        most = std::max(most, n);
        if (n == count) return true;
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Another client: imports `busid` from box 0 and holds the connection.
int hold_import(const std::string& busid) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(3240);
    inet_pton(AF_INET, box_ip(0).c_str(), &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    std::uint8_t request[8 + 32] = {0x01, 0x11, 0x80, 0x03};
    std::copy(busid.begin(), busid.end(), request + 8);
    std::uint8_t reply[8 + 312] = {};
    if (send(fd, request, sizeof request, 0) != sizeof request ||
        recv(fd, reply, sizeof reply, MSG_WAITALL) != sizeof reply || reply[7] != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class AutoAttachLan : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("TALV_LAN_NS") == nullptr)
            GTEST_SKIP() << "needs the test network (scripts/lan run)";
        ASSERT_FALSE(driver_dir().empty()) << "TALV_DRIVER_DIR not set";
        ASSERT_TRUE(
            daemon_.start(driver_dir() + "/ude/usbip_ude_driver", {"--host=emulated"}, kUdeClass));
    }
    std::string rule(const std::string& name) { return rules_.path() + "/" + name + ".conf"; }

    DevioRegistry registry_;
    DriverProcess daemon_;
    TempDir rules_;
};

TEST_F(AutoAttachLan, AppearingRebootedAndRemovedDevicesAreAttachedOnceAndLetGo) {
    std::vector<std::string> sim_args = {"--boxes", "1",     "--usb-devices",
                                         "1",       "--box", std::string("0:mac=") + kBoxMac};
    auto sim = std::make_unique<BoxSimProcess>(sim_args);
    ASSERT_TRUE(sim->ready());
    // Two rules want the mass-storage device 1-2: by MAC and kind, by address and bus id.
    write_file(rule("by-mac"), std::string("BOX=mac:") + kBoxMac + "\nDEVICE=0781:5567\n");
    write_file(rule("by-address"), "BOX=" + box_ip(0) + "\nDEVICE=1-2\n");
    RunningKeeper keeper(rules_.path());
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(held("1-2").empty()) << "attached before the box listed it";

    std::size_t most = 0;
    ASSERT_EQ(sim->control("set 0 usb-devices 3"), "ok");
    const auto appeared = Clock::now();
    ASSERT_TRUE(wait_held("1-2", 1, 10s, most));
    std::printf("attached %lld ms after it appeared\n",
                static_cast<long long>((Clock::now() - appeared) / 1ms));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(held("1-2").size(), 1u);

    // The box reboots: its connections close and it comes back with its devices. (The
    // driver may give the device its old port again.)
    sim->terminate();
    sim = std::make_unique<BoxSimProcess>(
        std::vector<std::string>{"--boxes", "1", "--box", std::string("0:mac=") + kBoxMac});
    ASSERT_TRUE(sim->ready());
    const auto rebooted = Clock::now();
    const auto until = rebooted + 15s;
    while (Clock::now() < until && keeper.count("attached again 1-2") == 0) {
        most = std::max(most, held("1-2").size());
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(keeper.count("attached again 1-2"), 1);
    std::printf("attached again %lld ms after the box came back\n",
                static_cast<long long>((Clock::now() - rebooted) / 1ms));
    ASSERT_TRUE(wait_held("1-2", 1, 5s, most));
    EXPECT_GE(keeper.count("lost 1-2"), 1);

    // One rule goes: the other still wants the device. Then the other: it is let go.
    std::remove(rule("by-mac").c_str());
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(held("1-2").size(), 1u);
    std::remove(rule("by-address").c_str());
    ASSERT_TRUE(wait_held("1-2", 0, 5s, most));
    EXPECT_EQ(most, 1u) << "the device was attached twice at once";
    EXPECT_GE(keeper.count("let go of 1-2"), 1);
}

TEST_F(AutoAttachLan, ADeviceAnotherClientHoldsIsWaitedForAndSaidOnce) {
    BoxSimProcess sim({"--boxes", "1"});
    ASSERT_TRUE(sim.ready());
    const int other = hold_import("1-1");
    ASSERT_GE(other, 0);
    write_file(rule("mouse"), "BOX=*\nDEVICE=046d:c077\n");
    write_file(rule("broken"), "BOX=*\nDEVICE=1-1\nDRIVER=fast\n");
    RunningKeeper keeper(rules_.path());
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(held("1-1").empty());
    EXPECT_EQ(keeper.count("waiting for 1-1"), 1);
    EXPECT_EQ(keeper.count("broken.conf:3: DRIVER"), 1);
    // The box refused the keeper a few times, with growing waits between: 1 s, 2 s, ...
    close(other);
    std::size_t most = 0;
    EXPECT_TRUE(wait_held("1-1", 1, 15s, most));
    EXPECT_EQ(keeper.count("waiting for 1-1"), 1);
}

// Every box reboots, again and again, at uneven moments: a rule for a kind of device on
// any box never has one box's device attached twice, leaves no port behind, and ends with
// each box's device attached once.
TEST_F(AutoAttachLan, BoxesRebootingInALoopEndWithEachDeviceAttachedOnce) {
    constexpr int kBoxes = 3;
    const std::vector<std::string> sim_args = {"--boxes", std::to_string(kBoxes)};
    auto sim = std::make_unique<BoxSimProcess>(sim_args);
    ASSERT_TRUE(sim->ready());
    write_file(rule("sticks"), "BOX=*\nDEVICE=0781:5567\n");
    RunningKeeper keeper(rules_.path());
    std::size_t most = 0;  // the most attachments of one box's stick seen at once
    std::size_t total_most = 0;
    // True once every box's stick is held exactly once; samples the counts on the way.
    auto all_held_once = [&](std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        for (;;) {
            std::vector<AttachedRow> rows;
            platform::Error why;
            bool each_once = ude_attached_rows_all(rows, why) == 0;
            total_most = std::max(total_most, rows.size());
            for (int b = 0; b < kBoxes; ++b) {
                std::size_t n = 0;
                for (const AttachedRow& r : rows) n += r.host == box_ip(b) && r.busid == "1-2";
                most = std::max(most, n);
                each_once = each_once && n == 1;
            }
            if (each_once && rows.size() == static_cast<std::size_t>(kBoxes)) return true;
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(50ms);
        }
    };
    ASSERT_TRUE(all_held_once(15s));
    // Down for 0.1 to 0.9 s, and up for a moment or until everything is back.
    const int downs[] = {700, 100, 900, 300, 500};
    for (int round = 0; round < 5; ++round) {
        sim->terminate();
        std::this_thread::sleep_for(std::chrono::milliseconds(downs[round]));
        sim = std::make_unique<BoxSimProcess>(sim_args);
        ASSERT_TRUE(sim->ready()) << "round " << round;
        if (round % 2 == 0) {
            all_held_once(std::chrono::milliseconds(downs[round]));
        } else {
            EXPECT_TRUE(all_held_once(15s)) << "round " << round;
        }
    }
    EXPECT_TRUE(all_held_once(15s)) << "at the end";
    EXPECT_EQ(most, 1u) << "a box's stick was attached twice at once";
    EXPECT_LE(total_most, static_cast<std::size_t>(kBoxes)) << "a port was left behind";
}

// The service as systemd runs it: ready with its status once the rules are read, then
// the status follows what it attaches; SIGTERM ends it with STOPPING=1 and status 0.
TEST_F(AutoAttachLan, TheServiceSaysReadyAndCountsWhatItHolds) {
    BoxSimProcess sim({"--boxes", "1"});
    ASSERT_TRUE(sim.ready());
    write_file(rule("mouse"), "BOX=" + box_ip(0) + "\nDEVICE=1-1\n");
    write_file(rule("camera"), "BOX=" + box_ip(0) + "\nDEVICE=046d:0825\n");
    write_file(rule("nothing"), "BOX=" + box_ip(0) + "\nDEVICE=9-9\n");
    NotifyListener manager(own_abstract_name("autoattach"));
    ASSERT_TRUE(manager.bound());
    const std::string program = driver_dir() + "/../talverinoksum-autoattach";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("NOTIFY_SOCKET", manager.address().c_str(), 1);
        execl(program.c_str(), program.c_str(), "--rules", rules_.path().c_str(), nullptr);
        _exit(127);
    }
    EXPECT_EQ(manager.next(5000), "READY=1\nSTATUS=3 rules, 0 attached, 0 waiting");
    std::string status;
    const auto until = Clock::now() + 10s;
    while (status != "STATUS=3 rules, 2 attached, 0 waiting" && Clock::now() < until)
        status = manager.next(500);
    EXPECT_EQ(status, "STATUS=3 rules, 2 attached, 0 waiting");
    std::size_t most = 0;
    EXPECT_TRUE(wait_held("1-1", 1, 1s, most));
    EXPECT_TRUE(wait_held("1-3", 1, 1s, most));
    kill(pid, SIGTERM);
    int wstatus = -1;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
    std::string last;
    for (std::string m = manager.next(200); m != "<none>"; m = manager.next(200)) last = m;
    EXPECT_EQ(last, "STOPPING=1");
    // The newer driver keeps what the service attached.
    EXPECT_EQ(held("1-1").size(), 1u);
}

}  // namespace
}  // namespace talv_test
