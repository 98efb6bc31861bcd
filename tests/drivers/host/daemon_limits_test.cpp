// A driver daemon under a peer that pushes past its limits, seen from outside as its
// users see it: the folder it refuses and why, a closed handle with 100,000 reads, many
// handles holding unfinished frames (and the memory they take), and SIGTERM during a
// flood.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devio/server/devio_server.h"
#include "devio/wire/frame.h"
#include "tests/support/driver_test_support.h"

namespace talv_test {
namespace {

namespace fs = std::filesystem;
namespace frame = devio::frame;
using frame::FrameType;
using Clock = std::chrono::steady_clock;

constexpr char kVbusClass[] = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";
constexpr char kUdeClass[] = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";
constexpr std::uint32_t kStatus = 0x2A400C;
// The largest frame each daemon takes: the older driver's one URB message (a header, 16
// MiB of data and iso descriptors), the newer driver's plug-in request.
constexpr std::uint32_t kVbusLargestFrame = 48 + (16u << 20) + 16 * 1024;
constexpr std::uint32_t kUdeLargestFrame = 1100;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // freed memory is held back on purpose
#else
constexpr bool kSanitized = false;
#endif

std::vector<std::uint8_t> header(const frame::Header& h) {
    const auto b = frame::encode(h);
    return {b.begin(), b.end()};
}

// A connected handle spoken to frame by frame; -1 when the connection failed.
int connect_raw(const std::string& path) {
    return connect_unix(path);
}

// The first frame the daemon sends (Welcome or Refused), within 5 s.
bool first_frame(int fd, frame::Header& h) {
    std::uint8_t head[frame::kHeaderSize];
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1 && ::recv(fd, head, sizeof head, MSG_WAITALL) == 24 &&
           frame::decode(head, h);
}

bool send_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The daemon's resident memory in KiB.
long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// How long one status request on a fresh handle takes; max() when it fails.
Clock::duration status_time(const std::string& path) {
    const auto start = Clock::now();
    const ControlResult r = control(path, kStatus, {}, 128);
    return r.ok ? Clock::now() - start : Clock::duration::max();
}

class DaemonLimitsTest : public ::testing::Test {
  protected:
    void start() {
        ASSERT_FALSE(driver_dir().empty()) << "TALV_DRIVER_DIR not set";
        ASSERT_TRUE(daemon_.start(driver_dir() + "/vhci/usbip_vbus_driver", {"--host=emulated"},
                                  kVbusClass));
        path_ = interface_path(kVbusClass);
    }

