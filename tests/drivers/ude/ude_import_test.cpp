// The newer driver's imports, in this process: a device I/O server on a thread of its
// own, the driver logic, a host that only counts, and scripted boxes that stall the
// import for as long as a case needs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "devio/wire/frame.h"
#include "drivers/host/box_import.h"
#include "drivers/ude/ude_driver.h"
#include "drivers/ude/ude_records.h"
#include "tests/support/driver_test_support.h"

namespace talv_test {
namespace {

using Clock = std::chrono::steady_clock;
namespace frame = devio::frame;

// Takes the connections it is given and lets them go, counting both.
class CountingHost : public drivers::Host {
  public:
    ~CountingHost() override {
        for (auto& [id, fd] : fds_) close(fd);
    }
    const char* name() const override { return "counting"; }
    std::uint32_t kind() const override { return 2; }
    int attach(int fd, const usbip::ImportedDevice&) override {
        std::lock_guard lock(mutex_);
        fds_[next_] = fd;
        ++attached_;
        return next_++;
    }
    void detach(int id) override {
        std::lock_guard lock(mutex_);
        auto it = fds_.find(id);
        if (it == fds_.end()) return;
        close(it->second);
        fds_.erase(it);
    }
    bool query(int, drivers::PortState&) override { return false; }
    int run_workload(int, const drivers::Workload&) override { return ENOTSUP; }

    std::size_t held() {
        std::lock_guard lock(mutex_);
        return fds_.size();
    }
    int attached() {
        std::lock_guard lock(mutex_);
        return attached_;
    }

