// The forwarding loop between a scripted older driver and a scripted box on loopback:
// how each request and reply is sized and converted, the outstanding-OUT table, the
// progress line, and how every kind of bad input ends the loop without leaving
// anything behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devio/client/devio.h"
#include "platform/net/tcp.h"
#include "tests/support/scripted_vbus_driver.h"
#include "tests/support/socket_helpers.h"
#include "tests/support/urb_messages.h"
#include "usbip/usbip_forward.h"
#include "usbip/usbip_network.h"

namespace net = platform::net;
using namespace forward_test;
using usbip_test::Listener;
using usbip_test::send_all;
using usbip_test::StderrCapture;

namespace {

// Exactly n bytes from fd within timeout_ms, or nothing.
std::optional<std::vector<std::uint8_t>> read_exact(int fd, std::size_t n, int timeout_ms) {
    std::vector<std::uint8_t> out(n);
    std::size_t have = 0;
    // The deadline is fixed once and the time left is worked out again on each pass, so a peer
    // that trickles bytes cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (have < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd p{fd, POLLIN, 0};
        // A timeout and a poll error both give nothing. Bytes already taken from the socket are
        // then lost, so the stream cannot be picked up again at a message boundary.
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return std::nullopt;
        long got = recv(fd, out.data() + have, n - have, 0);
        if (got <= 0) return std::nullopt;
        have += static_cast<std::size_t>(got);
    }
    return out;
}

// True when no byte arrives within ms (a closed connection counts as none).
bool nothing_arrives(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) == 0) return true;
    std::uint8_t byte;
    // Readable can also mean closed: recv then returns 0, which counts as nothing. A byte that did
    // arrive is consumed by this check.
    return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Runs one forwarding loop on its own thread, with the test playing both ends: driver_ hands out
// requests and takes replies, while box_ is the far end of the loop's socket sock_. Each test
// calls start() itself, so slot fields and capture can be set up first. TearDown then checks that
// the loop left no table entry and no pending socket read.
class ForwardLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(driver_.running());
        int error = 0;
        dev_ = devio::Device::open(driver_.path(), error);
        ASSERT_TRUE(dev_.valid()) << error;
        sock_ = tcp_connect("127.0.0.1", listener_.port_text(), 1000, nullptr);
        ASSERT_GE(sock_, 0);
        net::set_nonblocking(sock_, false);
        box_ = listener_.accept_within(1000);
        ASSERT_GE(box_, 0);
        // The slot only points at fixture members, so they must stay alive and in place until the
        // loop thread has been joined.
        slot_.active = &active_;
        slot_.sock = sock_;
        slot_.dev = &dev_;
        slot_.sock_read_pending = &pending_;
        slot_.dev_to_sock = &dev_to_sock_;
        slot_.sock_to_dev = &sock_to_dev_;
    }

    void TearDown() override {
        // Clearing active ends a loop that is still running. The join has to come before the
        // checks and the closes, since the loop uses the table, the device and the socket until it
        // returns.
        active_ = 0;
        if (loop_.joinable()) loop_.join();
        // out_queue is shared by the whole process, so an entry left here would also shrink what
        // later tests can claim.
        EXPECT_EQ(out_queue.used(), 0u) << "entries left behind by the loop";
        EXPECT_EQ(pending_.load(), 0u);
        dev_.close();
        net::close_socket(sock_);
        if (box_ >= 0) close(box_);
        usbip_log_errors = false;
    }

    void start() {
        loop_ = std::thread([this] {
            usbip_vbus_forward(slot_);
            // Set only after the forward call has returned, so a true value means that the loop
            // has finished its own cleanup.
            ended_ = true;
        });
    }

    // The loop ends on its own (not because active was cleared).
    bool ends_by_itself(int timeout_ms = 3000) {
        bool ended = eventually([this] { return ended_.load(); }, timeout_ms);
        // Joins only a loop that has ended. One that is still running is left to TearDown, so a
        // failed wait does not hang here.
        if (ended) loop_.join();
        return ended;
    }

    void box_sends(const std::vector<std::uint8_t>& bytes) {
        // A failed ASSERT leaves only this helper; the calling test goes on, with the failure
        // recorded.
        ASSERT_TRUE(send_all(box_, bytes.data(), bytes.size()));
    }

    ScriptedVbusDriver driver_;
    devio::Device dev_;
    Listener listener_;
    int sock_ = -1;
    int box_ = -1;
    std::atomic<std::uint32_t> active_{1};
    std::atomic<std::uint32_t> pending_{0};
    UsbipTransferBuffer dev_to_sock_;
    UsbipTransferBuffer sock_to_dev_;
    usbip_forward_slot slot_;
    std::thread loop_;
    std::atomic<bool> ended_{false};
};

// Held in 32 bits like the length fields of the headers. The 48-byte header counts towards the
// cap, so the largest data that fits is kCap - 48.
constexpr auto kCap = static_cast<std::uint32_t>(USBIP_TRANSFER_BUFFER_CAP);

