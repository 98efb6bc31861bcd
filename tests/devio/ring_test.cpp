// A handle's shared ring over real local sockets: a Server on its own thread echoing
// what a handle writes back to its reads, in order, as a daemon relays URBs.
#include "devio/wire/ring.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devio/client/devio.h"
#include "devio/server/devio_server.h"
#include "devio/wire/frame.h"
#include "platform/byte_order.h"

namespace {

namespace fs = std::filesystem;
using namespace devio;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kClass = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";

// Mappings of ring regions in this process (the server's and the handles').
int ring_mappings() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int count = 0;
    while (std::getline(maps, line)) count += line.find("devio-ring") != std::string::npos;
    return count;
}

int open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

Bytes pattern(std::size_t size, std::uint32_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i % 253);
    return b;
}

// Gives every handle's writes back to its reads, in order; a message larger than a
// read is kept for a read with room, as the older driver's relay does.
class EchoDaemon {
  public:
    explicit EchoDaemon(bool ring) {
        ServerConfig c;
        c.class_guid = kClass;
        c.hardware_id = "ROOT\\RING";
        c.name = "ring";
        c.shared_ring = ring;
        c.callbacks.on_read = [this](HandleId h, ReadId r, std::size_t capacity) {
            queues_[h].reads.push_back({r, capacity});
            deliver(h);
        };
        c.callbacks.on_write = [this](HandleId h, const WrittenMessage& message) {
            queues_[h].messages.push_back(message.copy());
            deliver(h);
            return 0;
        };
        c.callbacks.on_cancel = [this](HandleId h, ReadId r) {
            std::erase_if(queues_[h].reads, [r](const Read& x) { return x.id == r; });
        };
        c.callbacks.on_closed = [this](HandleId h) { queues_.erase(h); };
        ok_ = server_.publish(std::move(c)) == 0 && server_.start() == 0;
    }
    ~EchoDaemon() { server_.stop(); }
    bool ok() const { return ok_; }
    const std::string& path() const { return server_.path(); }
    std::size_t handles() const { return server_.handle_count(); }
    void withdraw() { server_.withdraw(); }

  private:
    struct Read {
        ReadId id;
        std::size_t capacity;
    };
    struct Queue {
        std::deque<Bytes> messages;
        std::deque<Read> reads;
    };
    void deliver(HandleId h) {
        Queue& q = queues_[h];
        while (!q.messages.empty() && !q.reads.empty()) {
            const Read r = q.reads.front();
            q.reads.pop_front();
            if (q.messages.front().size() > r.capacity) {
                server_.complete_read(h, r.id, {}, EMSGSIZE);
                continue;
            }
            if (server_.complete_read(h, r.id, q.messages.front())) q.messages.pop_front();
        }
    }

    std::map<HandleId, Queue> queues_;  // loop thread only; outlives the server's closes
    Server server_;
    bool ok_ = false;
};

class RingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talv_ring_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        ::setenv("TALV_DEVIO_DIR", (base_ / "registry").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TALV_DEVIO_DIR");
        fs::remove_all(base_);
    }

    static Device open(const EchoDaemon& d) {
        int error = 0;
        Device dev = Device::open(d.path(), error);
        EXPECT_EQ(error, 0);
        return dev;
    }

    // One read of at most `capacity` bytes, waited for.
    static bool read_one(Device& dev, Bytes& out, std::size_t capacity, int& error) {
        out.resize(capacity);
        Event done(Event::Reset::Automatic);
        Overlapped ov;
        ov.event = &done;
        std::size_t bytes = 0;
        error = 0;
        if (!dev.read_async(out, ov) || !dev.get_result(ov, bytes, true)) {
            error = last_error();
            return false;
        }
        out.resize(bytes);
        return true;
    }

    static bool write_one(Device& dev, const Bytes& data) {
        Overlapped ov;
        return dev.write_async(data, ov);
    }

    fs::path base_;
};