  private:
    std::mutex mutex_;
    std::map<int, int> fds_;
    int next_ = 0;
    int attached_ = 0;
};

std::vector<std::uint8_t> plugin_record(const std::string& service, const std::string& busid) {
    std::vector<std::uint8_t> r(drivers::ude::kPluginSize, 0);
    put32(r, 0, drivers::ude::kPluginSize);
    std::copy(busid.begin(), busid.end(), r.begin() + drivers::ude::kPluginBusid);
    std::copy(service.begin(), service.end(), r.begin() + drivers::ude::kPluginService);
    const std::string host = "127.0.0.1";
    std::copy(host.begin(), host.end(), r.begin() + drivers::ude::kPluginHost);
    return r;
}

// A requester that speaks the handle's framing itself, so that it can ask and then
// hang up without waiting for the answer.
class RawRequester {
  public:
    explicit RawRequester(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        std::uint8_t welcome[frame::kHeaderSize];
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     recv(fd_, welcome, sizeof welcome, MSG_WAITALL) == sizeof welcome;
    }
    ~RawRequester() { hang_up(); }
    bool send_plugin(const std::vector<std::uint8_t>& record) {
        const auto head =
            frame::encode({static_cast<std::uint32_t>(record.size()), frame::FrameType::Control, 7,
                           drivers::ude::kPlugin, drivers::ude::kPluginReplySize});
        return connected_ &&
               send(fd_, head.data(), head.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(head.size()) &&
               send(fd_, record.data(), record.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(record.size());
    }
    void hang_up() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

class UdeImportTest : public ::testing::Test {
  protected:
    void serve(drivers::ude::UdeLimits limits) {
        auto host = std::make_unique<CountingHost>();
        host_ = host.get();
        driver_ = std::make_unique<drivers::ude::UdeDriver>(
            std::move(host), server_, limits,
            [this](devio::HandleId) { return asking_uid_.load(); });
        devio::ServerConfig config;
        config.class_guid = drivers::ude::kClassGuid;
        config.hardware_id = drivers::ude::kHardwareId;
        config.name = "ude_import_test";
        config.controls = driver_->controls();
        config.callbacks = driver_->callbacks();
        ASSERT_EQ(server_.publish(std::move(config)), 0);
        ASSERT_EQ(server_.start(), 0);
    }
    void TearDown() override { end_driver(); }
    // The loop ends first: the driver's work runs on it.
    void end_driver() {
        server_.stop();
        server_.withdraw();
        driver_.reset();
    }

    std::future<ControlResult> plugin_async(const std::string& service, const std::string& busid) {
        return std::async(std::launch::async, [path = server_.path(), service, busid] {
            return control(path, drivers::ude::kPlugin, plugin_record(service, busid),
                           drivers::ude::kPluginReplySize);
        });
    }
    std::size_t listed() {
        std::vector<std::uint8_t> header(4, 0);
        put32(header, 0, 1112);
        ControlResult r = control(server_.path(), drivers::ude::kListImported, header, 4436);
        EXPECT_TRUE(r.ok);
        return r.out.size() < 4 ? 0 : (r.out.size() - 4) / drivers::ude::kImportedSize;
    }

    DevioRegistry registry_;
    devio::Server server_;
    std::unique_ptr<drivers::ude::UdeDriver> driver_;
    CountingHost* host_ = nullptr;
    // Whose the next plug-in is, as the driver asks when it takes it.
    std::atomic<uid_t> asking_uid_{0};
};

TEST_F(UdeImportTest, APlugInAnsweredPastItsDeadlineIsUndone) {
    serve({600, drivers::ude::kMaxImports});
    ScriptedPeer box(import_reply(0, "1-2"), true, true);
    const auto asked = Clock::now();
    std::future<ControlResult> answer = plugin_async(box.service(), "1-2");
    ASSERT_TRUE(box.wait_request(2000));
    // The driver took the plug-in before the box saw its request: its 600 ms run from
    // no later than now, however slowly this machine got here.
    const auto requested = Clock::now();
    // The loop is held up while the box answers in time, so the driver takes up the
    // imported device only after the plug-in's deadline.
    std::promise<void> go_on;
    ASSERT_TRUE(server_.post([held = go_on.get_future().share()] { held.wait(); }));
    box.release();
    std::this_thread::sleep_until(requested + std::chrono::milliseconds(900));
    go_on.set_value();

    ControlResult r = answer.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, ETIMEDOUT);
    // Answered by the driver, not ended by the request's own limit.
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(devio::kRequestTimeoutMs));
    EXPECT_TRUE(box.wait_closed(2000));
    EXPECT_EQ(host_->attached(), 0);
    EXPECT_EQ(listed(), 0u);
}

TEST_F(UdeImportTest, ARequesterThatHangsUpMidImportLeavesNothingAttached) {
    serve({});
    ScriptedPeer box(import_reply(0, "1-2"), true, true);
    RawRequester requester(server_.path());
    ASSERT_TRUE(requester.send_plugin(plugin_record(box.service(), "1-2")));
    ASSERT_TRUE(box.wait_request(2000));
    requester.hang_up();
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (server_.handle_count() != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(server_.handle_count(), 0u);
    box.release();
    EXPECT_TRUE(box.wait_closed(3000));
    EXPECT_EQ(host_->attached(), 0);
    EXPECT_EQ(listed(), 0u);
}

TEST_F(UdeImportTest, ImportsRunSideBySideAndAUidPastItsHalfIsRefusedAtOnce) {
    serve({drivers::kImportTimeLimitMs, 4});
    asking_uid_ = 1000;
    ScriptedPeer first(import_reply(0, "1-1"), true, true);
    ScriptedPeer second(import_reply(0, "1-2"), true, true);
    std::future<ControlResult> a = plugin_async(first.service(), "1-1");
    ASSERT_TRUE(first.wait_request(2000));
    std::future<ControlResult> b = plugin_async(second.service(), "1-2");
    ASSERT_TRUE(second.wait_request(2000));

    // Two of four workers are the uid's half: its third plug-in is its own to wait for.
    ScriptedPeer third(import_reply(0, "1-3"), true);
    ControlResult refused = plugin_async(third.service(), "1-3").get();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, EBUSY);
    // Another uid is served meanwhile.
    asking_uid_ = 2000;
    ControlResult other = plugin_async(third.service(), "1-3").get();
    EXPECT_TRUE(other.ok) << other.error;

    first.release();
    second.release();
    ControlResult ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra.ok) << ra.error;
    ASSERT_TRUE(rb.ok) << rb.error;
    EXPECT_NE(get32(ra.out, 4), get32(rb.out, 4));  // each on a port of its own
    EXPECT_EQ(listed(), 3u);
    EXPECT_EQ(host_->held(), 3u);
}

// Every worker busy with two members' stalled boxes: a third uid's plug-in waits for the
// first worker that comes free and is served, never refused.
TEST_F(UdeImportTest, AnotherUidsPlugInWaitsForAFreeWorkerAndIsServed) {
    serve({drivers::kImportTimeLimitMs, 2});
    ScriptedPeer stalled_a(import_reply(0, "1-1"), true, true);
    ScriptedPeer stalled_b(import_reply(0, "1-2"), true, true);
    asking_uid_ = 1000;
    std::future<ControlResult> a = plugin_async(stalled_a.service(), "1-1");
    ASSERT_TRUE(stalled_a.wait_request(2000));
    asking_uid_ = 1001;
    std::future<ControlResult> b = plugin_async(stalled_b.service(), "1-2");
    ASSERT_TRUE(stalled_b.wait_request(2000));

    asking_uid_ = 1002;
    ScriptedPeer victim(import_reply(0, "1-3"), true);
    std::future<ControlResult> c = plugin_async(victim.service(), "1-3");
    EXPECT_FALSE(victim.wait_request(200)) << "no worker is free yet";
    stalled_a.release();
    ControlResult rc = c.get();
    EXPECT_TRUE(rc.ok) << rc.error;
    stalled_b.release();
    EXPECT_TRUE(a.get().ok);
    EXPECT_TRUE(b.get().ok);
    EXPECT_EQ(host_->held(), 3u);
}

// A device is unplugged only at the request of the uid that plugged it in, or of root.
TEST_F(UdeImportTest, OnlyTheUidThatPluggedInADeviceOrRootUnplugsIt) {
    serve({});
    asking_uid_ = 1000;
    ScriptedPeer box(import_reply(0, "1-1"), true);
    ControlResult plugged = plugin_async(box.service(), "1-1").get();
    ASSERT_TRUE(plugged.ok) << plugged.error;
    const std::uint32_t port = get32(plugged.out, 4);
    std::vector<std::uint8_t> unplug(drivers::ude::kUnplugSize, 0);
    put32(unplug, 0, drivers::ude::kUnplugSize);
    put32(unplug, 4, port);
    struct Case {
        uid_t uid;
        bool unplugs;
    };
    for (const Case c : {Case{2000, false}, Case{1000, true}}) {
        asking_uid_ = c.uid;
        ControlResult r = control(server_.path(), drivers::ude::kUnplug, unplug, 0);
        EXPECT_EQ(r.ok, c.unplugs) << "uid " << c.uid;
        if (!c.unplugs) {
            EXPECT_EQ(r.error, EPERM);
        }
        EXPECT_EQ(listed(), c.unplugs ? 0u : 1u) << "uid " << c.uid;
    }
    // Root unplugs anybody's.
    asking_uid_ = 1000;
    ScriptedPeer again(import_reply(0, "1-2"), true);
    plugged = plugin_async(again.service(), "1-2").get();
    ASSERT_TRUE(plugged.ok) << plugged.error;
    put32(unplug, 4, get32(plugged.out, 4));
    asking_uid_ = 0;
    EXPECT_TRUE(control(server_.path(), drivers::ude::kUnplug, unplug, 0).ok);
    EXPECT_EQ(listed(), 0u);
}

TEST_F(UdeImportTest, EndingTheDriverStopsAStalledImportAtOnce) {
    serve({30000, drivers::ude::kMaxImports});
    ScriptedPeer box(import_reply(0, "1-2"), true, true);
    std::future<ControlResult> answer = plugin_async(box.service(), "1-2");
    ASSERT_TRUE(box.wait_request(2000));
    const auto asked_to_end = Clock::now();
    end_driver();
    EXPECT_LT(Clock::now() - asked_to_end, std::chrono::seconds(2));
    EXPECT_FALSE(answer.get().ok);
    EXPECT_TRUE(box.wait_closed(2000));
}

// The box connection must not outlive a box that vanished without a word by more than
// 15 s: keepalive probes and a user time-out are set on it.
TEST(BoxImport, TheConnectionNoticesASilentlyDeadBox) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
        ScriptedPeer box(import_reply(0, "1-2"), true);
        drivers::ImportResult imported;
        ASSERT_EQ(drivers::import_device(host, box.service(), "1-2", 1500, imported), 0) << host;
        int keepalive = 0, idle = 0, interval = 0, count = 0;
        unsigned user_timeout = 0;
        socklen_t len = sizeof(int);
        ASSERT_EQ(getsockopt(imported.fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len), 0);
        ASSERT_EQ(getsockopt(imported.fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
        ASSERT_EQ(getsockopt(imported.fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len), 0);
        ASSERT_EQ(getsockopt(imported.fd, IPPROTO_TCP, TCP_KEEPCNT, &count, &len), 0);
        len = sizeof user_timeout;
        ASSERT_EQ(getsockopt(imported.fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, &len), 0);
        EXPECT_EQ(keepalive, 1);
        EXPECT_GT(count, 0);
        EXPECT_LE(idle + interval * count, 15);
        EXPECT_GT(user_timeout, 0u);
        EXPECT_LE(user_timeout, 15000u);
        close(imported.fd);
    }
}

TEST(BoxImport, AStopEndsEveryWaitOfTheImport) {
    ScriptedPeer box(import_reply(0, "1-2"), true, true);
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    auto result = std::async(std::launch::async, [&] {
        drivers::ImportResult imported;
        return drivers::import_device("127.0.0.1", box.service(), "1-2", 30000, imported, stop[0]);
    });
    ASSERT_TRUE(box.wait_request(2000));
    ASSERT_EQ(write(stop[1], "x", 1), 1);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(result.get(), ECANCELED);
    close(stop[0]);
    close(stop[1]);
}

}  // namespace
}  // namespace talv_test