// ---- sizing, one exchange each --------------------------------------------------------
struct Exchange {
    const char* name;
    std::vector<std::uint8_t> request;  // what the driver hands out
    std::size_t sent;                   // what the box must receive
    std::uint32_t sent_packets;         // number_of_packets as the box sees it
    std::vector<std::uint8_t> reply;    // what the box answers
    std::size_t written;                // what the driver must get
    std::uint32_t written_packets;      // number_of_packets as the driver sees it
};

// The last two arguments of each message are the data bytes and the iso descriptors that really
// follow the header; the two before them are only what the header claims. A size is 48 + data + 16
// per descriptor: the 200-packet OUT request is 48 + 1000 + 3200 = 4248 bytes, and its reply,
// which has descriptors but no data, is 3248.
std::vector<Exchange> exchanges() {
    return {
        {"Out64SentAs112RepliedAs48", urb_request(1, kOut, 64, 0, 64, 0), 112, 0xFFFFFFFF,
         urb_reply(3, 1, 64, 0, 0, 0), 48, 0},
        {"InWithActualLength18WrittenAs66", urb_request(2, kIn, 64, 0, 0, 0), 48, 0xFFFFFFFF,
         urb_reply(3, 2, 18, 0, 18, 0), 66, 0},
        {"AllOnesPacketsReachTheDriverAsZero", urb_request(3, kIn, 8, 0xFFFFFFFF, 0, 0), 48,
         0xFFFFFFFF, urb_reply(3, 3, 8, 0xFFFFFFFF, 8, 0), 56, 0},
        {"Iso200OutKeepsItsCount", urb_request(4, kOut, 1000, 200, 1000, 200), 4248, 200,
         urb_reply(3, 4, 1000, 200, 0, 200), 48 + 3200, 200},
        {"IsoInCarriesDataAndDescriptors", urb_request(5, kIn, 300, 3, 0, 3), 96, 3,
         urb_reply(3, 5, 300, 3, 300, 3), 48 + 300 + 48, 3},
        {"ReplyAsLargeAsTheFirstBuffer", urb_request(6, kIn, 999952, 0, 0, 0), 48, 0xFFFFFFFF,
         urb_reply(3, 6, 999952, 0, 999952, 0), 1000000, 0},
        {"LargestReplyThatFits", urb_request(6, kIn, kCap - 48, 0, 0, 0), 48, 0xFFFFFFFF,
         urb_reply(3, 6, kCap - 48, 0, kCap - 48, 0), kCap, 0},
        {"LargestOutRequestThatFits", urb_request(7, kOut, kCap - 48, 0, kCap - 48, 0), kCap,
         0xFFFFFFFF, urb_reply(3, 7, kCap - 48, 0, 0, 0), 48, 0},
    };
}

class Sizing : public ForwardLoop, public ::testing::WithParamInterface<Exchange> {};

TEST_P(Sizing, RequestAndReplyAreSizedAndConverted) {
    const Exchange& c = GetParam();
    start();
    driver_.push_request(c.request);
    auto sent = read_exact(box_, c.sent, 10000);
    ASSERT_TRUE(sent.has_value());
    // read_exact stops at the expected size, so surplus bytes would otherwise go unnoticed.
    EXPECT_TRUE(nothing_arrives(box_, 50)) << "more than the request was sent";
    EXPECT_EQ(be32_at(*sent, 4), be32_at(c.request, 4)) << "header left in wire order";
    // A count of 0 from the driver has to reach the box as 0xFFFFFFFF, while a real iso count such
    // as 200 stays as it is.
    EXPECT_EQ(be32_at(*sent, 32), c.sent_packets);
    EXPECT_TRUE(std::equal(sent->begin() + 48, sent->end(), c.request.begin() + 48));

    box_sends(c.reply);
    auto written = driver_.next_reply(10000);
    ASSERT_TRUE(written.has_value());
    ASSERT_EQ(written->size(), c.written);
    // The same field is read little-endian here and big-endian in the reply, which shows that the
    // header was swapped on its way to the driver.
    EXPECT_EQ(le32_at(*written, 0), 3u) << "header in host order";
    EXPECT_EQ(le32_at(*written, 4), be32_at(c.reply, 4));
    EXPECT_EQ(le32_at(*written, 24), be32_at(c.reply, 24));
    EXPECT_EQ(le32_at(*written, 32), c.written_packets);
    // Data passes unchanged; iso descriptors arrive in host order.
    std::size_t iso_bytes = 16 * (c.written_packets == 0 ? 0 : c.written_packets);
    // Whatever is neither header nor descriptors is data. For the 396-byte iso IN reply that is
    // 396 - 48 - 48 = 300, so its descriptors start at byte 348.
    std::size_t data = c.written - 48 - iso_bytes;
    EXPECT_TRUE(
        std::equal(written->begin() + 48, written->begin() + 48 + data, c.reply.begin() + 48));
    // A descriptor is four 32-bit words, each swapped on its own, so three packets give 12 words
    // to compare.
    for (std::size_t i = 0; i < iso_bytes / 4; ++i) {
        EXPECT_EQ(le32_at(*written, 48 + data + 4 * i), be32_at(c.reply, 48 + data + 4 * i));
    }
    // The driver already has the reply at this point, so the entry must have been released before
    // the reply was written.
    EXPECT_EQ(out_queue.used(), 0u) << "the reply frees its OUT entry";
    EXPECT_FALSE(ended_.load());
}

