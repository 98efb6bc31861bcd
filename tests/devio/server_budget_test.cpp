// The limits a daemon declares for itself, met by raw clients of more than one uid: the
// largest frame it takes, the bytes one uid's handles may make it hold, the answer sizes
// of its request table, and the input buffer that goes back to its base size.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devio/server/devio_server.h"
#include "devio/wire/frame.h"
#include "tests/devio/raw_client.h"

namespace {

namespace fs = std::filesystem;
using namespace devio;
using frame::FrameType;

constexpr std::uint32_t kSized = 0x22E010;  // no input; 4 to 16 bytes of answer
constexpr std::size_t kSizedMin = 4;
constexpr std::size_t kSizedMax = 16;
constexpr uid_t kMember = 65534;
constexpr uid_t kOtherMember = 65533;

// A pipe one process waits on until the other writes a byte.
class Signal {
  public:
    Signal() {
        if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Signal() {
        for (const int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    void give() const {
        const char one = 1;
        [[maybe_unused]] ssize_t n = ::write(fds_[1], &one, 1);
    }
    bool wait(int ms = 10000) const {
        pollfd p{fds_[0], POLLIN, 0};
        char one = 0;
        return ::poll(&p, 1, ms) == 1 && ::read(fds_[0], &one, 1) == 1;
    }

  private:
    int fds_[2] = {-1, -1};
};

// Runs `steps` in a child process as `uid`; its pid. The child's exit status is what
// `steps` returned: 0 when every step went as expected, else the number of the first
// that did not.
pid_t spawn_as(uid_t uid, const std::function<int()>& steps) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kMember) != 0 || ::setuid(uid) != 0) {
            _exit(100);
        }
        _exit(steps());
    }
    return pid;
}

int exit_status(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// Whether the next frame on `c` is `type` with error `error`.
bool answered(RawClient& c, FrameType type, int error, int ms = 5000) {
    frame::Header h;
    return c.next(h, ms) && h.type == type && h.arg0 == static_cast<std::uint32_t>(error);
}

class ServerBudgetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talv_devio_budget_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        // Other uids reach the socket through it.
        ::chmod(base_.c_str(), 0755);
        ::setenv("TALV_DEVIO_DIR", (base_ / "registry").c_str(), 1);
    }
    void TearDown() override {
        server_.reset();
        ::unsetenv("TALV_DEVIO_DIR");
        fs::remove_all(base_);
    }

    // A server open to every uid under `limits`, with one control whose answer is as
    // large as the output it is given. Writes are refused (answered with EINVAL).
    ServerConfig config(ServerLimits limits) {
        ServerConfig c;
        c.open_to_all = true;
        c.class_guid = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";
        c.hardware_id = "ROOT\\TEST";
        c.name = "budget";
        c.limits = limits;
        c.controls = {{kSized, 0, 0, kSizedMin, kSizedMax,
                       [this](HandleId, std::span<const std::uint8_t>, std::span<std::uint8_t> out,
                              std::size_t& returned) {
                           given_ = out.size();
                           std::fill(out.begin(), out.end(), std::uint8_t{0xAB});
                           returned = out.size();
                           return 0;
                       }}};
        return c;
    }
    Server& serve(ServerLimits limits) {
        server_ = std::make_unique<Server>();
        EXPECT_EQ(server_->publish(config(limits)), 0);
        EXPECT_EQ(server_->start(), 0);
        return *server_;
    }

    fs::path base_;
    std::unique_ptr<Server> server_;
    std::atomic<std::size_t> given_{0};
};