// The two sides over one region, without a server: a reply's slot stays the daemon's
// while it sends from it, and only the head it relies on is its own copy.
TEST(RingSides, AReplySlotIsFilledAgainOnlyOnceTheDaemonReleasesIt) {
    ring::DaemonSide daemon;
    int memfd = -1;
    ASSERT_TRUE(daemon.create(memfd, 48));
    ring::ClientSide client;
    ASSERT_TRUE(client.attach({memfd, dup(daemon.bell_in()), dup(daemon.bell_out())}));
    for (std::uint32_t i = 0; i < ring::kSlots; ++i) {
        ASSERT_TRUE(client.reply_room()) << i;
        std::memset(client.reply_payload(), static_cast<int>(i), 100);
        client.publish_reply({100, 0, i + 1});
    }
    EXPECT_FALSE(client.reply_room());

    const ring::DaemonSide::Reply r = daemon.take_reply(0, true);
    ASSERT_EQ(r.taken, ring::DaemonSide::Taken::Message);
    EXPECT_EQ(r.id, 1u);
    ASSERT_EQ(r.head.size(), 48u);
    ASSERT_EQ(r.rest.size(), 52u);
    EXPECT_FALSE(client.reply_room()) << "the slot is still being sent from";

    // A client scribbling on the slot changes what lies there, never the daemon's copy.
    std::uint8_t* slot =
        client.bytes().data() + ring::kControlSize + ring::kSlots * ring::kSlotSize;
    std::memset(slot + ring::kSlotHeader, 0xEE, 100);
    EXPECT_EQ(r.head[0], 0);
    EXPECT_EQ(r.rest[0], 0xEE);

    daemon.release_reply();
    ASSERT_TRUE(client.reply_room());
    client.publish_reply({100, 0, ring::kSlots + 1});
    EXPECT_FALSE(client.reply_room());
    // The next take gives back the slot held before it.
    ASSERT_EQ(daemon.take_reply(0, true).id, 2u);
    EXPECT_FALSE(client.reply_room());
    EXPECT_EQ(daemon.take_reply(0, false).taken, ring::DaemonSide::Taken::OverBudget);
    EXPECT_TRUE(client.reply_room());
}

// Messages of every size cross in order, the ones larger than a slot (a marker holds
// their place) among them, while a writer and a reader run on threads of their own;
// copied into the reads' buffers, or lent where they lie in the ring.
class RingOrder : public RingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RingOrder, MessagesOfEverySizeCrossInOrder) {
    const bool lend = GetParam();
    EchoDaemon daemon(true);
    ASSERT_TRUE(daemon.ok());
    Device dev = open(daemon);
    ASSERT_TRUE(dev.attach_ring()) << last_error();
    ASSERT_TRUE(dev.has_ring());
    dev.lend_requests(lend);
    const std::size_t sizes[] = {
        1, 48, 48 + 65536, ring::kSlotPayload, ring::kSlotPayload + 1, 1u << 20, 512};
    constexpr std::uint32_t kRounds = 40;
    std::thread writer([&] {
        for (std::uint32_t i = 0; i < kRounds * std::size(sizes); ++i) {
            ASSERT_TRUE(write_one(dev, pattern(sizes[i % std::size(sizes)], i))) << i;
        }
    });
    std::uint32_t lent = 0;
    for (std::uint32_t i = 0; i < kRounds * std::size(sizes); ++i) {
        Bytes got;
        int error = 0;
        ASSERT_TRUE(read_one(dev, got, 2u << 20, error)) << i << " " << error;
        const std::span<std::uint8_t> in_ring = dev.lent_request();
        if (!in_ring.empty()) {
            ASSERT_EQ(in_ring.size(), got.size());
            got.assign(in_ring.begin(), in_ring.end());
            dev.return_request();
            ++lent;
        }
        ASSERT_EQ(got, pattern(sizes[i % std::size(sizes)], i)) << "message " << i;
    }
    writer.join();
    // Every message that fits a slot, and only those, was lent.
    EXPECT_EQ(lent, lend ? kRounds * 5 : 0);
}