INSTANTIATE_TEST_SUITE_P(Cases, Sizing, ::testing::ValuesIn(exchanges()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a box that stands still mid-transfer ----------------------------------------------
struct Stuck {
    const char* name;
    bool in_reply_data;  // else: a request the box does not read
    bool by_stop_flag;   // else: by clearing active
};

class StuckTransfer : public ForwardLoop, public ::testing::WithParamInterface<Stuck> {};

TEST_P(StuckTransfer, EndsSoonAfterTheStop) {
    const Stuck& c = GetParam();
    std::atomic<std::int32_t> stop{0};
    // Must be set before start(), because the loop thread reads the slot from then on.
    slot_.stop = &stop;
    start();
    if (c.in_reply_data) {
        driver_.push_request(urb_request(1, kIn, 18, 0, 0, 0));
        ASSERT_TRUE(read_exact(box_, 48, 2000).has_value());
        std::vector<std::uint8_t> reply = urb_reply(3, 1, 18, 0, 18, 0);
        // The header announces 18 data bytes but only 4 follow it, which leaves the loop waiting
        // for the other 14.
        reply.resize(48 + 4);
        box_sends(reply);
    } else {
        const int small = 4096;
        // With a small receive buffer and a box that never reads, the 16 requests of 900048 bytes,
        // over 14 MB together, cannot all sit in the socket buffers, so the loop's send comes to a
        // stop.
        setsockopt(box_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        for (std::uint32_t i = 0; i < 16; ++i) {
            driver_.push_request(urb_request(10 + i, kOut, 900000, 0, 900000, 0));
        }
    }
    // Gives the loop time to get stuck mid-transfer; a stop that came earlier would only test an
    // idle loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(ended_.load()) << "the loop waits on the box";
    const auto asked = std::chrono::steady_clock::now();
    if (c.by_stop_flag) {
        stop = 1;
    } else {
        active_ = 0;
    }
    // Waits longer than the one second allowed below, so a loop that is merely slow is still
    // joined and fails on its time alone.
    ASSERT_TRUE(ends_by_itself(2000));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - asked)
                  .count(),
              1000);
}

INSTANTIATE_TEST_SUITE_P(Cases, StuckTransfer,
                         ::testing::Values(Stuck{"ReplyDataDetached", true, false},
                                           Stuck{"ReplyDataStopped", true, true},
                                           Stuck{"RequestDetached", false, false},
                                           Stuck{"RequestStopped", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForwardLoop, OutRequestHoldsAnEntryUntilItsReply) {
    start();
    driver_.push_request(urb_request(7, kOut, 16, 0, 16, 0));
    ASSERT_TRUE(read_exact(box_, 64, 2000).has_value());
    // The box has only just received the request and the entry is already there: it has to be
    // claimed before sending, or a quick reply could arrive and find none.
    EXPECT_EQ(out_queue.used(), 1u);
    // An IN reply with another seqnum leaves it alone and carries its data.
    box_sends(urb_reply(3, 8, 4, 0, 4, 0));
    auto in_reply = driver_.next_reply(2000);
    ASSERT_TRUE(in_reply.has_value());
    EXPECT_EQ(in_reply->size(), 52u);
    EXPECT_EQ(out_queue.used(), 1u);
    // The OUT reply carries no data even when it names an actual length.
    box_sends(urb_reply(3, 7, 16, 0, 0, 0));
    auto out_reply = driver_.next_reply(2000);
    ASSERT_TRUE(out_reply.has_value());
    // The entry for seqnum 7 is what marks this reply as an OUT one. Without it the loop would
    // take the actual length of 16 at its word and wait for data that never comes.
    EXPECT_EQ(out_reply->size(), 48u);
    EXPECT_EQ(out_queue.used(), 0u);
}

TEST_F(ForwardLoop, HeaderInTwoPiecesIsCarried) {
    start();
    std::vector<std::uint8_t> reply = urb_reply(3, 9, 5, 0, 5, 0);
    box_sends(std::vector<std::uint8_t>(reply.begin(), reply.begin() + 20));
    // 20 of the 48 header bytes are not enough to act on, so the driver must not get anything yet.
    EXPECT_FALSE(driver_.next_reply(100).has_value());
    box_sends(std::vector<std::uint8_t>(reply.begin() + 20, reply.end()));
    auto written = driver_.next_reply(2000);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->size(), 53u);
    EXPECT_EQ(le32_at(*written, 4), 9u);
    EXPECT_FALSE(ended_.load());
}

TEST_F(ForwardLoop, EveryHundredthSeqnumWritesTheProgressLine) {
    StderrCapture capture;
    start();
    // Seqnums 300 and 0 are multiples of 100 and 301 is not, so exactly the first two should show.
    // None of them was requested, and the loop still passes such replies on to the driver.
    for (std::uint32_t seqnum : {300u, 0u, 301u}) {
        box_sends(urb_reply(3, seqnum, 0, 0, 0, 0));
        ASSERT_TRUE(driver_.next_reply(2000).has_value());
    }
    std::string text = capture.text();
    EXPECT_NE(text.find("Receive sequence:    300\r"), std::string::npos);
    EXPECT_NE(text.find("Receive sequence:    0\r"), std::string::npos);
    EXPECT_EQ(text.find("301"), std::string::npos);
}

TEST_F(ForwardLoop, OutQueueFullEndsTheLoopAndFreesItsEntries) {
    usbip_log_errors = true;
    StderrCapture capture;
    start();
    // The requests have no data, yet each takes an entry, so the 257th finds all 256 in use.
    for (std::uint32_t seqnum = 1; seqnum <= 257; ++seqnum) {
        driver_.push_request(urb_request(seqnum, kOut, 0, 0, 0, 0));
    }
    // Reading exactly 256 headers, 12288 bytes, shows that each request accepted before the
    // refusal did go out.
    auto sent = read_exact(box_, 256 * 48, 5000);
    ASSERT_TRUE(sent.has_value());
    ASSERT_TRUE(ends_by_itself());
    EXPECT_TRUE(nothing_arrives(box_, 50)) << "the 257th request must not be sent";
    EXPECT_NE(capture.text().find("out q full\n"), std::string::npos);
    EXPECT_EQ(out_queue.used(), 0u) << "an ended loop frees what it still holds";
}

// ---- the table's parts ------------------------------------------------------------------
// Claims for `owner` until one is refused; the count claimed.
std::size_t claim_until_refused(UsbipOutQueue& table, std::uint32_t owner, std::uint32_t from) {
    // Claims from, from + 1 and so on. The bound ends the loop at 257 claims should the table
    // never refuse, and that count then fails the caller's check.
    std::size_t claimed = 0;
    while (claimed <= UsbipOutQueue::kEntries && table.claim(owner, from + claimed)) ++claimed;
    return claimed;
}

TEST(OutQueueParts, ALoneLoopHasTheWholeTableAndTwoHaveHalfEach) {
    UsbipOutQueue table;
    const std::uint32_t a = table.new_owner();
    EXPECT_EQ(claim_until_refused(table, a, 1), 256u);
    // Ending an owner returns how many entries it freed and also takes it out of the division, so
    // the next two owners share 256 between them and not with a.
    EXPECT_EQ(table.end_owner(a), 256u);

    const std::uint32_t b = table.new_owner();
    // Both owners are registered before either claims, so each has a part of 128 from the start.
    const std::uint32_t c = table.new_owner();
    EXPECT_EQ(claim_until_refused(table, b, 1), 128u);
    EXPECT_EQ(claim_until_refused(table, c, 1), 128u) << "b's refusal left c its half";
    // Holding exactly its part, 128, does not make an owner overdrawn.
    EXPECT_FALSE(table.overdrawn(b));
    EXPECT_FALSE(table.release(c, 1 + 128)) << "a seqnum c never claimed";
    EXPECT_FALSE(table.release(b, 999)) << "nor b";
    EXPECT_TRUE(table.release(c, 1)) << "c's own";
    // Both loops used seqnum 1 and both releases succeed, because an entry belongs to an owner and
    // a seqnum together.
    EXPECT_TRUE(table.release(b, 1)) << "b's own, same seqnum";
    table.end_owner(b);
    table.end_owner(c);
    EXPECT_EQ(table.used(), 0u);
}

TEST(OutQueueParts, ALoopUnderItsPartTakesFromTheOneFurthestOver) {
    UsbipOutQueue table;
    const std::uint32_t filler = table.new_owner();
    ASSERT_EQ(claim_until_refused(table, filler, 1), 256u);
    // Eight loops now: a part is 32, and each newcomer gets its own in full.
    std::vector<std::uint32_t> others;
    // All seven are registered before any of them claims. Claiming in between would use a larger
    // part, for example 128 while only two owners exist.
    for (int i = 0; i < 7; ++i) others.push_back(table.new_owner());
    for (std::uint32_t other : others) {
        EXPECT_EQ(claim_until_refused(table, other, 5000), 32u);
        EXPECT_FALSE(table.overdrawn(other));
    }
    // The filler now holds exactly its part of 32, since the newcomers took 7 * 32 = 224 of its
    // 256 entries. It still counts as overdrawn, so the mark follows from having lost entries and
    // not from the present count.
    EXPECT_TRUE(table.overdrawn(filler));
    EXPECT_EQ(table.held(filler), 256u - 7 * 32);
    EXPECT_FALSE(table.claim(filler, 9999)) << "an overdrawn loop gets nothing more";
    EXPECT_EQ(table.end_owner(filler), 32u);
    for (std::uint32_t other : others) EXPECT_EQ(table.end_owner(other), 32u);
    EXPECT_EQ(table.used(), 0u);
}

// Two attachments in one process, each with its own driver handle and box.
struct Attachment {
    // Does the same setup as the fixture, but gtest's fatal assertions cannot be used in a
    // constructor, so failures are left in the members for ready() to report. The slot points at
    // this object's own members, so the object must not be moved or copied.
    Attachment() {
        int error = 0;
        dev = devio::Device::open(driver.path(), error);
        sock = tcp_connect("127.0.0.1", listener.port_text(), 1000, nullptr);
        if (sock >= 0) net::set_nonblocking(sock, false);
        box = listener.accept_within(1000);
        slot.active = &active;
        slot.sock = sock;
        slot.dev = &dev;
        slot.sock_read_pending = &pending;
        slot.dev_to_sock = &dev_to_sock;
        slot.sock_to_dev = &sock_to_dev;
    }
    ~Attachment() {
        active = 0;
        // The join comes before the closes because the loop still uses the device and the socket.
        // A test that has already joined leaves nothing joinable, and the step is skipped.
        if (loop.joinable()) loop.join();
        dev.close();
        net::close_socket(sock);
        if (box >= 0) close(box);
    }
    // To be checked before start(), which would otherwise run the loop on an invalid device or
    // socket.
    bool ready() const { return driver.running() && dev.valid() && sock >= 0 && box >= 0; }
    void start() {
        loop = std::thread([this] {
            usbip_vbus_forward(slot);
            ended = true;
        });
    }

    ScriptedVbusDriver driver;
    devio::Device dev;
    Listener listener;
    int sock = -1;
    int box = -1;
    std::atomic<std::uint32_t> active{1};
    std::atomic<std::uint32_t> pending{0};
    UsbipTransferBuffer dev_to_sock{64 * 1024};
    UsbipTransferBuffer sock_to_dev{64 * 1024};
    usbip_forward_slot slot;
    std::thread loop;
    std::atomic<bool> ended{false};
};

// A box that answers none of its OUT requests ends its own attachment, never the other.
TEST(OutQueueParts, OneBoxsUnansweredOutsLeaveTheOtherAttachmentIntact) {
    usbip_log_errors = true;
    StderrCapture capture;
    Attachment silent;
    Attachment disk;
    ASSERT_TRUE(silent.ready() && disk.ready());
    silent.start();
    // Alone, the silent box's attachment may fill the whole table.
    for (std::uint32_t seqnum = 1; seqnum <= 256; ++seqnum) {
        silent.driver.push_request(urb_request(seqnum, kOut, 0, 0, 0, 0));
    }
    // The wait makes sure that the silent attachment holds all 256 entries before the second loop
    // exists and the parts drop to 128.
    ASSERT_TRUE(read_exact(silent.box, 256 * 48, 5000).has_value());
    ASSERT_EQ(out_queue.used(), 256u);

    disk.start();
    for (std::uint32_t round = 0; round < 3; ++round) {
        for (std::uint32_t i = 1; i <= 64; ++i) {
            // The rounds use 1 to 64, 101 to 164 and 201 to 264, so no seqnum repeats within this
            // attachment, while many equal ones that the silent one holds. Replies must still find
            // their own loop's entry.
            disk.driver.push_request(urb_request(round * 100 + i, kOut, 8, 0, 8, 0));
        }
        // Each message is 48 + 8 = 56 bytes. With 64 requests open, the disk stays below its part
        // of 128 and has to be served from entries the silent attachment held.
        ASSERT_TRUE(read_exact(disk.box, 64 * 56, 5000).has_value()) << "round " << round;
        for (std::uint32_t i = 1; i <= 64; ++i) {
            const std::vector<std::uint8_t> reply = urb_reply(3, round * 100 + i, 8, 0, 0, 0);
            ASSERT_TRUE(send_all(disk.box, reply.data(), reply.size()));
            ASSERT_TRUE(disk.driver.next_reply(2000).has_value()) << round << "/" << i;
        }
    }
    EXPECT_TRUE(eventually([&] { return silent.ended.load(); }, 2000))
        << "the attachment over its part ends";
    EXPECT_FALSE(disk.ended.load()) << "the other goes on";
    EXPECT_NE(capture.text().find("out q full\n"), std::string::npos);
    // Both loops are joined before the table is checked, since a loop frees its entries as it
    // ends.
    disk.active = 0;
    disk.loop.join();
    silent.loop.join();
    EXPECT_EQ(out_queue.used(), 0u);
    // The flag is process-wide and these tests have no fixture to put it back.
    usbip_log_errors = false;
}

// Two attachments at once: the one whose box keeps OUT requests unanswered is refused at
// its half of the table, with the table's own text, and the other keeps its own half.
TEST(OutQueueParts, AnAttachmentPastItsPartEndsAndTheOtherKeepsItsHalf) {
    usbip_log_errors = true;
    StderrCapture capture;
    Attachment silent;
    Attachment disk;
    ASSERT_TRUE(silent.ready() && disk.ready());
    silent.start();
    disk.start();
    for (std::uint32_t seqnum = 1; seqnum <= 128; ++seqnum) {
        disk.driver.push_request(urb_request(seqnum, kOut, 8, 0, 8, 0));
    }
    // The disk now holds its full half, 128 entries, before the silent attachment starts to claim.
    ASSERT_TRUE(read_exact(disk.box, 128 * 56, 5000).has_value());
    // One request more than half the table: 128 go out as bare headers, and the last one is
    // refused although the disk is not at fault.
    for (std::uint32_t seqnum = 1; seqnum <= 129; ++seqnum) {
        silent.driver.push_request(urb_request(seqnum, kOut, 0, 0, 0, 0));
    }
    ASSERT_TRUE(read_exact(silent.box, 128 * 48, 5000).has_value());
    EXPECT_TRUE(eventually([&] { return silent.ended.load(); }, 3000));
    EXPECT_TRUE(nothing_arrives(silent.box, 50)) << "the 129th request is not sent";
    EXPECT_NE(capture.text().find("out q full\n"), std::string::npos);
    // Every one of the disk's replies still answers an OUT: header only to the driver.
    for (std::uint32_t seqnum = 1; seqnum <= 128; ++seqnum) {
        const std::vector<std::uint8_t> reply = urb_reply(3, seqnum, 8, 0, 0, 0);
        ASSERT_TRUE(send_all(disk.box, reply.data(), reply.size()));
        auto written = disk.driver.next_reply(2000);
        ASSERT_TRUE(written.has_value()) << seqnum;
        // Each reply names 8 bytes but carries none. Had the disk lost an entry, its loop would
        // treat that reply as IN and wait for the missing data, and no reply would reach the
        // driver.
        EXPECT_EQ(written->size(), 48u) << seqnum;
    }
    EXPECT_FALSE(disk.ended.load());
    disk.active = 0;
    disk.loop.join();
    silent.loop.join();
    EXPECT_EQ(out_queue.used(), 0u);
    usbip_log_errors = false;
}

TEST_F(ForwardLoop, ClearingActiveEndsAnIdleLoopAndItsReads) {
    start();
    // Waits until both the driver read and the socket read are outstanding, so that ending the
    // loop really has two reads to cancel.
    ASSERT_TRUE(eventually([this] { return driver_.pending_reads() == 1 && pending_ == 1; }, 2000));
    active_ = 0;
    loop_.join();
    // The cancel travels to the driver after the loop has ended.
    EXPECT_TRUE(eventually([this] { return driver_.pending_reads() == 0; }, 2000))
        << "the driver read was cancelled";
    EXPECT_EQ(pending_.load(), 0u);
}

TEST_F(ForwardLoop, InterruptEndsTheLoop) {
    usbip_log_errors = true;
    StderrCapture capture;
    start();
    ASSERT_TRUE(eventually([this] { return driver_.pending_reads() == 1; }, 2000));
    // raise() signals the calling thread, which is the test's and not the loop's, so the loop has
    // to notice the interrupt through shared state and not through a system call of its own being
    // cut short.
    raise(SIGINT);
    ASSERT_TRUE(ends_by_itself());
    EXPECT_NE(capture.text().find("CTRL-C received\n\n"), std::string::npos);
    usbip_interrupted = 0;  // the flag is process-wide; later tests need it clear
}

// ---- URBs larger than the first buffers -----------------------------------------------
TEST(TransferBuffer, GrowsAtLeastTwofoldUpToTheCapKeepingWhatItHolds) {
    UsbipTransferBuffer buffer;
    ASSERT_EQ(buffer.size(), USBIP_TRANSFER_BUFFER_SIZE);
    // A 48-byte pattern stands in for a header already received, which is what the second argument
    // of reserve asks to keep when the buffer grows.
    for (std::size_t i = 0; i < 48; ++i) buffer.span()[i] = static_cast<std::uint8_t>(i);
    EXPECT_TRUE(buffer.reserve(1000, 48)) << "room enough already";
    EXPECT_EQ(buffer.size(), USBIP_TRANSFER_BUFFER_SIZE);
    // One byte too many is enough to double the size, which saves growing again for each slightly
    // larger URB.
    EXPECT_TRUE(buffer.reserve(USBIP_TRANSFER_BUFFER_SIZE + 1, 48));
    EXPECT_EQ(buffer.size(), 2 * USBIP_TRANSFER_BUFFER_SIZE);
    for (std::size_t i = 0; i < 48; ++i) EXPECT_EQ(buffer.span()[i], i) << "kept";
    EXPECT_FALSE(buffer.reserve(USBIP_TRANSFER_BUFFER_CAP + 1, 48));
    EXPECT_EQ(buffer.size(), 2 * USBIP_TRANSFER_BUFFER_SIZE) << "unchanged when refused";
    // The loop ends because grow returns false once the cap is reached. The last step has to stop
    // at the cap itself, even where doubling would pass it.
    while (buffer.grow(48)) {
    }
    EXPECT_EQ(buffer.size(), USBIP_TRANSFER_BUFFER_CAP);
    for (std::size_t i = 0; i < 48; ++i) EXPECT_EQ(buffer.span()[i], i);
}

// Drops the 48-byte header, which may differ between the two sides because of byte order and
// packet count, and leaves the part that must arrive unchanged. The message must be at least that
// long.
std::vector<std::uint8_t> tail(const std::vector<std::uint8_t>& message) {
    return std::vector<std::uint8_t>(message.begin() + 48, message.end());
}

TEST_F(ForwardLoop, LargeUrbsCrossBothWaysIntactAndTheBuffersKeepTheirSize) {
    start();
    std::uint32_t seqnum = 20;
    // The sizes rise, 1 MiB and then 16 MiB, so the second pass needs more room than the first one
    // did. Each size goes out as OUT data and comes back as IN data, which exercises both buffers.
    for (std::uint32_t size : {1u << 20, 16u << 20}) {
        SCOPED_TRACE(size);
        const std::vector<std::uint8_t> out_request = urb_request(seqnum, kOut, size, 0, size, 0);
        driver_.push_request(out_request);
        auto sent = read_exact(box_, out_request.size(), 10000);
        ASSERT_TRUE(sent.has_value());
        EXPECT_EQ(tail(*sent), tail(out_request));
        box_sends(urb_reply(3, seqnum, size, 0, 0, 0));
        auto out_reply = driver_.next_reply(10000);
        ASSERT_TRUE(out_reply.has_value());
        EXPECT_EQ(out_reply->size(), 48u);
        ++seqnum;

        driver_.push_request(urb_request(seqnum, kIn, size, 0, 0, 0));
        ASSERT_TRUE(read_exact(box_, 48, 10000).has_value());
        const std::vector<std::uint8_t> in_reply = urb_reply(3, seqnum, size, 0, size, 0);
        box_sends(in_reply);
        auto written = driver_.next_reply(10000);
        ASSERT_TRUE(written.has_value());
        ASSERT_EQ(written->size(), 48u + size);
        EXPECT_EQ(le32_at(*written, 4), seqnum);
        EXPECT_EQ(tail(*written), tail(in_reply));
        ++seqnum;
    }
    EXPECT_FALSE(ended_.load());
    active_ = 0;
    // The buffers belong to the loop while it runs, so their sizes are read only after the join.
    loop_.join();
    // Grown for the largest URB and kept, never beyond the cap.
    EXPECT_GE(dev_to_sock_.size(), 48u + (16u << 20));
    EXPECT_GE(sock_to_dev_.size(), 48u + (16u << 20));
    EXPECT_LE(dev_to_sock_.size(), USBIP_TRANSFER_BUFFER_CAP);
    EXPECT_LE(sock_to_dev_.size(), USBIP_TRANSFER_BUFFER_CAP);
}

TEST_F(ForwardLoop, ARequestAboveTheCapFailsAloneAndTheNextOnePasses) {
    usbip_log_errors = true;
    StderrCapture capture;
    start();
    // An IN request is small; the reply it asks for would not fit.
    driver_.push_request(urb_request(40, kIn, kCap - 47, 0, 0, 0));
    auto refused = driver_.next_reply(2000);
    ASSERT_TRUE(refused.has_value());
    ASSERT_EQ(refused->size(), 48u);
    EXPECT_EQ(le32_at(*refused, 0), 3u);
    EXPECT_EQ(le32_at(*refused, 4), 40u);
    // Byte 20 of a reply header is its status. The loop makes up this reply itself, so the driver
    // gets an error for the one URB and does not wait for ever.
    EXPECT_EQ(static_cast<std::int32_t>(le32_at(*refused, 20)), -EOVERFLOW);
    EXPECT_EQ(le32_at(*refused, 24), 0u) << "no data";
    EXPECT_TRUE(nothing_arrives(box_, 50)) << "the box never sees it";

    // An ordinary exchange afterwards shows that the refusal left neither the loop nor the stream
    // out of step.
    driver_.push_request(urb_request(41, kIn, 8, 0, 0, 0));
    ASSERT_TRUE(read_exact(box_, 48, 2000).has_value());
    box_sends(urb_reply(3, 41, 8, 0, 8, 0));
    auto next = driver_.next_reply(2000);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->size(), 56u);
    EXPECT_FALSE(ended_.load());
    EXPECT_NE(capture.text().find("urb 40 refused"), std::string::npos) << capture.text();
}

// ---- bad input ends the loop cleanly --------------------------------------------------
struct BadInput {
    const char* name;
    std::vector<std::uint8_t> from_driver;  // empty: none
    std::vector<std::uint8_t> from_box;     // empty: none
    bool box_closes;
    bool refuse_unknown;
};

std::vector<std::uint8_t> cut(std::vector<std::uint8_t> bytes, std::size_t n) {
    bytes.resize(n);
    return bytes;
}

// Each case breaks one rule. Two of them target 32-bit sums: a length of 0xFFFFFFD0 plus the
// 48-byte header is 2^32 and wraps to 0, and so do 0x10000000 descriptors of 16 bytes. The
// driver's mismatched request claims 64 data bytes and brings 100. The unknown seqnum is a
// well-formed reply, and there it is the driver's refusal that ends the loop.
std::vector<BadInput> bad_inputs() {
    std::vector<BadInput> cases = {
        {"DriverRead47Bytes", cut(urb_request(1, kIn, 0, 0, 0, 0), 47), {}, false, false},
        {"DriverLengthsDoNotAddUp", urb_request(1, kOut, 64, 0, 100, 0), {}, false, false},
        {"DriverIsoCountBeyondRead", urb_request(1, kIn, 0, 0x10000000, 0, 0), {}, false, false},
        {"ReplyForUnknownSeqnum", {}, urb_reply(3, 77, 0, 0, 0, 0), false, true},
        {"ReplyTotalAboveTheCap", {}, urb_reply(3, 1, kCap - 47, 0, 0, 0), false, false},
        {"ReplyLengthWrapsIn32Bits", {}, urb_reply(3, 1, 0xFFFFFFD0, 0, 0, 0), false, false},
        {"ReplyIsoCountOverflows", {}, urb_reply(3, 1, 0, 0x10000000, 0, 0), false, false},
        {"ReplyCommand4", {}, urb_reply(4, 1, 0, 0, 0, 0), false, false},
        {"ReplyCommand2", {}, urb_reply(2, 1, 0, 0, 0, 0), false, false},
        {"HeaderCutShort", {}, cut(urb_reply(3, 1, 0, 0, 0, 0), 20), true, false},
        {"DataCutShort", {}, cut(urb_reply(3, 1, 18, 0, 18, 0), 60), true, false},
    };
    // The full reply is 66 bytes. The cuts fall at nothing at all, on both sides of the 48-byte
    // header's end, and one byte before the message is complete.
    for (std::size_t at : {0u, 1u, 47u, 48u, 49u, 65u}) {
        static std::vector<std::string> names;
        names.push_back("BoxClosesAtByte" + std::to_string(at));
        cases.push_back(
            {names.back().c_str(), {}, cut(urb_reply(3, 1, 18, 0, 18, 0), at), true, false});
    }
    return cases;
}

class BadInputEnds : public ForwardLoop, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputEnds, LoopEndsWithNothingLeft) {
    const BadInput& c = GetParam();
    driver_.refuse_unknown_replies(c.refuse_unknown);
    start();
    // An OUT request outstanding at the end shows that its entry is freed too.
    driver_.push_request(urb_request(500, kOut, 8, 0, 8, 0));
    // Once these 48 + 8 bytes have arrived, seqnum 500 holds a table entry. No reply ever releases
    // it, so TearDown's check fails unless the ending loop does.
    ASSERT_TRUE(read_exact(box_, 56, 2000).has_value());
    if (!c.from_driver.empty()) driver_.push_request(c.from_driver);
    if (!c.from_box.empty()) box_sends(c.from_box);
    // Closes only the box's sending side: the loop reads the bytes already sent and then the end
    // of the stream, while box_ itself stays open.
    if (c.box_closes) shutdown(box_, SHUT_WR);
    ASSERT_TRUE(ends_by_itself());
    // No broken reply may reach the driver, not even the part that arrived before the cut.
    EXPECT_EQ(driver_.replies_taken(), 0u);
    // Polled and not checked at once, because the cancelled read may reach the driver after the
    // loop has ended.
    EXPECT_TRUE(eventually([this] { return driver_.pending_reads() == 0; }, 2000));
    if (!c.from_driver.empty()) {
        // A malformed request has to be stopped before any of its bytes go out on the socket.
        EXPECT_TRUE(nothing_arrives(box_, 50));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInputEnds, ::testing::ValuesIn(bad_inputs()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