TEST_F(ServerBudgetTest, FramesUpToTheDeclaredSizeAreServedAndLargerOnesCloseTheirHandle) {
    constexpr std::uint32_t kLimit = 64 * 1024;
    Server& s = serve({kLimit, 0});
    struct Case {
        const char* what;
        frame::Header head;
        bool closed;
    };
    const Case cases[] = {
        {"control at the limit", {kLimit, FrameType::Control, 1, kSized, 16}, false},
        {"write at the limit", {kLimit, FrameType::Write, 1, 0, 0}, false},
        {"control one byte over", {kLimit + 1, FrameType::Control, 1, kSized, 16}, true},
        {"write one byte over", {kLimit + 1, FrameType::Write, 1, 0, 0}, true},
        {"write of the most any frame carries",
         {frame::kMaxPayload, FrameType::Write, 1, 0, 0},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(s.path());
        ASSERT_TRUE(client.welcomed());
        // The header alone decides: the payload need not come.
        std::vector<std::uint8_t> bytes;
        RawClient::append(bytes, c.head);
        if (!c.closed) bytes = RawClient::whole(c.head);
        ASSERT_TRUE(client.send_all(bytes));
        frame::Header h;
        ASSERT_TRUE(client.next(h));
        if (c.closed) {
            EXPECT_EQ(h.type, FrameType::Refused);
            EXPECT_EQ(h.arg0, static_cast<std::uint32_t>(EMSGSIZE));
            EXPECT_TRUE(client.hung_up());
        } else {
            // Answered (its size is wrong for the request: EINVAL) and still open.
            EXPECT_NE(h.type, FrameType::Refused);
            EXPECT_EQ(h.arg0, static_cast<std::uint32_t>(EINVAL));
            EXPECT_FALSE(client.hung_up(100));
        }
    }
}

TEST_F(ServerBudgetTest, TheOutputOfferedIsCutToTheLargestAnswer) {
    Server& s = serve({});
    struct Case {
        std::uint32_t offered;
        int error;
        std::size_t given;  // to the handler, and answered
    };
    const Case cases[] = {
        {0, EINVAL, 0},
        {kSizedMin - 1, EINVAL, 0},
        {kSizedMin, 0, kSizedMin},
        {kSizedMax, 0, kSizedMax},
        {kSizedMax + 1, 0, kSizedMax},
        {frame::kMaxPayload, 0, kSizedMax},
        {0xFFFFFFFF, 0, kSizedMax},
    };
    RawClient client(s.path());
    ASSERT_TRUE(client.welcomed());
    std::uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered);
        given_ = 0;
        std::vector<std::uint8_t> request;
        RawClient::append(request, {0, FrameType::Control, ++id, kSized, c.offered});
        ASSERT_TRUE(client.send_all(request));
        frame::Header h;
        ASSERT_TRUE(client.next(h));
        EXPECT_EQ(h.type, FrameType::ControlReply);
        EXPECT_EQ(h.id, id);
        EXPECT_EQ(h.arg0, static_cast<std::uint32_t>(c.error));
        EXPECT_EQ(h.length, c.given);
        EXPECT_EQ(given_.load(), c.given);
    }
}

