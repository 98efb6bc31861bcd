// The limits a server holds every peer to, met by raw clients that push past them: the
// handles of one user, the pending reads of one handle, the time an unfinished frame may
// take, and a flood that must not keep the loop from its own descriptors.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "devio/client/devio.h"
#include "devio/server/devio_server.h"
#include "devio/wire/frame.h"
#include "tests/devio/raw_client.h"

namespace {

namespace fs = std::filesystem;
using namespace devio;
using frame::FrameType;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kEcho = 0x22E000;

class ServerLimitsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talv_devio_lim_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        ::setenv("TALV_DEVIO_DIR", (base_ / "registry").c_str(), 1);
    }
    void TearDown() override {
        server_.reset();
        ::unsetenv("TALV_DEVIO_DIR");
        fs::remove_all(base_);
    }

    // A server whose reads stay pending until cancelled, with an echo control.
    Server& serve(bool start = true) {
        ServerConfig c;
        c.class_guid = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";
        c.hardware_id = "ROOT\\TEST";
        c.name = "limits";
        c.controls = {{kEcho, 0, 64, 0, 64,
                       [](HandleId, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                          std::size_t& returned) {
                           returned = std::min(in.size(), out.size());
                           std::copy_n(in.begin(), returned, out.begin());
                           return 0;
                       }}};
        c.callbacks.on_read = [this](HandleId, ReadId, std::size_t) { ++reads_; };
        c.callbacks.on_cancel = [this](HandleId, ReadId) { ++cancels_; };
        server_ = std::make_unique<Server>();
        EXPECT_EQ(server_->publish(std::move(c)), 0);
        if (start) {
            EXPECT_EQ(server_->start(), 0);
        }
        return *server_;
    }

    // One echo round trip on a fresh handle: how long it took, or max() on failure.
    Clock::duration echo_time() {
        const auto start = Clock::now();
        int error = 0;
        Device d = Device::open(server_->path(), error);
        if (!d.valid()) return Clock::duration::max();
        std::uint8_t in[1] = {7}, out[1] = {0};
        std::size_t returned = 0;
        if (!d.control(kEcho, in, out, returned) || out[0] != 7) return Clock::duration::max();
        return Clock::now() - start;
    }

    fs::path base_;
    std::unique_ptr<Server> server_;
    std::atomic<std::size_t> reads_{0}, cancels_{0};
};

