// The older driver's relay between a host's socket and the handle that plugged the port
// in, served in-process: a host's unlink is answered by the relay itself, the request it
// cancels never reaches the reader (or its late reply is dropped), and the reader only
// ever sees submits.
#include "drivers/vbus/urb_relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "drivers/host/usbip_wire.h"
#include "platform/devio/devio.h"
#include "platform/devio/devio_server.h"
#include "tests/drivers/driver_test_support.h"

namespace talv_test {
namespace {

using drivers::UrbHeader;
using platform::devio::Device;
using platform::devio::Event;
using platform::devio::Overlapped;

// Each test plays both ends of the relay: the host on one end of a socket pair, the reader through
// a device handle opened on the in-process server, whose callbacks forward to the relay. A host
// request is written to the socket and comes out of a read on the handle; a reply written to the
// handle comes back on the socket. Setup has to finish in order: server started, handle seen open,
// port added. Every wait for a message is bounded, so "nothing arrives" is checked by letting the
// time run out.
constexpr int kPort = 5;

// For an unlink, `word0` names the request to cancel: `wire_header(kCmdUnlink, 8, 7)` is message 8
// cancelling request 7. A submit leaves it 0.
std::vector<std::uint8_t> wire_header(std::uint32_t command, std::uint32_t seqnum,
                                      std::uint32_t word0 = 0) {
    UrbHeader h;
    h.command = command;
    h.seqnum = seqnum;
    h.devid = 0x00010003;
    h.direction = drivers::kDirIn;
    h.ep = 1;
    h.words[0] = word0;
    h.words[1] = command == drivers::kCmdSubmit ? 8 : 0;  // IN transfer of 8 bytes
    h.words[3] = drivers::kNoIsoPackets;
    // The header is the whole message, since an IN submit carries no data; the tests compare the
    // delivered size with it.
    std::vector<std::uint8_t> bytes(drivers::kUrbHeaderSize);
    drivers::encode_header_be(h, bytes.data());
    return bytes;
}

class UrbRelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        platform::devio::ServerConfig config;
        config.class_guid = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";
        config.hardware_id = "root\\usbipenum";
        config.name = "relay_test";
        // Runs on the server's side while the test thread polls `opened_`, hence the atomic; 0
        // means no handle yet.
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
        // -1 stands for "not run yet", which keeps it apart from the result 0 that means success.
        std::atomic<int> added{-1};
        // Posted rather than called, so that the relay is changed on the server's loop and not
        // from the test thread.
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
        // Closed last, when no callback can still use the relay's end.
        close(fds_[0]);
        close(fds_[1]);
    }