TEST_F(ServerBudgetTest, ATableRowTheLimitsCannotServeIsRefusedAtPublishing) {
    struct Case {
        const char* what;
        ControlEntry row;
        int error;
    };
    const auto handler = [](HandleId, std::span<const std::uint8_t>, std::span<std::uint8_t>,
                            std::size_t&) { return 0; };
    const Case cases[] = {
        {"sound", {kSized, 0, 4096, 4, 16, handler}, 0},
        {"input larger than a frame", {kSized, 0, 4097, 4, 16, handler}, EINVAL},
        {"least output over the largest answer", {kSized, 0, 8, 17, 16, handler}, EINVAL},
        {"inputs upside down", {kSized, 9, 8, 0, 0, handler}, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerConfig cfg = config({4096, 0});
        cfg.controls = {c.row};
        Server server;
        std::string why;
        const int rc = server.publish(std::move(cfg), &why);
        EXPECT_EQ(rc, c.error == 0 ? 0 : -1);
        if (c.error != 0) {
            EXPECT_EQ(errno, c.error);
            EXPECT_NE(why.find("0x22E010 cannot be served"), std::string::npos) << why;
        }
    }
}

TEST_F(ServerBudgetTest, AUidPastItsBudgetLosesThatHandleAndOtherUidsAreServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other uids";
    // Frames of up to 1 MiB and 2 MiB for each uid: two unfinished frames of one uid fit
    // (each holds 1 MiB beyond the base buffer), a third does not.
    Server& s = serve({1u << 20, 2u << 20});
    const std::string path = s.path();
    const std::vector<std::uint8_t> frame = RawClient::whole({1u << 20, FrameType::Write, 1, 0, 0});
    const auto middle = frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2);
    const std::vector<std::uint8_t> first(frame.begin(), middle), rest(middle, frame.end());
    testing::internal::CaptureStderr();

    Signal holding, go_on;
    const pid_t member = spawn_as(kMember, [&] {
        RawClient h1(path), h2(path), h3(path);
        if (!h1.welcomed() || !h2.welcomed() || !h3.welcomed()) return 1;
        // Each send ends only once the server has taken most of it into its buffer.
        if (!h1.send_all(first) || !h2.send_all(first)) return 2;
        h3.send_all(first);
        if (!answered(h3, FrameType::Refused, kErrNoRoom) || !h3.hung_up()) return 3;
        frame::Header h;
        if (h1.next(h, 100) || h2.next(h, 100)) return 4;  // untouched
        holding.give();
        if (!go_on.wait()) return 5;
        // A frame finished gives its memory back: the budget has room for another.
        if (!h1.send_all(rest) || !answered(h1, FrameType::WriteReply, EINVAL)) return 6;
        RawClient h4(path);
        if (!h4.welcomed() || !h4.send_all(frame)) return 7;
        if (!answered(h4, FrameType::WriteReply, EINVAL)) return 8;
        return 0;
    });
    ASSERT_GT(member, 0);
    const bool held = holding.wait();
    // While the member's handles hold all of its budget, another member's two frames
    // and root's are served.
    const pid_t other = spawn_as(kOtherMember, [&] {
        RawClient a(path), b(path);
        if (!a.welcomed() || !b.welcomed()) return 1;
        if (!a.send_all(first) || !b.send_all(first)) return 2;
        if (!a.send_all(rest) || !b.send_all(rest)) return 3;
        if (!answered(a, FrameType::WriteReply, EINVAL)) return 4;
        if (!answered(b, FrameType::WriteReply, EINVAL)) return 5;
        return 0;
    });
    const int other_status = exit_status(other);
    RawClient root(path);
    ASSERT_TRUE(root.welcomed());
    ASSERT_TRUE(root.send_all(frame));
    EXPECT_TRUE(answered(root, FrameType::WriteReply, EINVAL));
    go_on.give();
    const int member_status = exit_status(member);
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(held);
    EXPECT_EQ(member_status, 0);
    EXPECT_EQ(other_status, 0);
    EXPECT_NE(log.find("uid 65534 met the limit of memory budget per user"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("uid 65533 met"), std::string::npos) << log;
}

// The input buffer itself: it grows for the frame at its front and goes back to its base
// size once that frame is taken.
TEST(InboxTest, GrowsForTheFrameAtItsFrontAndGoesBackToItsBase) {
    constexpr std::size_t kBase = 4096;
    constexpr std::size_t kLimit = 1u << 20;
    struct Case {
        const char* what;
        std::vector<std::uint32_t> frames;  // payload sizes, sent back to back
    };
    const Case cases[] = {
        {"small frames", {10, 20, 30}},
        {"one large frame", {600000}},
        {"a large frame, then a small one", {600000, 10}},
        {"two large frames", {600000, 900000}},
        {"large frames between small ones", {10, 900000, 20, 100000, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> bytes;
        for (const std::uint32_t size : c.frames) {
            const auto whole = RawClient::whole({size, FrameType::Write, 1, 0, 0});
            bytes.insert(bytes.end(), whole.begin(), whole.end());
        }
        frame::Inbox in;
        in.set_limits(kLimit, kBase);
        std::size_t at = 0, taken = 0, largest = 0;
        while (taken < c.frames.size()) {
            frame::Header h;
            std::span<std::uint8_t> payload;
            if (in.next(h, payload) == frame::Inbox::Next::Frame) {
                ASSERT_EQ(h.length, c.frames[taken]);
                largest = std::max<std::size_t>(largest, h.length);
                // Never more than the largest frame seen needs.
                EXPECT_LE(in.capacity(), std::max(kBase, frame::kHeaderSize + largest));
                in.consume(h);
                ++taken;
                continue;
            }
            ASSERT_LT(at, bytes.size());
            ASSERT_TRUE(in.make_room());
            const auto space = in.space();
            const std::size_t n = std::min(space.size(), bytes.size() - at);
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
            in.received(n);
            at += n;
        }
        EXPECT_EQ(in.capacity(), kBase);
    }

    frame::Inbox in;
    in.set_limits(kLimit, kBase);
    ASSERT_TRUE(in.make_room());
    const auto head = frame::encode({kLimit + 1, FrameType::Write, 1, 0, 0});
    std::copy(head.begin(), head.end(), in.space().begin());
    in.received(head.size());
    EXPECT_EQ(in.room_wanted(), 0u);
    EXPECT_FALSE(in.make_room());
    EXPECT_EQ(in.oversized(), kLimit + 1);
}

}  // namespace
