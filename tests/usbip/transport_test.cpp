// Connect, readiness waits, exact-length transfer and the socket error report, over
// loopback sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/net/tcp.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/socket_helpers.h"
#include "usbip/usbip_network.h"

namespace net = platform::net;
using usbip_test::Listener;
using usbip_test::SocketPair;
using usbip_test::StderrCapture;

namespace {

// Fixture for tests that run the transport against real loopback sockets, or against hooks where a
// failure or a long wait has to be produced at will. Both log switches are process-wide and go
// back to off after each test, so a test that expects silence can rely on it whatever ran before.
class Transport : public ::testing::Test {
  protected:
    void TearDown() override {
        usbip_log_errors = false;
        usbip_log_debug = false;
    }
    static void log_everything() {
        usbip_log_errors = true;
        usbip_log_debug = true;
    }
};

// Value of an integer socket option. If getsockopt fails, the initial 0 is returned, which the
// checks for a non-zero option then report.
int int_option(int fd, int level, int name) {
    int value = 0;
    socklen_t len = sizeof value;
    getsockopt(fd, level, name, &value, &len);
    return value;
}

TEST_F(Transport, ConnectReturnsANonBlockingSocketWithItsOptionsSet) {
    Listener listener;
    // The limit is in milliseconds, and a null stop flag is allowed: the attempt then simply
    // cannot be called off.
    int sock = tcp_connect("127.0.0.1", listener.port_text(), 300, nullptr);
    ASSERT_GE(sock, 0);
    int peer = listener.accept_within(1000);
    EXPECT_GE(peer, 0);
    EXPECT_NE(fcntl(sock, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(int_option(sock, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(int_option(sock, SOL_SOCKET, SO_KEEPALIVE), 0);
    // A box that falls silent is given up within 15 s, not after the system's hours.
    EXPECT_EQ(int_option(sock, IPPROTO_TCP, TCP_USER_TIMEOUT), USBIP_DEAD_PEER_MS);
    // The two keepalive times are in seconds while the dead-peer limit is in milliseconds, hence
    // the factors of 1000 below.
    const int idle = int_option(sock, IPPROTO_TCP, TCP_KEEPIDLE);
    const int interval = int_option(sock, IPPROTO_TCP, TCP_KEEPINTVL);
    // Given up at the first probe past the limit (probes start at `idle`).
    EXPECT_LE(std::max(idle * 1000, USBIP_DEAD_PEER_MS) + 2 * interval * 1000, 15000);
    // Without this, an interval read as 0 would make the 15 s bound above easier to meet.
    EXPECT_GT(interval, 0);
    close(peer);
    close(sock);
}

// The resolver's answer for the address-loop test: a refused address, then a listener.
std::vector<net::StreamAddress> g_two_addresses;
// Ignores the host and port it is asked for and returns the prepared list, so the test decides
// which addresses are tried and in what order.
int resolve_two(const std::string&, const std::string&, std::vector<net::StreamAddress>& out) {
    out = g_two_addresses;
    return 0;
}

// Looks up a numeric address with the real resolver. The check is an EXPECT because ASSERT macros
// need a function returning void.
std::vector<net::StreamAddress> resolved(const std::string& host, std::uint16_t port) {
    std::vector<net::StreamAddress> out;
    EXPECT_EQ(net::resolve_stream(host, std::to_string(port), out), 0);
    return out;
}

TEST_F(Transport, RefusedAddressIsGivenUpAndTheNextOneConnects) {
    Listener listener;
    const std::uint16_t refused = usbip_test::refused_port();
    // The refused address has to come first, or the connect would succeed at once and the step to
    // the next address would not run.
    g_two_addresses = resolved("127.0.0.1", refused);
    auto second = resolved("127.0.0.1", listener.port());
    g_two_addresses.insert(g_two_addresses.end(), second.begin(), second.end());
    // One entry from each lookup; with more, the order of attempts checked below would not be
    // settled.
    ASSERT_EQ(g_two_addresses.size(), 2u);
    // Installed after both lookups are done, so the prepared list owes nothing to the replaced
    // resolver.
    talv_test::ScopedIoHooks hooks({.resolve = resolve_two});
    log_everything();

    StderrCapture capture;
    // Neither "box" nor "3240" is looked up; the addresses in the expected log lines come from the
    // hook's list.
    int sock = tcp_connect("box", "3240", 300, nullptr);
    std::string log = capture.text();

    ASSERT_GE(sock, 0);
    close(sock);
    const std::string first_try = "trying 127.0.0.1 port " + std::to_string(refused) + "\n\n";
    const std::string second_try = "trying 127.0.0.1 port " + listener.port_text() + "\n\n";
    const std::string connected = "connected to 127.0.0.1:" + listener.port_text() + "\n";
    // ASSERT, since comparing positions makes sense only once both attempts have been found in the
    // log.
    ASSERT_NE(log.find(first_try), std::string::npos) << log;
    ASSERT_NE(log.find(second_try), std::string::npos) << log;
    EXPECT_LT(log.find(first_try), log.find(second_try));
    EXPECT_LT(log.find(second_try), log.find(connected)) << log;
    EXPECT_EQ(log.find("connected to 127.0.0.1:" + std::to_string(refused)), std::string::npos);
}

TEST_F(Transport, EveryAddressRefusedGivesMinusOneWithTheNoDestinationLine) {
    log_everything();
    StderrCapture capture;
    const std::string port = std::to_string(usbip_test::refused_port());
    EXPECT_EQ(tcp_connect("127.0.0.1", port, 300, nullptr), -1);
    std::string log = capture.text();
    EXPECT_NE(log.find("(tcp_connect ) 127.0.0.1:" + port + ", no destination to connect to\n"),
              std::string::npos)
        << log;
}

TEST_F(Transport, StopFlagAlreadySetTriesNoAddress) {
    Listener listener;
    log_everything();
    // Set before the call, so the flag has to be looked at before the first address and not just
    // between waits.
    const std::atomic<std::int32_t> stop{1};
    StderrCapture capture;
    EXPECT_EQ(tcp_connect("127.0.0.1", listener.port_text(), 3000, &stop), -1);
    std::string log = capture.text();
    EXPECT_EQ(log.find("trying"), std::string::npos) << log;
    // The listener confirms it from the other side: a connection made despite the flag would be
    // waiting to be accepted.
    EXPECT_EQ(listener.accept_within(100), -1);
}

// Covers both ways to fail, a refused connection and a service name that does not resolve; each
// must be silent.
TEST_F(Transport, FailedConnectWritesNothingWithTheSwitchesOff) {
    StderrCapture capture;
    EXPECT_EQ(tcp_connect("127.0.0.1", std::to_string(usbip_test::refused_port()), 300, nullptr),
              -1);
    EXPECT_EQ(tcp_connect("127.0.0.1", "no-such-service", 300, nullptr), -1);
    EXPECT_EQ(capture.text(), "");
}

TEST_F(Transport, ResolutionFailureLogsTheResolverText) {
    usbip_log_errors = true;
    std::vector<net::StreamAddress> unused;
    // Asks the resolver for the same failure first, so the expected text follows the platform's
    // own code and wording.
    int code = net::resolve_stream("127.0.0.1", "no-such-service", unused);
    ASSERT_NE(code, 0);
    StderrCapture capture;
    EXPECT_EQ(tcp_connect("127.0.0.1", "no-such-service", 300, nullptr), -1);
    std::string log = capture.text();
    const std::string line = "127.0.0.1 no-such-service: " + net::resolver_error_text(code) + "\n";
    // Checked before the subtraction below, which is unsigned and would wrap for a log shorter
    // than the line.
    ASSERT_GE(log.size(), line.size());
    // Compares the end of the log, because the prefix in front of this text varies with the source
    // position.
    EXPECT_EQ(log.substr(log.size() - line.size()), line);
    EXPECT_EQ(log.rfind("usbip err: ", 0), 0u) << log;
}

// ---- readiness waits ----------------------------------------------------------------

std::atomic<int> g_slices{0};
std::atomic<int> g_ready_at{0};  // slice number that finds the socket ready; 0 never
std::atomic<int> g_stop_at{0};   // slice number after which the stop flag is set
// Points at the running test's local flag, and is cleared before that flag goes out of scope.
std::atomic<std::int32_t>* g_stop = nullptr;

// Stands in for the wait without sleeping, so a 60 s limit is checked in no time. Counting before
// comparing numbers the slices from 1, which is why 0 in g_ready_at matches none.
int counting_wait(int, net::Readiness, int timeout_ms) {
    // Each slice is a full 100 ms, even the last one of a limit such as 250.
    EXPECT_EQ(timeout_ms, 100);
    int n = ++g_slices;
    // The flag is set while the slice still reports "not ready", so the waiting loop has to notice
    // it before starting another slice.
    if (g_stop != nullptr && n == g_stop_at) g_stop->store(1);
    return n == g_ready_at ? 1 : 0;
}

// A limit, the slice at which something happens (0 for not at all), and the expected result with
// the number of waits spent on it.
struct SliceCase {
    int limit_ms;
    int ready_at;
    int stop_at;
    int want_result;
    int want_slices;
};

class WaitSlices : public Transport, public ::testing::WithParamInterface<SliceCase> {};

TEST_P(WaitSlices, CountsSlicesOfOneHundredMilliseconds) {
    const SliceCase c = GetParam();
    // Readable and writable waits share the table because both must count slices in the same way.
    for (bool readable : {true, false}) {
        std::atomic<std::int32_t> stop{0};
        g_slices = 0;
        g_ready_at = c.ready_at;
        g_stop_at = c.stop_at;
        g_stop = &stop;
        talv_test::ScopedIoHooks hooks({.wait = counting_wait});
        int rc = readable ? usbip_wait_readable(5, c.limit_ms, stop)
                          : usbip_wait_writable(5, c.limit_ms, stop);
        EXPECT_EQ(rc, c.want_result) << c.limit_ms;
        EXPECT_EQ(g_slices.load(), c.want_slices) << c.limit_ms;
        g_stop = nullptr;
    }
}

// Slices are the limit divided by 100, rounded up: 250 and 300 both take 3. The count stops at
// 210, where 60000 would otherwise need 600. A limit of zero or below fails without waiting. Ready
// in slice 2 gives 0 after two waits; stop set in slice 4 gives -1 after four.
INSTANTIATE_TEST_SUITE_P(Table, WaitSlices,
                         ::testing::Values(SliceCase{0, 0, 0, -1, 0},        // fails at once
                                           SliceCase{-5, 0, 0, -1, 0},       //
                                           SliceCase{250, 0, 0, -1, 3},      //
                                           SliceCase{300, 0, 0, -1, 3},      //
                                           SliceCase{3000, 0, 0, -1, 30},    //
                                           SliceCase{60000, 0, 0, -1, 210},  // 21000 ms at most
                                           SliceCase{3000, 2, 0, 0, 2},      // ready
                                           SliceCase{3000, 0, 4, -1, 4}));   // stop seen

TEST_F(Transport, WaitGivesUpWhenAnotherThreadSetsTheStopFlag) {
    SocketPair pair;  // nothing ever arrives
    std::atomic<std::int32_t> stop{0};
    // Sets the flag while the main thread is already waiting, using the real wait instead of the
    // counting hook.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        stop = 1;
    });
    EXPECT_EQ(usbip_wait_readable(pair.ours, 60000, stop), -1);
    // Joined before `stop` leaves scope, since the thread holds a reference to it; destroying a
    // thread that is still joinable would also end the program.
    stopper.join();
}

TEST_F(Transport, RefusedConnectNeverCountsAsWritable) {
    std::vector<net::StreamAddress> refused = resolved("127.0.0.1", usbip_test::refused_port());
    ASSERT_EQ(refused.size(), 1u);
    int sock = net::open_stream_socket(refused[0]);
    ASSERT_GE(sock, 0);
    ASSERT_EQ(net::set_nonblocking(sock, true), 0);
    int rc = net::connect_socket(sock, refused[0]);
    // A non-blocking connect may be refused at once or stay pending first, so both outcomes are
    // accepted here.
    if (rc == net::kConnectWouldBlock) {
        // The refusal of a pending connect must come back as "not ready", and the repeats show
        // that the answer does not change once the error has been seen.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(net::wait_socket(sock, net::Readiness::Write, 100), 0);
    } else {
        EXPECT_EQ(rc, -1);
    }
    net::close_socket(sock);

    // The counterpart: a connect that succeeds does turn writable, so the zeros above are not just
    // a wait that cannot report readiness.
    Listener listener;
    std::vector<net::StreamAddress> good = resolved("127.0.0.1", listener.port());
    sock = net::open_stream_socket(good[0]);
    net::set_nonblocking(sock, true);
    // Either connected at once or still pending; only -1 rules out the wait that follows.
    ASSERT_NE(net::connect_socket(sock, good[0]), -1);
    EXPECT_EQ(net::wait_socket(sock, net::Readiness::Write, 1000), 1);
    net::close_socket(sock);
}

// ---- exact-length transfer ----------------------------------------------------------

TEST_F(Transport, ReceiveOfEightBytesArrivingAsThreeAndFive) {
    SocketPair pair;
    std::thread peer([&] {
        usbip_test::send_all(pair.peer, "abc", 3);
        // The pause is there to split the data, so the receiver sees three bytes and has to go
        // back for the other five.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        usbip_test::send_all(pair.peer, "defgh", 5);
    });
    std::atomic<std::int32_t> stop{0};
    // One byte more than is received, so the buffer stays zero-terminated for the string
    // comparison.
    char buf[9] = {};
    // The fourth argument picks the direction, 0 to receive and 1 to send; the result is the full
    // length or -1.
    EXPECT_EQ(usbip_xmit(pair.ours, buf, 8, 0, 3000, &stop), 8);
    EXPECT_STREQ(buf, "abcdefgh");
    peer.join();
}

TEST_F(Transport, PeerClosingAfterThreeBytesGivesMinusOne) {
    SocketPair pair;
    usbip_test::send_all(pair.peer, "abc", 3);
    pair.close_peer();
    std::atomic<std::int32_t> stop{0};
    char buf[8] = {};
    // The first pass takes the three bytes and then meets the close; the second starts at the end
    // of the stream, with no waits since its limit is 0. Neither may return a short count.
    for (int limit : {3000, 0}) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(usbip_xmit(pair.ours, buf, 8, 0, limit, &stop), -1);
    }
    // Bytes that came before the close stay in the buffer even though the transfer failed.
    EXPECT_EQ(std::memcmp(buf, "abc", 3), 0);
}

long g_io_calls = 0;
// Installed only to be counted: any call at all shows that a transfer of length zero reached the
// socket.
long counting_io(int, const void*, std::size_t) {
    ++g_io_calls;
    return -1;
}

TEST_F(Transport, LengthZeroTouchesNothing) {
    g_io_calls = 0;
    talv_test::ScopedIoHooks hooks({.send = counting_io});
    std::atomic<std::int32_t> stop{0};
    // An invalid socket and a null buffer would make any real access fail, so a result of 0 means
    // that neither was used. This also covers the receive direction, which has no hook.
    EXPECT_EQ(usbip_xmit(-1, nullptr, 0, 1, 3000, &stop), 0);
    EXPECT_EQ(usbip_xmit(-1, nullptr, 0, 0, 3000, &stop), 0);
    EXPECT_EQ(g_io_calls, 0);
}

TEST_F(Transport, SendsALargeBufferWholeWithAndWithoutWaits) {
    SocketPair pair;
    std::vector<unsigned char> out(300000);
    // The pattern repeats every 256 bytes, so a piece that is lost, doubled or out of place shows
    // in the comparison unless it is shifted by a multiple of that.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 7);
    for (int limit : {3000, 0}) {
        std::vector<unsigned char> in(out.size());
        // The reader has to run alongside the sender: the socket buffers may not hold 300000
        // bytes, and the send could then not finish.
        std::thread reader([&] {
            std::atomic<std::int32_t> never{0};
            EXPECT_EQ(usbip_xmit(pair.peer, in.data(), in.size(), 0, 0, &never),
                      static_cast<int>(in.size()));
        });
        std::atomic<std::int32_t> stop{0};
        EXPECT_EQ(usbip_xmit(pair.ours, out.data(), out.size(), 1, limit, &stop),
                  static_cast<int>(out.size()));
        // Waits for the reader before `in` is compared, as the other thread is writing to it until
        // then.
        reader.join();
        EXPECT_EQ(in, out);
    }
}

// ---- transfers that watch their caller -----------------------------------------------
TEST_F(Transport, TransferWhileWantedMovesEverythingOnABlockingSocket) {
    SocketPair pair;
    // Large enough to fill the socket buffers many times on ordinary settings, so the sender meets
    // a full buffer on a socket that would block.
    std::vector<unsigned char> out(3000000);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 13);
    std::vector<unsigned char> in(out.size());
    std::thread reader([&] {
        // A callback that keeps saying yes leaves the 3000 ms stall limit as the only thing that
        // could cut the transfer short.
        EXPECT_EQ(usbip_xmit_while(pair.peer, in.data(), in.size(), 0, 3000, [] { return true; }),
                  static_cast<int>(in.size()));
    });
    EXPECT_EQ(usbip_xmit_while(pair.ours, out.data(), out.size(), 1, 3000, [] { return true; }),
              static_cast<int>(out.size()));
    reader.join();
    EXPECT_EQ(in, out);
}

// A peer that stands still: the caller's answer ends the transfer within a slice, and
// without it the stall limit does.
TEST_F(Transport, TransferWhileWantedEndsOnTheCallersWordOrAStall) {
    SocketPair pair;
    usbip_test::send_all(pair.peer, "abcd", 4);
    // Eighteen bytes are asked for and only four arrive, so the transfer makes some progress and
    // then stands still.
    char buf[18] = {};
    std::atomic<bool> wanted{true};
    // The answer turns to no after 200 ms. With a stall limit of 20 s, an end within one second
    // can only come from the callback.
    std::thread caller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        wanted = false;
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(usbip_xmit_while(pair.ours, buf, sizeof buf, 0, 20000, [&] { return wanted.load(); }),
              -1);
    caller.join();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_EQ(std::memcmp(buf, "abcd", 4), 0);

    start = std::chrono::steady_clock::now();
    // The four bytes are already consumed, so nothing arrives during this call and the 300 ms
    // limit has to end it.
    EXPECT_EQ(usbip_xmit_while(pair.ours, buf, sizeof buf, 0, 300, [] { return true; }), -1);
    took = std::chrono::steady_clock::now() - start;
    // The lower bound sits a little under 300 ms to allow for timer rounding; the upper one leaves
    // room for a busy machine.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::milliseconds(2000));

    // A close ends it at once.
    pair.close_peer();
    EXPECT_EQ(usbip_xmit_while(pair.ours, buf, sizeof buf, 0, 20000, [] { return true; }), -1);
}

// ---- socket error report ------------------------------------------------------------

std::atomic<int> g_fail_errno{0};
long failing_recv(int, void*, std::size_t) {
    errno = g_fail_errno;
    return -1;
}

// With both switches off, a code the system has no text for still produces the line, while a known
// one such as ECONNRESET stays silent.
TEST_F(Transport, ErrorWithoutSystemTextIsReportedWhateverTheSwitches) {
    struct Case {
        int code;
        const char* want;
    };
    for (Case c :
         {Case{4000, "[usbip_xmit] recv() returned -1 - error 4000\n"}, Case{ECONNRESET, ""}}) {
        g_fail_errno = c.code;
        talv_test::ScopedIoHooks hooks({.recv = failing_recv});
        char buf[4];
        StderrCapture capture;
        // A limit of 0 skips the readiness wait, so descriptor 3 is only passed to the hook; the
        // stop flag may then be null.
        EXPECT_EQ(usbip_xmit(3, buf, sizeof buf, 0, 0, nullptr), -1);
        EXPECT_EQ(capture.text(), c.want);
    }
}

// Unknown codes must give an empty string, not a filler such as the "Unknown error 4000" that
// strerror returns on glibc, since emptiness is what tells the two kinds apart.
TEST_F(Transport, ErrorTextIsEmptyOnlyForCodesTheSystemDoesNotKnow) {
    EXPECT_EQ(net::error_text(4000), "");
    EXPECT_EQ(net::error_text(-3), "");
    EXPECT_NE(net::error_text(ECONNREFUSED), "");
    EXPECT_NE(net::error_text(EPIPE), "");
}

}  // namespace
