// The older driver's relay between a host's socket and the handle that plugged the port
// in, served in-process: a host's unlink is answered by the relay itself, the request it
// cancels never reaches the reader (or its late reply is dropped), and the reader only
// ever sees submits.
#include "drivers/vbus/urb_relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "devio/client/devio.h"
#include "devio/server/devio_server.h"
#include "drivers/host/stream_io.h"
#include "drivers/vbus/host_queue.h"
#include "platform/byte_order.h"
#include "tests/support/driver_test_support.h"
#include "usbip/usbip_codec.h"

namespace talv_test {
namespace {

using devio::Device;
using devio::Event;
using devio::Overlapped;
using usbip::UrbHeader;

constexpr int kPort = 5;

std::vector<std::uint8_t> wire_header(std::uint32_t command, std::uint32_t seqnum,
                                      std::uint32_t word0 = 0) {
    usbip::UrbHeader h;
    h.command = command;
    h.seqnum = seqnum;
    h.devid = 0x00010003;
    h.direction = usbip::kDirIn;
    h.ep = 1;
    h.words[0] = word0;
    h.words[1] = command == usbip::kCmdSubmit ? 8 : 0;  // IN transfer of 8 bytes
    h.words[3] = usbip::kNoIsoPackets;
    std::vector<std::uint8_t> bytes(usbip::kUrbHeaderSize);
    usbip::encode_header_be(h, bytes.data());
    return bytes;
}

class UrbRelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        devio::ServerConfig config;
        config.class_guid = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";
        config.hardware_id = "root\\usbipenum";
        config.name = "relay_test";
        config.callbacks.on_open = [this](auto handle) { opened_ = handle; };
        config.callbacks.on_read = [this](auto h, auto r, auto c) { relay_.on_read(h, r, c); };
        config.callbacks.on_write = [this](auto h, auto data) { return relay_.on_write(h, data); };
        config.callbacks.on_cancel = [this](auto h, auto r) { relay_.on_cancel(h, r); };
        config.callbacks.on_closed = [this](auto h) { relay_.handle_closed(h); };
        ASSERT_EQ(server_.publish(std::move(config)), 0);
        ASSERT_EQ(server_.start(), 0);
        int error = 0;
        device_ = Device::open(server_.path(), error);
        ASSERT_TRUE(device_.valid()) << error;
        for (int i = 0; i < 200 && opened_ == 0; ++i) sleep_ms(10);
        ASSERT_NE(opened_.load(), 0u);
        std::atomic<int> added{-1};
        server_.post([&] { added = relay_.add_port(kPort, opened_, fds_[1]); });
        for (int i = 0; i < 200 && added < 0; ++i) sleep_ms(10);
        ASSERT_EQ(added.load(), 0);
    }

    void TearDown() override {
        device_.close();
        server_.stop();
        // Withdrawing runs the closing callbacks, which need the relay that is
        // destroyed before the server.
        server_.withdraw();
        close(fds_[0]);
        close(fds_[1]);
    }