    static void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    // A failed assertion here only leaves this helper; the calling test runs on.
    void host_sends(const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(send(fds_[0], bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The next `size` bytes the host gets; false when they do not come within a second.
    bool host_receives_bytes(std::uint8_t* buffer, std::size_t size) {
        std::size_t got = 0;
        // Only an empty try sleeps, so 100 tries of 10 ms make the second. End of stream and
        // errors count as empty tries too.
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

    // Takes the header alone. Data behind it must be read before the next call, or it would be
    // decoded as a header. `out` is unchanged on false.
    bool host_receives(UrbHeader& out) {
        std::uint8_t buffer[drivers::kUrbHeaderSize];
        if (!host_receives_bytes(buffer, sizeof buffer)) return false;
        out = drivers::decode_header_be(buffer);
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
            // Waits for the cancelled read to finish, because it still refers to `buffer` and
            // `ov`, which end with this call.
            device_.get_result(ov, bytes, true);
            return {};
        }
        if (!device_.get_result(ov, bytes, false)) return {};
        buffer.resize(bytes);
        return buffer;
    }

    // True when the relay takes the reply, whether or not it passes it on to the host.
    bool reader_replies(std::uint32_t seqnum) {
        UrbHeader h;
        h.command = drivers::kRetSubmit;
        h.seqnum = seqnum;
        h.direction = drivers::kDirIn;
        h.words[1] = 8;  // actual_length
        std::vector<std::uint8_t> reply(drivers::kUrbHeaderSize + 8, 0xAB);
        // Replies are written in host byte order, while requests are read from the handle in
        // big-endian.
        drivers::encode_header_host(h, reply.data());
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
        // A read that ends early decides by its result: an error means the reply was refused. One
        // still pending after 200 ms means it was taken.
        if (done.wait(200)) return device_.get_result(read, bytes, false);
        device_.cancel();
        return true;
    }

    DevioRegistry registry_;
    platform::devio::Server server_;
    drivers::vbus::UrbRelay relay_{server_};
    std::atomic<platform::devio::HandleId> opened_{0};
    Device device_;
    // If the socket pair was never made, closing -1 in TearDown merely fails.
    int fds_[2] = {-1, -1};
};

TEST_F(UrbRelayTest, UnlinkOfADeliveredRequestIsAnsweredAndItsLateReplyDropped) {
    host_sends(wire_header(drivers::kCmdSubmit, 7));
    std::vector<std::uint8_t> request = reader_takes(1000);
    ASSERT_EQ(request.size(), drivers::kUrbHeaderSize);
    // The reply must carry the number the reader was given, which the test does not assume to be
    // the host's 7.
    const std::uint32_t ours = drivers::decode_header_be(request.data()).seqnum;

    host_sends(wire_header(drivers::kCmdUnlink, 8, 7));
    UrbHeader answer;
    ASSERT_TRUE(host_receives(answer));
    EXPECT_EQ(answer.command, drivers::kRetUnlink);
    EXPECT_EQ(answer.seqnum, 8u);
    // This status says the unlink caught request 7 unanswered; an unlink that comes too late gets
    // 0.
    EXPECT_EQ(answer.status(), -ECONNRESET);
    EXPECT_TRUE(reader_takes(200).empty()) << "the unlink must not reach the reader";

    EXPECT_TRUE(reader_replies(ours)) << "the late reply is taken";
    EXPECT_FALSE(host_receives(answer)) << "and never reaches the host";
    // The first late reply used up the cancelled request's number, so the same number is now
    // unknown.
    EXPECT_FALSE(reader_replies(ours)) << "a second reply answers nothing";
}

TEST_F(UrbRelayTest, UnlinkOfAQueuedRequestTakesItBackBeforeTheReaderSeesIt) {
    host_sends(wire_header(drivers::kCmdSubmit, 7));
    // Both messages go out before any read is issued, so request 7 can only be waiting in the
    // relay or the socket.
    host_sends(wire_header(drivers::kCmdUnlink, 8, 7));
    UrbHeader answer;
    ASSERT_TRUE(host_receives(answer));
    EXPECT_EQ(answer.status(), -ECONNRESET);
    EXPECT_TRUE(reader_takes(200).empty());
}

TEST_F(UrbRelayTest, UnlinkOfAnAnsweredRequestReportsNothingToCancel) {
    host_sends(wire_header(drivers::kCmdSubmit, 7));
    std::vector<std::uint8_t> request = reader_takes(1000);
    ASSERT_EQ(request.size(), drivers::kUrbHeaderSize);
    ASSERT_TRUE(reader_replies(drivers::decode_header_be(request.data()).seqnum));
    UrbHeader answer;
    ASSERT_TRUE(host_receives(answer));
    EXPECT_EQ(answer.command, drivers::kRetSubmit);
    EXPECT_EQ(answer.seqnum, 7u);
    std::uint8_t data[8];
    // Drains the reply's 8 data bytes, so that the next header read starts at the unlink's answer.
    ASSERT_TRUE(host_receives_bytes(data, sizeof data));

    host_sends(wire_header(drivers::kCmdUnlink, 8, 7));
    ASSERT_TRUE(host_receives(answer));
    EXPECT_EQ(answer.command, drivers::kRetUnlink);
    EXPECT_EQ(answer.status(), 0);
}

}  // namespace
}  // namespace talv_test
