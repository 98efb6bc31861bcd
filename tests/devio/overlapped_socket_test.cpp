// Overlapped socket reads: what completes them, that they never take more than asked,
// and cancelling one that waits.
#include "devio/client/overlapped_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "devio/client/devio.h"
#include "tests/support/socket_helpers.h"

using devio::OverlappedSocketRead;
using usbip_test::send_all;
using usbip_test::SocketPair;

namespace {

// Drives an OverlappedSocketRead over a connected socket pair: the test writes at pair.peer and
// the read takes from pair.ours into a 48-byte buffer. start() arms the read, the event tells of
// its end, and result() gives the byte count or the error; with false as its last argument it
// reports a pending read instead of waiting. Plain recv calls on pair.ours then show which bytes
// the read left behind. Payload bytes equal their index, so a lost or shifted byte shows up in a
// comparison.
std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

TEST(OverlappedSocketRead, WaitingDataCompletesAtOnceAndLeavesTheRestInTheSocket) {
    SocketPair pair;
    std::vector<std::uint8_t> sent = counting(100);
    ASSERT_TRUE(send_all(pair.peer, sent.data(), sent.size()));
    devio::Event done(devio::Event::Reset::Automatic);
    OverlappedSocketRead read;
    std::vector<std::uint8_t> header(48);
    ASSERT_TRUE(read.start(pair.ours, header, &done));
    std::size_t bytes = 0;
    int error = 0;
    // Asked without waiting, so this passes only if the 100 bytes already queued completed the
    // read inside start().
    ASSERT_TRUE(read.result(bytes, error, false));
    EXPECT_EQ(bytes, 48u);
    EXPECT_TRUE(done.wait(0));
    EXPECT_TRUE(std::equal(header.begin(), header.end(), sent.begin()));
    std::vector<std::uint8_t> rest(52);
    // 100 sent less 48 taken leaves 52; MSG_DONTWAIT turns an empty socket into a failure instead
    // of a hang.
    ASSERT_EQ(recv(pair.ours, rest.data(), rest.size(), MSG_DONTWAIT), 52);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), sent.begin() + 48));
}

TEST(OverlappedSocketRead, PendingReadCompletesWithWhatArrivesAndNoMore) {
    SocketPair pair;
    devio::Event done(devio::Event::Reset::Automatic);
    OverlappedSocketRead read;
    std::vector<std::uint8_t> header(48);
    ASSERT_TRUE(read.start(pair.ours, header, &done));
    std::size_t bytes = 0;
    int error = 0;
    EXPECT_FALSE(read.result(bytes, error, false));
    EXPECT_EQ(error, devio::kErrPending);
    EXPECT_TRUE(read.outstanding());

    std::vector<std::uint8_t> sent = counting(20);
    ASSERT_TRUE(send_all(pair.peer, sent.data(), sent.size()));
    ASSERT_TRUE(done.wait(2000));
    ASSERT_TRUE(read.result(bytes, error, false));
    EXPECT_EQ(bytes, 20u) << "a header in pieces arrives piece by piece";

    // The next read picks up the rest; bytes beyond it stay for the caller.
    std::vector<std::uint8_t> more = counting(60);
    // Room for 48 - 20 = 28 bytes is left, so of the 60 sent next 28 fill the header and 32 stay.
    ASSERT_TRUE(read.start(pair.ours, std::span(header).subspan(20), &done));
    ASSERT_TRUE(send_all(pair.peer, more.data(), more.size()));
    ASSERT_TRUE(read.result(bytes, error, true));
    EXPECT_EQ(bytes, 28u);
    std::uint8_t left[64];
    EXPECT_EQ(recv(pair.ours, left, sizeof left, MSG_DONTWAIT), 32);
}

TEST(OverlappedSocketRead, PeerCloseCompletesWithNothing) {
    SocketPair pair;
    devio::Event done(devio::Event::Reset::Automatic);
    OverlappedSocketRead read;
    std::vector<std::uint8_t> header(48);
    ASSERT_TRUE(read.start(pair.ours, header, &done));
    pair.close_peer();
    ASSERT_TRUE(done.wait(2000));
    // Starts at 7 so that the zero below has to come from result().
    std::size_t bytes = 7;
    int error = 0;
    // End of stream counts as success with zero bytes, not as an error.
    ASSERT_TRUE(read.result(bytes, error, false));
    EXPECT_EQ(bytes, 0u);
}

TEST(OverlappedSocketRead, CancelEndsAWaitingReadAndASecondStartIsRefusedMeanwhile) {
    SocketPair pair;
    devio::Event done(devio::Event::Reset::Automatic);
    OverlappedSocketRead read;
    std::vector<std::uint8_t> header(48);
    ASSERT_TRUE(read.start(pair.ours, header, &done));
    // The refusal leaves the first read waiting; it is the one cancel() ends below.
    EXPECT_FALSE(read.start(pair.ours, header, &done));
    EXPECT_EQ(errno, EBUSY);
    read.cancel();
    // A zero timeout: cancel() must have signalled the event before it returned.
    EXPECT_TRUE(done.wait(0));
    std::size_t bytes = 0;
    int error = 0;
    EXPECT_FALSE(read.result(bytes, error, false));
    EXPECT_EQ(error, devio::kErrCancelled);
    // Bytes sent after the cancel are the caller's.
    std::vector<std::uint8_t> sent = counting(10);
    ASSERT_TRUE(send_all(pair.peer, sent.data(), sent.size()));
    std::uint8_t got[16];
    ASSERT_EQ(recv(pair.ours, got, sizeof got, 0), 10);
    // A read started after a cancel works as ever.
    ASSERT_TRUE(send_all(pair.peer, sent.data(), sent.size()));
    ASSERT_TRUE(read.start(pair.ours, header, &done));
    ASSERT_TRUE(read.result(bytes, error, true));
    EXPECT_EQ(bytes, 10u);
}

TEST(OverlappedSocketRead, DestroyingAWaitingReadLeavesTheSocketAlone) {
    SocketPair pair;
    {
        OverlappedSocketRead read;
        std::vector<std::uint8_t> header(48);
        // A read may start without an event. It is still waiting when the block ends and destroys
        // it.
        ASSERT_TRUE(read.start(pair.ours, header, nullptr));
    }
    std::vector<std::uint8_t> sent = counting(5);
    ASSERT_TRUE(send_all(pair.peer, sent.data(), sent.size()));
    std::uint8_t got[8];
    // All five bytes arrive here, so the destroyed read took none.
    EXPECT_EQ(recv(pair.ours, got, sizeof got, 0), 5);
}

}  // namespace