TEST_F(ServerLimitsTest, AUserHoldsAtMostItsShareOfHandles) {
    Server& s = serve();
    std::vector<Device> held;
    for (std::size_t i = 0; i < kMaxHandlesPerUser; ++i) {
        int error = 0;
        held.push_back(Device::open(s.path(), error));
        ASSERT_TRUE(held.back().valid()) << i << ": " << error;
    }
    int error = 0;
    EXPECT_FALSE(Device::open(s.path(), error).valid());
    EXPECT_EQ(error, kErrTooMany);

    held.pop_back();  // one given back makes room for one more
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (s.handle_count() >= kMaxHandlesPerUser && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(Device::open(s.path(), error).valid()) << error;
}

TEST_F(ServerLimitsTest, ReadsPastTheCapFailAndACloseCancelsTheRestAtOnce) {
    Server& s = serve();
    RawClient c(s.path());
    ASSERT_TRUE(c.welcomed());
    // 100,000 reads in one go: the first kMaxPendingReads pend, every later one fails.
    constexpr std::size_t kReads = 100000;
    std::vector<std::uint8_t> flood;
    flood.reserve(kReads * frame::kHeaderSize);
    for (std::size_t i = 1; i <= kReads; ++i) {
        RawClient::append(flood, {0, FrameType::Read, i, 0, 64});
    }
    std::thread sender([&] { c.send_all(flood); });
    std::size_t refused = 0;
    frame::Header h;
    while (refused < kReads - kMaxPendingReads && c.next(h)) {
        ASSERT_EQ(h.type, FrameType::ReadReply);
        ASSERT_EQ(h.arg0, static_cast<std::uint32_t>(kErrNoRoom));
        ASSERT_GT(h.id, kMaxPendingReads);
        ++refused;
    }
    sender.join();
    EXPECT_EQ(refused, kReads - kMaxPendingReads);
    EXPECT_EQ(reads_.load(), kMaxPendingReads);

    // A cancel makes room for one more read.
    std::vector<std::uint8_t> more;
    RawClient::append(more, {0, FrameType::Cancel, 1, 0, 0});
    RawClient::append(more, {0, FrameType::Read, kReads + 1, 0, 64});
    ASSERT_TRUE(c.send_all(more));
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (reads_.load() <= kMaxPendingReads && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(reads_.load(), kMaxPendingReads + 1);
    EXPECT_FALSE(c.next(h, 100));  // no answer: it pends

    c.close();
    EXPECT_LT(echo_time(), std::chrono::seconds(1));
    EXPECT_EQ(cancels_.load(), kMaxPendingReads + 1);
}

TEST_F(ServerLimitsTest, AClientThatTakesNoAnswersIsPausedNotDroppedAndGetsThemAll) {
    Server& s = serve();
    RawClient c(s.path());
    ASSERT_TRUE(c.welcomed());
    // Far more answers than a handle may have queued; none is taken for a while, so the
    // server stops taking requests instead of queuing without end.
    constexpr std::uint64_t kRequests = 100000;
    std::vector<std::uint8_t> requests;
    for (std::uint64_t id = 1; id <= kRequests; ++id) {
        RawClient::append(requests, {64, FrameType::Control, id, kEcho, 64});
        requests.resize(requests.size() + 64, static_cast<std::uint8_t>(id));
    }
    std::thread sender([&] { c.send_all(requests); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(echo_time(), std::chrono::seconds(1));  // the others are served meanwhile
    // Every answer is the same size: taken in large pieces.
    constexpr std::size_t kAnswer = frame::kHeaderSize + 64;
    std::vector<std::uint8_t> piece(1000 * kAnswer);
    std::uint64_t answered = 0;
    while (answered < kRequests) {
        const std::size_t want = std::min<std::uint64_t>(1000, kRequests - answered) * kAnswer;
        if (::recv(c.fd(), piece.data(), want, MSG_WAITALL) != static_cast<ssize_t>(want)) break;
        for (std::size_t at = 0; at < want; at += kAnswer) {
            frame::Header h;
            ASSERT_TRUE(frame::decode(piece.data() + at, h));
            ASSERT_EQ(h.type, FrameType::ControlReply);
            ASSERT_EQ(h.id, answered + 1);
            ASSERT_EQ(h.length, 64u);
            ++answered;
        }
    }
    sender.join();
    EXPECT_EQ(answered, kRequests);
}

TEST_F(ServerLimitsTest, AnUnfinishedFrameIsDroppedWhenItsTimeIsUp) {
    Server& s = serve();
    RawClient c(s.path());
    ASSERT_TRUE(c.welcomed());
    std::vector<std::uint8_t> part;
    RawClient::append(part, {1000, FrameType::Write, 1, 0, 0});
    part.resize(part.size() + 10, 0xAB);
    const auto start = Clock::now();
    ASSERT_TRUE(c.send_all(part));
    frame::Header h;
    ASSERT_TRUE(c.next(h, kFrameTimeoutMs + 3000));
    const auto waited = Clock::now() - start;
    EXPECT_EQ(h.type, FrameType::Refused);
    EXPECT_EQ(h.arg0, static_cast<std::uint32_t>(ETIMEDOUT));
    EXPECT_GE(waited, std::chrono::milliseconds(kFrameTimeoutMs - 100));
    EXPECT_FALSE(c.next(h, 1000));  // and closed
    EXPECT_LT(echo_time(), std::chrono::seconds(1));

    // Frames that keep coming whole are never dropped, however long the handle lives.
    RawClient steady(s.path());
    ASSERT_TRUE(steady.welcomed());
    for (int i = 0; i < 6; ++i) {
        std::vector<std::uint8_t> ping;
        RawClient::append(ping, {1, FrameType::Control, 100u + i, kEcho, 1});
        ping.push_back(static_cast<std::uint8_t>(i));
        ASSERT_TRUE(steady.send_all(ping));
        ASSERT_TRUE(steady.next(h));
        EXPECT_EQ(h.type, FrameType::ControlReply);
        std::this_thread::sleep_for(std::chrono::milliseconds(kFrameTimeoutMs / 4));
    }
}

TEST_F(ServerLimitsTest, TheLoopServesItsOwnDescriptorsDuringAFlood) {
    Server& s = serve(false);
    const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(stop_fd, 0);
    ASSERT_EQ(s.add_watch(stop_fd, [&s] { s.stop(); }), 0);
    std::atomic<bool> stopped{false};
    std::thread loop([&] {
        s.run();
        stopped = true;
    });

    // Clients that send echo requests without pause and take the answers as they come.
    std::atomic<bool> flooding{true};
    std::vector<std::thread> flooders;
    const std::string path = s.path();
    for (int i = 0; i < 8; ++i) {
        flooders.emplace_back([&, path] {
            RawClient c(path);
            if (!c.welcomed()) return;
            std::vector<std::uint8_t> burst;
            for (std::uint64_t id = 1; id <= 2000; ++id) {
                RawClient::append(burst, {0, FrameType::Control, id, kEcho, 8});
            }
            std::thread drain([&] {
                std::vector<std::uint8_t> sink(64 * 1024);
                while (::recv(c.fd(), sink.data(), sink.size(), 0) > 0) {
                }
            });
            while (flooding && c.send_all(burst)) {
            }
            ::shutdown(c.fd(), SHUT_RDWR);
            drain.join();
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint64_t one = 1;
    const auto asked = Clock::now();
    ASSERT_EQ(::write(stop_fd, &one, sizeof one), 8);
    while (!stopped && Clock::now() - asked < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto took = Clock::now() - asked;
    flooding = false;
    loop.join();
    server_.reset();  // closes the flooders' handles
    for (auto& t : flooders) t.join();
    ::close(stop_fd);
    EXPECT_TRUE(stopped);
    EXPECT_LT(took, std::chrono::seconds(2));
}

}  // namespace