INSTANTIATE_TEST_SUITE_P(Reads, RingOrder, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Lent" : "Copied"; });

// A lent request holds its slot: a read waiting behind it is served only once it is
// given back (or the next read starts), and the reader may change it in place meanwhile.
TEST_F(RingTest, ALentRequestHoldsBackTheNextReadUntilGivenBack) {
    EchoDaemon daemon(true);
    ASSERT_TRUE(daemon.ok());
    Device dev = open(daemon);
    ASSERT_TRUE(dev.attach_ring()) << last_error();
    dev.lend_requests(true);
    Bytes unused(4096);
    Event first_done(Event::Reset::Manual), second_done(Event::Reset::Manual);
    Overlapped first, second;
    first.event = &first_done;
    second.event = &second_done;
    ASSERT_TRUE(dev.read_async(unused, first));
    ASSERT_TRUE(dev.read_async(unused, second));
    ASSERT_TRUE(write_one(dev, pattern(100, 1)));
    ASSERT_TRUE(write_one(dev, pattern(200, 2)));

    ASSERT_TRUE(first_done.wait(2000));
    std::size_t bytes = 0;
    ASSERT_TRUE(dev.get_result(first, bytes, false));
    EXPECT_EQ(bytes, 100u);
    const std::span<std::uint8_t> lent = dev.lent_request();
    ASSERT_EQ(lent.size(), 100u);
    const std::span<std::uint8_t> region = dev.ring_region();
    EXPECT_TRUE(lent.data() >= region.data() && lent.data() + 100 <= region.data() + region.size());
    EXPECT_TRUE(std::equal(lent.begin(), lent.end(), pattern(100, 1).begin()));
    lent[0] ^= 0xFF;  // the reader's to change
    EXPECT_FALSE(second_done.wait(200)) << "served while the slot before it is lent";

    dev.return_request();
    ASSERT_TRUE(second_done.wait(2000));
    ASSERT_TRUE(dev.get_result(second, bytes, false));
    const std::span<std::uint8_t> next = dev.lent_request();
    ASSERT_EQ(next.size(), 200u);
    EXPECT_TRUE(std::equal(next.begin(), next.end(), pattern(200, 2).begin()));
    EXPECT_TRUE(std::all_of(unused.begin(), unused.end(), [](auto b) { return b == 0; }))
        << "a lent request is not copied";

    // Starting the next read gives the slot back too.
    ASSERT_TRUE(write_one(dev, pattern(300, 3)));
    Bytes third;
    int error = 0;
    ASSERT_TRUE(read_one(dev, third, 4096, error)) << error;
    EXPECT_EQ(dev.lent_request().size(), 300u);
}

// A read too small for the message ends with EMSGSIZE and leaves it for a larger one,
// in a slot and behind a marker alike.
TEST_F(RingTest, AReadTooSmallLeavesTheMessageForTheNext) {
    EchoDaemon daemon(true);
    ASSERT_TRUE(daemon.ok());
    Device dev = open(daemon);
    ASSERT_TRUE(dev.attach_ring());
    for (const std::size_t size : {std::size_t{4096}, ring::kSlotPayload + 100}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(write_one(dev, pattern(size, 7)));
        Bytes got;
        int error = 0;
        EXPECT_FALSE(read_one(dev, got, 100, error));
        EXPECT_EQ(error, EMSGSIZE);
        ASSERT_TRUE(read_one(dev, got, size, error)) << error;
        EXPECT_EQ(got, pattern(size, 7));
    }
}

// A daemon that does not offer the ring: the handle goes on with frames.
TEST_F(RingTest, WithoutTheRingFramesCarryOn) {
    EchoDaemon daemon(false);
    ASSERT_TRUE(daemon.ok());
    Device dev = open(daemon);
    EXPECT_FALSE(dev.attach_ring());
    EXPECT_EQ(last_error(), ENOTSUP);
    EXPECT_FALSE(dev.has_ring());
    ASSERT_TRUE(write_one(dev, pattern(300, 1)));
    Bytes got;
    int error = 0;
    ASSERT_TRUE(read_one(dev, got, 4096, error)) << error;
    EXPECT_EQ(got, pattern(300, 1));
}

// A client that did not offer the ring in its hello and asks for one anyway breaks the
// rules: its connection closes.
TEST_F(RingTest, ARingAskedForWithoutOfferingItClosesTheConnection) {
    EchoDaemon daemon(true);
    ASSERT_TRUE(daemon.ok());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, daemon.path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    frame::HeaderBytes welcome{};
    ASSERT_EQ(::recv(fd, welcome.data(), welcome.size(), MSG_WAITALL), 24);
    frame::Header h;
    ASSERT_TRUE(frame::decode(welcome.data(), h));
    EXPECT_EQ(h.arg1 & frame::kCapRing, frame::kCapRing) << "the daemon offers it";
    const auto hello = frame::encode({0, frame::FrameType::Hello, 0, frame::kProtocolVersion, 0});
    const auto setup = frame::encode({0, frame::FrameType::RingSetup, 1, 0, 0});
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), 24);
    ASSERT_EQ(::send(fd, setup.data(), setup.size(), MSG_NOSIGNAL), 24);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint8_t byte = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "closed without an answer";
    ::close(fd);
}