    DevioRegistry registry_;
    DriverProcess daemon_;
    std::string path_;
};

TEST_F(DaemonLimitsTest, AnUnsafeFolderIsRefusedWithItsReason) {
    const fs::path dir = registry_.path() + "/registry";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms(0770));
    const std::string log = registry_.path() + "/stderr";
    DriverProcess refused;
    EXPECT_FALSE(refused.start(driver_dir() + "/vhci/usbip_vbus_driver", {"--host=emulated"},
                               kVbusClass, log));
    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    EXPECT_NE(text.str().find(dir.string() + " is not safe: writable by its group"),
              std::string::npos)
        << text.str();
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(DaemonLimitsTest, AClosedHandleWithManyReadsLeavesTheDaemonAnswering) {
    start();
    const int fd = connect_raw(path_);
    frame::Header h;
    ASSERT_TRUE(first_frame(fd, h));
    ASSERT_EQ(h.type, FrameType::Welcome);
    std::vector<std::uint8_t> flood;
    for (std::uint64_t id = 1; id <= 100000; ++id) {
        const auto read = header({0, FrameType::Read, id, 0, 1 << 20});
        flood.insert(flood.end(), read.begin(), read.end());
    }
    // The answers to the reads past the limit are left unread: the daemon must cope.
    std::thread sender([&] { send_all(fd, flood); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    EXPECT_LT(status_time(path_), std::chrono::seconds(1));
}

TEST_F(DaemonLimitsTest, HandlesPastTheLimitAreRefusedAndTheirMemoryComesBack) {
    start();
    ASSERT_LT(status_time(path_), std::chrono::seconds(5));
    const long baseline = rss_kib(daemon_.pid());
    ASSERT_GT(baseline, 0);
    // Every handle this user may hold; one more is refused.
    std::vector<int> held;
    for (std::size_t i = 0; i < devio::kMaxHandlesPerUser; ++i) {
        const int fd = connect_raw(path_);
        frame::Header h;
        ASSERT_TRUE(first_frame(fd, h));
        ASSERT_EQ(h.type, FrameType::Welcome) << i;
        held.push_back(fd);
    }
    const int extra = connect_raw(path_);
    frame::Header h;
    ASSERT_TRUE(first_frame(extra, h));
    EXPECT_EQ(h.type, FrameType::Refused);
    EXPECT_EQ(h.arg0, static_cast<std::uint32_t>(devio::kErrTooMany));
    ::close(extra);
    // Each starts the largest frame and never finishes it (root is held to no budget).
    std::vector<std::uint8_t> part = header({kVbusLargestFrame, FrameType::Write, 1, 0, 0});
    part.resize(part.size() + kVbusLargestFrame - 1, 0x5A);
    for (const int fd : held) send_all(fd, part);
    const long full = rss_kib(daemon_.pid());
    const long frames_kib = static_cast<long>(held.size() * kVbusLargestFrame / 1024);
    EXPECT_LT(full - baseline, frames_kib + 32 * 1024) << "baseline " << baseline;

    // Their time runs out: the daemon drops them, answers again and gives the memory back.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    long after = full;
    while (Clock::now() < deadline) {
        after = rss_kib(daemon_.pid());
        if (after < baseline + 16 * 1024 && status_time(path_) < std::chrono::seconds(1)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const int fd : held) ::close(fd);
    EXPECT_LT(status_time(path_), std::chrono::seconds(1));
    if (!kSanitized) {
        EXPECT_LT(after, baseline + 16 * 1024) << "baseline " << baseline << ", full " << full;
    }
}

TEST_F(DaemonLimitsTest, EachDaemonTakesFramesUpToItsOwnLargestAndClosesOnLargerOnes) {
    struct Case {
        const char* program;
        const char* class_guid;
        std::uint32_t largest;
    };
    const Case cases[] = {
        {"/vhci/usbip_vbus_driver", kVbusClass, kVbusLargestFrame},
        {"/ude/usbip_ude_driver", kUdeClass, kUdeLargestFrame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const std::string log = registry_.path() + "/daemon.log";
        DriverProcess daemon;
        ASSERT_TRUE(daemon.start(driver_dir() + c.program, {"--host=emulated"}, c.class_guid, log));
        const std::string path = interface_path(c.class_guid);
        for (const std::uint32_t size : {c.largest, c.largest + 1}) {
            SCOPED_TRACE(size);
            const int fd = connect_raw(path);
            frame::Header h;
            ASSERT_TRUE(first_frame(fd, h));
            ASSERT_EQ(h.type, FrameType::Welcome);
            // A control request of no code the daemon knows.
            std::vector<std::uint8_t> bytes = header({size, FrameType::Control, 1, 0x22FFFC, 0});
            if (size == c.largest) bytes.resize(bytes.size() + size, 0x5A);
            ASSERT_TRUE(send_all(fd, bytes));
            ASSERT_TRUE(first_frame(fd, h));
            if (size == c.largest) {
                EXPECT_EQ(h.type, FrameType::ControlReply);
                EXPECT_EQ(h.arg0, static_cast<std::uint32_t>(EINVAL));
            } else {
                EXPECT_EQ(h.type, FrameType::Refused);
                EXPECT_EQ(h.arg0, static_cast<std::uint32_t>(EMSGSIZE));
                std::uint8_t b;
                EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
            }
            ::close(fd);
        }
        // And it goes on answering.
        EXPECT_EQ(control(path, 0x22FFFC, {}, 0).error, EINVAL);
        daemon.terminate();
        std::stringstream text;
        text << std::ifstream(log).rdbuf();
        EXPECT_NE(text.str().find("uid 0 met the limit of frame size: handle"), std::string::npos)
            << text.str();
    }
}

TEST_F(DaemonLimitsTest, SigtermEndsTheDaemonDuringAFlood) {
    start();
    std::atomic<bool> flooding{true};
    std::vector<std::thread> flooders;
    for (int n = 0; n < 8; ++n) {
        flooders.emplace_back([&] {
            while (flooding) {
                const int fd = connect_raw(path_);
                frame::Header h;
                if (fd < 0 || !first_frame(fd, h)) {
                    if (fd >= 0) ::close(fd);
                    return;
                }
                // Requests, reads and cancels without pause; answers are never taken, so
                // the daemon drops the handle once they pile up, and it comes again.
                std::vector<std::uint8_t> burst;
                for (std::uint64_t id = 1; id <= 4096; ++id) {
                    const auto a = header({0, FrameType::Control, id, kStatus, 128});
                    const auto b = header({0, FrameType::Read, id, 0, 1 << 20});
                    const auto c = header({0, FrameType::Cancel, id, 0, 0});
                    for (const auto* f : {&a, &b, &c})
                        burst.insert(burst.end(), f->begin(), f->end());
                }
                while (flooding && send_all(fd, burst)) {
                }
                ::close(fd);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const pid_t pid = daemon_.pid();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const int status = daemon_.wait_exit(2000);
    flooding = false;
    for (auto& t : flooders) t.join();
    ASSERT_NE(status, -1) << "still running 2 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace talv_test