    static void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    void host_sends(const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(send(fds_[0], bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The next `size` bytes the host gets; false when they do not come within a second.
    bool host_receives_bytes(std::uint8_t* buffer, std::size_t size) {
        std::size_t got = 0;
        for (int i = 0; i < 100 && got < size; ++i) {
            ssize_t n = recv(fds_[0], buffer + got, size - got, MSG_DONTWAIT);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else {
                sleep_ms(10);
            }
        }
        return got == size;
    }

    bool host_receives(usbip::UrbHeader& out) {
        std::uint8_t buffer[usbip::kUrbHeaderSize];
        if (!host_receives_bytes(buffer, sizeof buffer)) return false;
        out = usbip::decode_header_be(buffer);
        return true;
    }

    // One message read from the handle; empty when none came within `ms`.
    std::vector<std::uint8_t> reader_takes(int ms) {
        std::vector<std::uint8_t> buffer(1000000);
        Event done(Event::Reset::Manual);
        Overlapped ov;
        ov.event = &done;
        std::size_t bytes = 0;
        if (!device_.read_async(buffer, ov)) return {};
        if (!done.wait(ms)) {
            device_.cancel();
            device_.get_result(ov, bytes, true);
            return {};
        }
        if (!device_.get_result(ov, bytes, false)) return {};
        buffer.resize(bytes);
        return buffer;
    }

    bool reader_replies(std::uint32_t seqnum) {
        usbip::UrbHeader h;
        h.command = usbip::kRetSubmit;
        h.seqnum = seqnum;
        h.direction = usbip::kDirIn;
        h.words[1] = 8;  // actual_length
        std::vector<std::uint8_t> reply(usbip::kUrbHeaderSize + 8, 0xAB);
        usbip::encode_header_host(h, reply.data());
        Event done(Event::Reset::Manual);
        Overlapped ov;
        ov.event = &done;
        std::size_t bytes = 0;
        if (!device_.write_async(reply, ov) || !device_.get_result(ov, bytes, true)) return false;
        // A refusal shows on the read that follows the write.
        std::vector<std::uint8_t> buffer(64);
        Overlapped read;
        read.event = &done;
        if (!device_.read_async(buffer, read)) return false;
        if (done.wait(200)) return device_.get_result(read, bytes, false);
        device_.cancel();
        return true;
    }

    DevioRegistry registry_;
    devio::Server server_;
    // What the driver does with a port whose path ended: it unplugs it.
    drivers::vbus::UrbRelay relay_{server_, [this](int port) {
                                       ended_port_ = port;
                                       relay_.remove_port(port);
                                   }};
    std::atomic<int> ended_port_{0};
    std::atomic<devio::HandleId> opened_{0};
    Device device_;
    int fds_[2] = {-1, -1};
};

TEST_F(UrbRelayTest, UnlinkOfADeliveredRequestIsAnsweredAndItsLateReplyDropped) {
    host_sends(wire_header(usbip::kCmdSubmit, 7));
    std::vector<std::uint8_t> request = reader_takes(1000);
    ASSERT_EQ(request.size(), usbip::kUrbHeaderSize);
    const std::uint32_t ours = usbip::decode_header_be(request.data()).seqnum;

    host_sends(wire_header(usbip::kCmdUnlink, 8, 7));
    usbip::UrbHeader answer;
    ASSERT_TRUE(host_receives(answer));
    EXPECT_EQ(answer.command, usbip::kRetUnlink);
    EXPECT_EQ(answer.seqnum, 8u);
    EXPECT_EQ(answer.status(), -ECONNRESET);
    EXPECT_TRUE(reader_takes(200).empty()) << "the unlink must not reach the reader";

    EXPECT_TRUE(reader_replies(ours)) << "the late reply is taken";
    EXPECT_FALSE(host_receives(answer)) << "and never reaches the host";
    EXPECT_FALSE(reader_replies(ours)) << "a second reply answers nothing";
}

TEST_F(UrbRelayTest, UnlinkOfAQueuedRequestTakesItBackBeforeTheReaderSeesIt) {
    host_sends(wire_header(usbip::kCmdSubmit, 7));
    host_sends(wire_header(usbip::kCmdUnlink, 8, 7));
    usbip::UrbHeader answer;
    ASSERT_TRUE(host_receives(answer));
    EXPECT_EQ(answer.status(), -ECONNRESET);
    EXPECT_TRUE(reader_takes(200).empty());
}

TEST_F(UrbRelayTest, UnlinkOfAnAnsweredRequestReportsNothingToCancel) {
    host_sends(wire_header(usbip::kCmdSubmit, 7));
    std::vector<std::uint8_t> request = reader_takes(1000);
    ASSERT_EQ(request.size(), usbip::kUrbHeaderSize);
    ASSERT_TRUE(reader_replies(usbip::decode_header_be(request.data()).seqnum));
    usbip::UrbHeader answer;
    ASSERT_TRUE(host_receives(answer));
    EXPECT_EQ(answer.command, usbip::kRetSubmit);
    EXPECT_EQ(answer.seqnum, 7u);
    std::uint8_t data[8];
    ASSERT_TRUE(host_receives_bytes(data, sizeof data));

    host_sends(wire_header(usbip::kCmdUnlink, 8, 7));
    ASSERT_TRUE(host_receives(answer));
    EXPECT_EQ(answer.command, usbip::kRetUnlink);
    EXPECT_EQ(answer.status(), 0);
}

// ---- large messages ---------------------------------------------------------------------
constexpr std::size_t kMiB = 1u << 20;

std::vector<std::uint8_t> wire_submit(std::uint32_t seqnum, std::uint32_t direction,
                                      std::uint32_t length, std::size_t data,
                                      std::uint32_t packets = 0) {
    usbip::UrbHeader h;
    h.command = usbip::kCmdSubmit;
    h.seqnum = seqnum;
    h.devid = 0x00010003;
    h.direction = direction;
    h.ep = 1;
    h.words[1] = length;
    h.words[3] = packets == 0 ? usbip::kNoIsoPackets : packets;
    std::vector<std::uint8_t> bytes(usbip::kUrbHeaderSize + data + 16 * std::size_t{packets});
    usbip::encode_header_be(h, bytes.data());
    for (std::size_t i = 0; i < data; ++i) bytes[48 + i] = static_cast<std::uint8_t>(i % 251);
    return bytes;
}

class UrbRelayLarge : public UrbRelayTest {
  protected:
    // The host writes on its own thread: a large request fills the socket pair before
    // the relay has taken it.
    void host_sends_large(std::vector<std::uint8_t> bytes) {
        if (sender_.joinable()) sender_.join();
        sender_ = std::thread([this, bytes = std::move(bytes)] {
            drivers::send_all(fds_[0], bytes.data(), bytes.size());
        });
    }
    void TearDown() override {
        if (sender_.joinable()) sender_.join();
        UrbRelayTest::TearDown();
    }

    // One read with a buffer of `capacity`: the message, or the read's error.
    int read_into(std::size_t capacity, std::vector<std::uint8_t>& out, int ms = 10000) {
        out.assign(capacity, 0);
        Event done(Event::Reset::Manual);
        Overlapped ov;
        ov.event = &done;
        std::size_t bytes = 0;
        if (!device_.read_async(out, ov)) return devio::last_error();
        if (!done.wait(ms)) {
            device_.cancel();
            device_.get_result(ov, bytes, true);
            return ETIMEDOUT;
        }
        if (!device_.get_result(ov, bytes, false)) return devio::last_error();
        out.resize(bytes);
        return 0;
    }

    bool reader_writes(const std::vector<std::uint8_t>& reply) {
        Overlapped ov;
        std::size_t bytes = 0;
        return device_.write_async(reply, ov) && device_.get_result(ov, bytes, false);
    }

    bool host_receives_large(std::vector<std::uint8_t>& out, std::size_t size) {
        out.assign(size, 0);
        std::size_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got < size && std::chrono::steady_clock::now() < deadline) {
            ssize_t n = recv(fds_[0], out.data() + got, size - got, MSG_DONTWAIT);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else {
                sleep_ms(2);
            }
        }
        return got == size;
    }

    std::thread sender_;
};

TEST_F(UrbRelayLarge, SixteenMebibytesCrossBothWaysIntact) {
    constexpr std::size_t kSize = 16 * kMiB;
    const std::vector<std::uint8_t> out_request = wire_submit(7, usbip::kDirOut, kSize, kSize);
    host_sends_large(out_request);
    std::vector<std::uint8_t> got;
    // Too small a read leaves the request where it is, for a read with room for it.
    EXPECT_EQ(read_into(1000000, got), EMSGSIZE);
    ASSERT_EQ(read_into(drivers::vbus::UrbRelay::kMaxMessage, got), 0);
    ASSERT_EQ(got.size(), out_request.size());
    EXPECT_TRUE(std::equal(got.begin() + 48, got.end(), out_request.begin() + 48));
    usbip::UrbHeader h = usbip::decode_header_be(got.data());
    h.command = usbip::kRetSubmit;
    h.words[0] = 0;
    h.words[1] = kSize;  // actual_length of an OUT transfer: no data follows
    std::vector<std::uint8_t> reply(usbip::kUrbHeaderSize);
    usbip::encode_header_host(h, reply.data());
    ASSERT_TRUE(reader_writes(reply));
    usbip::UrbHeader answer;
    ASSERT_TRUE(host_receives(answer));
    EXPECT_EQ(answer.seqnum, 7u);
    EXPECT_EQ(answer.actual_length(), kSize);

    host_sends(wire_submit(8, usbip::kDirIn, kSize, 0));
    ASSERT_EQ(read_into(drivers::vbus::UrbRelay::kMaxMessage, got), 0);
    ASSERT_EQ(got.size(), usbip::kUrbHeaderSize);
    h = usbip::decode_header_be(got.data());
    h.command = usbip::kRetSubmit;
    h.words[1] = kSize;
    reply.assign(usbip::kUrbHeaderSize + kSize, 0);
    usbip::encode_header_host(h, reply.data());
    for (std::size_t i = 0; i < kSize; ++i) reply[48 + i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(reader_writes(reply));
    std::vector<std::uint8_t> received;
    ASSERT_TRUE(host_receives_large(received, reply.size()));
    EXPECT_EQ(usbip::decode_header_be(received.data()).seqnum, 8u);
    EXPECT_TRUE(std::equal(received.begin() + 48, received.end(), reply.begin() + 48));
    EXPECT_EQ(ended_port_.load(), 0);
}

TEST_F(UrbRelayLarge, ARequestAboveTheCapFailsAloneAndThePortGoesOn) {
    const std::uint32_t too_big = static_cast<std::uint32_t>(drivers::vbus::UrbRelay::kMaxMessage);
    // An IN request whose reply would not fit, then an OUT request with its data.
    host_sends(wire_submit(7, usbip::kDirIn, 32 * kMiB, 0));
    host_sends_large(wire_submit(8, usbip::kDirOut, too_big, too_big));
    for (std::uint32_t seqnum : {7u, 8u}) {
        usbip::UrbHeader answer;
        ASSERT_TRUE(host_receives(answer)) << seqnum;
        EXPECT_EQ(answer.command, usbip::kRetSubmit);
        EXPECT_EQ(answer.seqnum, seqnum);
        EXPECT_EQ(answer.status(), -EOVERFLOW);
        EXPECT_EQ(answer.actual_length(), 0u);
    }
    sender_.join();
    // The refused request's data was passed over: the next request is whole.
    host_sends(wire_submit(9, usbip::kDirIn, 8, 0));
    std::vector<std::uint8_t> got;
    ASSERT_EQ(read_into(1000000, got, 2000), 0);
    ASSERT_EQ(got.size(), usbip::kUrbHeaderSize);
    EXPECT_EQ(usbip::decode_header_be(got.data()).words[1], 8u);
    EXPECT_EQ(ended_port_.load(), 0);
}

// ---- where a reply's bytes lie ----------------------------------------------------------
// The daemon copies only the head of a reply written through the shared ring; the rest
// is sent from the slot. Wherever the cut falls (inside the header's copy, in the data,
// in the iso descriptors), the host gets the same bytes: data as written, descriptors
// in wire order.
class UrbRelaySplitReply : public UrbRelayLarge,
                           public ::testing::WithParamInterface<std::size_t> {};

TEST_P(UrbRelaySplitReply, TheHostGetsTheSameBytesWhereverTheHeadEnds) {
    constexpr std::uint32_t kData = 24;
    constexpr std::uint32_t kPackets = 3;
    host_sends(wire_submit(7, usbip::kDirIn, kData, 0, kPackets));
    std::vector<std::uint8_t> request;
    ASSERT_EQ(read_into(1000000, request), 0);
    usbip::UrbHeader h = usbip::decode_header_be(request.data());
    h.command = usbip::kRetSubmit;
    h.words[0] = 0;
    h.words[1] = kData;
    h.words[3] = kPackets;
    std::vector<std::uint8_t> reply(usbip::kUrbHeaderSize + kData + kPackets * 16);
    usbip::encode_header_host(h, reply.data());
    for (std::size_t i = 48; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i);

    const std::size_t cut = std::min(GetParam(), reply.size());
    std::vector<std::uint8_t> rest(reply.begin() + static_cast<std::ptrdiff_t>(cut), reply.end());
    std::atomic<int> taken{-1};
    server_.post([&] {
        const devio::WrittenMessage m{std::span(reply).first(cut), rest};
        taken = relay_.on_write(opened_, m);
    });
    for (int i = 0; i < 200 && taken < 0; ++i) sleep_ms(10);
    ASSERT_EQ(taken.load(), 0);

    std::vector<std::uint8_t> received;
    ASSERT_TRUE(host_receives_large(received, reply.size()));
    const usbip::UrbHeader answer = usbip::decode_header_be(received.data());
    EXPECT_EQ(answer.seqnum, 7u);
    EXPECT_EQ(answer.packets(), kPackets);
    EXPECT_TRUE(
        std::equal(received.begin() + 48, received.begin() + 48 + kData, reply.begin() + 48));
    for (std::size_t at = 48 + kData; at < reply.size(); at += 4) {
        std::uint32_t host_word;
        std::memcpy(&host_word, reply.data() + at, 4);
        EXPECT_EQ(platform::load_be32(received.data() + at), host_word) << "descriptor byte " << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, UrbRelaySplitReply,
                         ::testing::Values(48, 60, 48 + 24, 48 + 24 + 5, SIZE_MAX));

// ---- the end of a port's path ----------------------------------------------------------------
struct PathEnd {
    const char* name;
    bool host_closes;  // else it sends what is not a request
};

class UrbRelayPathEnd : public UrbRelayLarge, public ::testing::WithParamInterface<PathEnd> {};

TEST_P(UrbRelayPathEnd, ThePortIsUnpluggedAndTheReaderLearnsIt) {
    // A read outstanding when the path ends, as the forwarding loop always has one.
    std::vector<std::uint8_t> got(1000000);
    Event done(Event::Reset::Manual);
    Overlapped ov;
    ov.event = &done;
    ASSERT_TRUE(device_.read_async(got, ov));
    if (GetParam().host_closes) {
        shutdown(fds_[0], SHUT_RDWR);
    } else {
        host_sends(wire_header(9, 7));
    }
    ASSERT_TRUE(done.wait(2000)) << "the reader's read ends";
    std::size_t bytes = 0;
    EXPECT_FALSE(device_.get_result(ov, bytes, false));
    EXPECT_EQ(devio::last_error(), ENODEV);
    EXPECT_EQ(ended_port_.load(), kPort) << "the port is unplugged";
    EXPECT_EQ(read_into(1000000, got, 2000), ENODEV) << "and later reads end at once";
}

INSTANTIATE_TEST_SUITE_P(Cases, UrbRelayPathEnd,
                         ::testing::Values(PathEnd{"HostHangsUp", true},
                                           PathEnd{"HostSendsWhatIsNoRequest", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- replies held to their requests -----------------------------------------------------
struct ReplyBound {
    const char* name;
    std::uint32_t direction;  // the request's
    std::uint32_t length;     // its transfer_buffer_length
    std::uint32_t packets;    // its iso packets, 0 for none
    std::uint32_t reply_direction;
    std::uint32_t actual_length;
    std::uint32_t reply_packets;
    bool allowed;
};

class UrbRelayReplyBounds : public UrbRelayLarge,
                            public ::testing::WithParamInterface<ReplyBound> {};

// A reply that its request does not allow is refused and ends that port, which is
// unplugged and whose reader learns it; the daemon goes on. One that fits reaches the host.
TEST_P(UrbRelayReplyBounds, AReplyOutsideItsRequestEndsThePort) {
    const ReplyBound& c = GetParam();
    usbip::UrbHeader request;
    request.command = usbip::kCmdSubmit;
    request.seqnum = 7;
    request.devid = 0x00010003;
    request.direction = c.direction;
    request.ep = 1;
    request.words[1] = c.length;
    request.words[3] = c.packets == 0 ? usbip::kNoIsoPackets : c.packets;
    const std::size_t out_data = c.direction == usbip::kDirOut ? c.length : 0;
    std::vector<std::uint8_t> sent(48 + out_data + 16 * c.packets);
    usbip::encode_header_be(request, sent.data());
    host_sends(sent);
    std::vector<std::uint8_t> taken;
    ASSERT_EQ(read_into(1000000, taken, 2000), 0);

    usbip::UrbHeader h;
    h.command = usbip::kRetSubmit;
    h.seqnum = usbip::decode_header_be(taken.data()).seqnum;
    h.direction = c.reply_direction;
    h.words[1] = c.actual_length;
    h.words[3] = c.reply_packets;
    const std::size_t data = c.direction == usbip::kDirIn ? c.actual_length : 0;
    const std::size_t iso = c.reply_packets == 0 ? 0 : 16 * std::size_t{c.reply_packets};
    std::vector<std::uint8_t> reply(48 + data + iso, 0x5A);
    usbip::encode_header_host(h, reply.data());
    std::atomic<int> taken_result{-1};
    server_.post([&] {
        taken_result = relay_.on_write(opened_, devio::WrittenMessage{reply, {}});
    });
    for (int i = 0; i < 200 && taken_result < 0; ++i) sleep_ms(10);
    std::vector<std::uint8_t> received;
    if (c.allowed) {
        EXPECT_EQ(taken_result.load(), 0);
        EXPECT_TRUE(host_receives_large(received, reply.size()));
        EXPECT_EQ(ended_port_.load(), 0);
        return;
    }
    EXPECT_EQ(taken_result.load(), EINVAL);
    for (int i = 0; i < 200 && ended_port_ == 0; ++i) sleep_ms(10);
    EXPECT_EQ(ended_port_.load(), kPort) << "the port is unplugged";
    EXPECT_EQ(read_into(1000000, received, 2000), ENODEV) << "and its reader learns it";
    usbip::UrbHeader none;
    EXPECT_FALSE(host_receives(none)) << "the host never gets the reply";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrbRelayReplyBounds,
    ::testing::Values(
        ReplyBound{"InWithinItsLength", usbip::kDirIn, 8, 0, usbip::kDirIn, 8, 0, true},
        ReplyBound{"InWithNoDirection", usbip::kDirIn, 8, 0, 0, 4, 0, true},
        ReplyBound{"InLongerThanAsked", usbip::kDirIn, 8, 0, usbip::kDirIn, 9, 0, false},
        ReplyBound{"OutAnsweredAsIn", usbip::kDirOut, 8, 0, usbip::kDirIn, 0, 0, false},
        ReplyBound{"OutLongerThanSent", usbip::kDirOut, 8, 0, 0, 16, 0, false},
        ReplyBound{"IsoSameCount", usbip::kDirIn, 32, 4, 0, 32, 4, true},
        ReplyBound{"IsoFewerPackets", usbip::kDirIn, 32, 4, 0, 24, 3, false},
        ReplyBound{"IsoPacketsOnAPlainRequest", usbip::kDirIn, 32, 0, 0, 0, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the queue toward a host ------------------------------------------------------------------
// Messages of every size behind a full socket come out whole and in order once the host
// reads, small ones sharing chunks and large ones alone.
TEST(HostQueue, WhatTheSocketDoesNotTakeGoesOutInOrderWhenTheHostReads) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    drivers::vbus::HostQueue queue;
    std::vector<std::uint8_t> sent;
    std::uint8_t next = 0;
    for (std::size_t size :
         {std::size_t{3} * kMiB, std::size_t{48}, std::size_t{8}, std::size_t{100000},
          std::size_t{48}, std::size_t{2} * kMiB, std::size_t{1}}) {
        // Two pieces, as a header and its data.
        std::vector<std::uint8_t> message(size);
        for (std::uint8_t& b : message) b = next++;
        const std::size_t head = std::min<std::size_t>(size, 48);
        const iovec pieces[] = {{message.data(), head}, {message.data() + head, size - head}};
        ASSERT_EQ(queue.send(pair[0], pieces), 0);
        sent.insert(sent.end(), message.begin(), message.end());
    }
    ASSERT_FALSE(queue.empty()) << "more than the socket pair holds";
    EXPECT_LT(queue.bytes(), sent.size());

    std::vector<std::uint8_t> got(sent.size());
    std::size_t have = 0;
    for (int rounds = 0; have < got.size() && rounds < 100000; ++rounds) {
        const ssize_t n = recv(pair[1], got.data() + have, got.size() - have, MSG_DONTWAIT);
        if (n > 0) have += static_cast<std::size_t>(n);
        bool moved = false;
        ASSERT_EQ(queue.flush(pair[0], moved), 0);
    }
    ASSERT_EQ(have, got.size());
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.bytes(), 0u);
    EXPECT_TRUE(got == sent);

    // A host that has gone takes nothing more.
    close(pair[1]);
    const std::uint8_t byte = 1;
    const iovec piece{const_cast<std::uint8_t*>(&byte), 1};
    EXPECT_EQ(queue.send(pair[0], {&piece, 1}), EPIPE);
    close(pair[0]);
}

// ---- a host that stops reading ---------------------------------------------------------------
// Two ports, each with its own handle as the forwarding loop has it, and each host a real
// socket pair end played by the test. Port A's host stops reading; port B's goes on.
class UrbRelayPorts : public ::testing::Test {
  protected:
    static constexpr int kA = 0, kB = 1;
    static constexpr int kPortNumber[2] = {3, 4};

    void start(drivers::vbus::RelayLimits limits) {
        relay_ = std::make_unique<drivers::vbus::UrbRelay>(
            server_,
            [this](int port) {
                ended_port_ = port;
                relay_->remove_port(port);
            },
            limits);
        devio::ServerConfig config;
        config.class_guid = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";
        config.hardware_id = "root\\usbipenum";
        config.name = "relay_ports_test";
        config.callbacks.on_open = [this](auto handle) { opened_.push_back(handle); };
        config.callbacks.on_read = [this](auto h, auto r, auto c) { relay_->on_read(h, r, c); };
        config.callbacks.on_write = [this](auto h, auto data) { return relay_->on_write(h, data); };
        config.callbacks.on_cancel = [this](auto h, auto r) { relay_->on_cancel(h, r); };
        config.callbacks.on_closed = [this](auto h) { relay_->handle_closed(h); };
        ASSERT_EQ(server_.publish(std::move(config)), 0);
        ASSERT_EQ(server_.start(), 0);
        for (int i : {kA, kB}) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_[i]), 0);
            int error = 0;
            device_[i] = Device::open(server_.path(), error);
            ASSERT_TRUE(device_[i].valid()) << error;
            // The handle is the relay's to use once the server has seen it open.
            std::atomic<int> added{-1};
            for (int t = 0; t < 200 && added != 0; ++t) {
                added = -1;
                server_.post([&, i] {
                    added = opened_.size() > static_cast<std::size_t>(i)
                                ? relay_->add_port(kPortNumber[i], opened_[i], fds_[i][1])
                                : EAGAIN;
                });
                while (added < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (added != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_EQ(added.load(), 0);
        }
    }

    void TearDown() override {
        for (Device& d : device_) d.close();
        server_.stop();
        server_.withdraw();
        relay_.reset();
        for (auto& pair : fds_)
            for (int fd : pair)
                if (fd >= 0) close(fd);
    }

    // The host of port `i` sends one IN submit for `length` bytes.
    void host_asks(int i, std::uint32_t seqnum, std::uint32_t length) {
        const std::vector<std::uint8_t> bytes = wire_submit(seqnum, usbip::kDirIn, length, 0);
        ASSERT_EQ(send(fds_[i][0], bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The next request the reader of port `i` gets (its header), or ETIMEDOUT / the error.
    int reader_takes(int i, usbip::UrbHeader& out, int ms) {
        std::vector<std::uint8_t> buffer(1000000);
        Event done(Event::Reset::Manual);
        Overlapped ov;
        ov.event = &done;
        std::size_t bytes = 0;
        if (!device_[i].read_async(buffer, ov)) return devio::last_error();
        if (!done.wait(ms)) {
            device_[i].cancel();
            device_[i].get_result(ov, bytes, true);
            return ETIMEDOUT;
        }
        if (!device_[i].get_result(ov, bytes, false)) return devio::last_error();
        if (bytes < usbip::kUrbHeaderSize) return EPROTO;
        out = usbip::decode_header_be(buffer.data());
        return 0;
    }

    static std::uint8_t pattern(std::uint32_t k, std::uint32_t length) {
        return static_cast<std::uint8_t>(k * 13 + length / 7);
    }

    // The reader of port `i` answers `request` with `length` bytes of data.
    bool reader_answers(int i, const usbip::UrbHeader& request, std::uint32_t length) {
        usbip::UrbHeader h = request;
        h.command = usbip::kRetSubmit;
        h.words[0] = 0;
        h.words[1] = length;
        h.words[3] = usbip::kNoIsoPackets;
        std::vector<std::uint8_t> reply(usbip::kUrbHeaderSize + length);
        usbip::encode_header_host(h, reply.data());
        for (std::uint32_t k = 0; k < length; ++k) reply[48 + k] = pattern(k, length);
        Overlapped ov;
        std::size_t bytes = 0;
        return device_[i].write_async(reply, ov) && device_[i].get_result(ov, bytes, false);
    }

    // The host of port `i` reads one reply of `length` bytes and checks it: its sequence
    // number and the reader's pattern. Waits up to 10 s.
    ::testing::AssertionResult host_gets(int i, std::uint32_t seqnum, std::uint32_t length) {
        std::vector<std::uint8_t> got(usbip::kUrbHeaderSize + length);
        std::size_t have = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (have < got.size() && std::chrono::steady_clock::now() < deadline) {
            ssize_t n = recv(fds_[i][0], got.data() + have, got.size() - have, MSG_DONTWAIT);
            if (n > 0) {
                have += static_cast<std::size_t>(n);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (have < got.size()) return ::testing::AssertionFailure() << "only " << have << " bytes";
        const usbip::UrbHeader h = usbip::decode_header_be(got.data());
        if (h.seqnum != seqnum || h.actual_length() != length)
            return ::testing::AssertionFailure()
                   << "seqnum " << h.seqnum << " length " << h.actual_length();
        for (std::uint32_t k = 0; k < length; ++k)
            if (got[48 + k] != pattern(k, length))
                return ::testing::AssertionFailure() << "byte " << k << " differs";
        return ::testing::AssertionSuccess();
    }

    // One whole round through port `i`: the host asks, the reader answers, the host gets it.
    ::testing::AssertionResult round_trip(int i, std::uint32_t seqnum, std::uint32_t length) {
        if (::testing::Test::HasFatalFailure()) return ::testing::AssertionFailure();
        const std::vector<std::uint8_t> ask = wire_submit(seqnum, usbip::kDirIn, length, 0);
        if (send(fds_[i][0], ask.data(), ask.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(ask.size()))
            return ::testing::AssertionFailure() << "the host cannot send";
        usbip::UrbHeader request;
        if (int e = reader_takes(i, request, 2000))
            return ::testing::AssertionFailure() << "the reader got no request: " << e;
        if (!reader_answers(i, request, length))
            return ::testing::AssertionFailure() << "the reply was refused";
        return host_gets(i, seqnum, length);
    }

    devio::Server server_;
    std::unique_ptr<drivers::vbus::UrbRelay> relay_;
    std::vector<devio::HandleId> opened_;  // loop thread only
    std::atomic<int> ended_port_{0};
    DevioRegistry registry_;
    Device device_[2];
    int fds_[2][2] = {{-1, -1}, {-1, -1}};
};

TEST_F(UrbRelayPorts, AHostThatStopsReadingHoldsUpNoOtherPortAndIsPausedUntilItDrains) {
    drivers::vbus::RelayLimits limits;
    limits.queue_pause = 4 * kMiB;
    limits.stall = std::chrono::minutes(1);
    start(limits);
    if (HasFatalFailure()) return;

    // Port A's host asks for 6 MiB and 8 bytes and reads nothing: both replies wait in
    // the relay, far more than the socket pair holds.
    host_asks(kA, 1, 6 * kMiB);
    host_asks(kA, 2, 8);
    usbip::UrbHeader first, second;
    ASSERT_EQ(reader_takes(kA, first, 2000), 0);
    ASSERT_EQ(reader_takes(kA, second, 2000), 0);
    ASSERT_TRUE(reader_answers(kA, first, 6 * kMiB)) << "the reply is taken at once";
    ASSERT_TRUE(reader_answers(kA, second, 8));

    // Port B carries on, whole replies larger than its socket pair holds included.
    for (std::uint32_t k = 0; k < 16; ++k)
        ASSERT_TRUE(round_trip(kB, 100 + k, k % 2 ? 8 : static_cast<std::uint32_t>(kMiB))) << k;

    // Past the pause A's next request stays with its host ...
    host_asks(kA, 3, 8);
    usbip::UrbHeader third;
    EXPECT_EQ(reader_takes(kA, third, 300), ETIMEDOUT);
    // ... until the host has read what waits, whole and in order.
    ASSERT_TRUE(host_gets(kA, 1, 6 * kMiB));
    ASSERT_TRUE(host_gets(kA, 2, 8));
    ASSERT_EQ(reader_takes(kA, third, 2000), 0);
    EXPECT_EQ(third.words[1], 8u);
    ASSERT_TRUE(reader_answers(kA, third, 8));
    EXPECT_TRUE(host_gets(kA, 3, 8));
    EXPECT_EQ(ended_port_.load(), 0);
}

struct Stall {
    const char* name;
    std::chrono::milliseconds stall;
    std::size_t ceiling;
};

class UrbRelayStall : public UrbRelayPorts, public ::testing::WithParamInterface<Stall> {};

TEST_P(UrbRelayStall, AHostThatTakesNothingIsUnpluggedAndTheOthersGoOn) {
    drivers::vbus::RelayLimits limits;
    limits.queue_pause = 1 * kMiB;
    limits.queue_ceiling = GetParam().ceiling;
    limits.stall = GetParam().stall;
    start(limits);
    if (HasFatalFailure()) return;

    host_asks(kA, 1, 6 * kMiB);
    usbip::UrbHeader request;
    ASSERT_EQ(reader_takes(kA, request, 2000), 0);
    ASSERT_TRUE(reader_answers(kA, request, 6 * kMiB));
    // The reader's next read ends when the port goes, within the 2 s.
    EXPECT_EQ(reader_takes(kA, request, 2000), ENODEV);
    EXPECT_EQ(ended_port_.load(), kPortNumber[kA]);
    for (std::uint32_t k = 0; k < 4; ++k) EXPECT_TRUE(round_trip(kB, 10 + k, 64 * 1024)) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrbRelayStall,
    ::testing::Values(Stall{"TakesNothingForTooLong", std::chrono::milliseconds(300), 64 * kMiB},
                      Stall{"LeavesTooMuchUnread", std::chrono::minutes(1), 2 * kMiB}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talv_test