// A client that moves the ring's counters where they cannot be is cut off; another
// handle of the same daemon goes on.
TEST_F(RingTest, AScribblingClientIsCutOffAlone) {
    EchoDaemon daemon(true);
    ASSERT_TRUE(daemon.ok());
    Device good = open(daemon);
    Device bad = open(daemon);
    ASSERT_TRUE(good.attach_ring());
    ASSERT_TRUE(bad.attach_ring());
    const std::span<std::uint8_t> region = bad.ring_region();
    ASSERT_EQ(region.size(), ring::kRegionSize);
    // The request tail far beyond what the daemon has filled.
    platform::store_le32(region.data() + ring::kRequestTail, 100000);
    ASSERT_TRUE(write_one(bad, pattern(64, 2)));  // rings the daemon
    Bytes got;
    int error = 0;
    EXPECT_FALSE(read_one(bad, got, 4096, error));
    EXPECT_EQ(error, kErrGone);

    ASSERT_TRUE(write_one(good, pattern(64, 3)));
    ASSERT_TRUE(read_one(good, got, 4096, error)) << error;
    EXPECT_EQ(got, pattern(64, 3));
}

// The daemon goes away while a ring read waits: the read ends, and once the handle is
// closed nothing of the ring is left in the process.
TEST_F(RingTest, ADaemonGoneEndsTheReadAndLeavesNothing) {
    {
        // This thread's waker is made by its first wait; it is not the ring's.
        EchoDaemon daemon(false);
        ASSERT_TRUE(daemon.ok());
        Device dev = open(daemon);
        std::thread later([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            write_one(dev, pattern(8, 0));
        });
        Bytes got;
        int error = 0;
        EXPECT_TRUE(read_one(dev, got, 64, error));
        later.join();
    }
    const int mappings = ring_mappings();
    const int descriptors = open_descriptors();
    {
        auto daemon = std::make_unique<EchoDaemon>(true);
        ASSERT_TRUE(daemon->ok());
        Device dev = open(*daemon);
        ASSERT_TRUE(dev.attach_ring());
        EXPECT_EQ(ring_mappings(), mappings + 2) << "the daemon's and the handle's";
        std::thread gone([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            daemon.reset();
        });
        Bytes got;
        int error = 0;
        EXPECT_FALSE(read_one(dev, got, 4096, error));
        EXPECT_EQ(error, kErrGone);
        gone.join();
        EXPECT_EQ(ring_mappings(), mappings + 1) << "the handle's, until it is closed";
    }
    EXPECT_EQ(ring_mappings(), mappings);
    EXPECT_EQ(open_descriptors(), descriptors);
}

}  // namespace
