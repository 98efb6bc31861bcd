// The newer driver daemon against the box simulator and scripted peers, through device
// I/O as the tool reaches it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/support/box_sim_process.h"
#include "tests/support/driver_test_support.h"

namespace talv_test {
namespace {

// Runs the driver as a process of its own against a simulated box and sends it raw requests, with
// record layouts written out as numbers so that a change of the wire format shows up here. The
// fixture starts the box, then the daemon, then looks up the interface path that the requests go
// to. Plug-ins run against the simulator for working devices and against scripted peers for bad or
// stalled replies. After a failure the tests read the listing again: 4 bytes mean nothing is held,
// and each held device adds 1108. Enumeration and workloads go on after their request is answered,
// so their results are polled through the query.
constexpr char kUdeClass[] = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";
constexpr std::uint32_t kPlugin = 0x22E000, kUnplug = 0x22E004, kList = 0x22E008;
constexpr std::uint32_t kQuery = 0x22E400, kWorkload = 0x22E404;
// Size of one listed device. Within it the port is at 0, the bus id at 4, the service at 36, the
// host at 68, the speed at 1100 and two 16-bit ids at 1104 and 1106, which end it at 1108.
constexpr std::size_t kRecord = 1108;

// Lays out a plug-in request: its own size at 0, the bus id at 8, the service at 40 and the host
// at 72. The zero fill supplies the terminating NULs, so an id or service may have at most 31
// characters. Nothing is checked here: a longer one would run into the next field.
std::vector<std::uint8_t> plugin_record(const std::string& host, const std::string& service,
                                        const std::string& busid) {
    std::vector<std::uint8_t> r(1100, 0);
    put32(r, 0, 1100);
    std::copy(busid.begin(), busid.end(), r.begin() + 8);
    std::copy(service.begin(), service.end(), r.begin() + 40);
    std::copy(host.begin(), host.end(), r.begin() + 72);
    return r;
}

// Packs words back to back, four bytes each: {8, 1} becomes the 8-byte unplug request for port 1.
std::vector<std::uint8_t> u32_record(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> r(words.size() * 4);
    std::size_t at = 0;
    for (std::uint32_t w : words) put32(r, (at++) * 4, w);
    return r;
}

class UdeDriverTest : public ::testing::Test {
  protected:
    // The order matters: the path can be looked up only once the daemon has published its
    // interface, and a restarted daemon needs a new lookup.
    void SetUp() override {
        ASSERT_FALSE(driver_dir().empty()) << "TALV_DRIVER_DIR not set";
        ASSERT_TRUE(box_.start({"--ips", box_ip_, "--no-mgmt", "--usb-devices", "4"}));
        ASSERT_TRUE(
            daemon_.start(driver_dir() + "/ude/usbip_ude_driver", {"--host=emulated"}, kUdeClass));
        path_ = interface_path(kUdeClass);
    }

    // The 8 bytes of room are for the reply: the record size 1100 at 0 and the assigned port at 4.
    ControlResult plugin(const std::string& host, const std::string& service,
                         const std::string& busid) {
        return control(path_, kPlugin, plugin_record(host, service, busid), 8);
    }
    // 4436 is the 4-byte header plus room for four records of 1108.
    ControlResult list() { return control(path_, kList, u32_record({1112}), 4436); }
    // Drops the success flag, so a caller can judge the answer only by its size and content.
    std::vector<std::uint8_t> query(std::uint32_t port) {
        return control(path_, kQuery, u32_record({port}), 64).out;
    }
    // Polls the query until `done` says so (the host works on its own thread).
    std::vector<std::uint8_t> query_until(std::uint32_t port,
                                          bool (*done)(const std::vector<std::uint8_t>&)) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::vector<std::uint8_t> state = query(port);
        // The size is tested before the predicate runs, because the predicates read fixed offsets.
        // After five seconds the last state is returned even if it is not done, so callers still
        // have to check it.
        while (!(state.size() == 64 && done(state)) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            state = query(port);
        }
        return state;
    }

    // Declared first, so it is built before the box and the daemon and destroyed after both.
    DevioRegistry registry_;
    std::string box_ip_ = loopback_box_ip(0);
    BoxSimProcess box_;
    DriverProcess daemon_;
    std::string path_;
};

// True for every state but 1, including 0 for a port that holds nothing. A failed enumeration
// therefore ends the wait early, and callers check for 2 themselves.
bool enumerated(const std::vector<std::uint8_t>& s) {
    return get32(s, 8) != 1;
}
// 2 is success and anything above it also ends the wait, so callers compare with 2 and print the
// word at 28 when it differs.
bool workload_ended(const std::vector<std::uint8_t>& s) {
    return get32(s, 24) >= 2;
}

TEST_F(UdeDriverTest, PluginHeldDeviceIsListedAndEnumeratedByTheHost) {
    ControlResult r = plugin(box_ip_, "3240", "1-2");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.out.size(), 8u);
    EXPECT_EQ(get32(r.out, 0), 1100u);
    EXPECT_EQ(get32(r.out, 4), 1u);

    ControlResult l = list();
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(l.out.size(), 4 + kRecord);
    EXPECT_EQ(get32(l.out, 4), 1u);
    // The 4-byte header and the 4-byte port put the bus id at 8, so the three texts sit at the
    // same offsets here as in the plug-in request.
    EXPECT_EQ(text_at(l.out, 8, 32), "1-2");
    EXPECT_EQ(text_at(l.out, 40, 32), "3240");
    EXPECT_EQ(text_at(l.out, 72, 1025), box_ip_);
    EXPECT_EQ(get32(l.out, 4 + 1100), 3u);  // high speed
    EXPECT_EQ(get16(l.out, 4 + 1104), 0x0781);
    EXPECT_EQ(get16(l.out, 4 + 1106), 0x5567);

    std::vector<std::uint8_t> s = query_until(1, enumerated);
    ASSERT_EQ(s.size(), 64u);
    EXPECT_EQ(get32(s, 4), 2u);     // emulated host
    EXPECT_EQ(get32(s, 8), 2u);     // enumerated
    EXPECT_EQ(get32(s, 12), 0xFu);  // device, config header, whole config, configuration set
    EXPECT_EQ(get16(s, 16), 0x0781);
    EXPECT_EQ(get16(s, 18), 0x5567);
    EXPECT_EQ(s[20], 1);     // configuration value
    EXPECT_EQ(s[22], 0x81);  // bulk IN
    EXPECT_EQ(s[23], 0x02);  // bulk OUT
    // The word at 44 counts urbs. The four steps in the mask above take at least one each, so 4 is
    // a lower bound, not an exact count.
    EXPECT_GE(get32(s, 44), 4u);
}

TEST_F(UdeDriverTest, SecondDeviceTakesTheNextPortAndBothAreListed) {
    ASSERT_TRUE(plugin(box_ip_, "3240", "1-1").ok);
    ASSERT_TRUE(plugin(box_ip_, "3240", "1-4").ok);
    ControlResult l = list();
    ASSERT_EQ(l.out.size(), 4 + 2 * kRecord);
    EXPECT_EQ(get32(l.out, 4), 1u);
    EXPECT_EQ(text_at(l.out, 8, 32), "1-1");
    // The second record starts at 4 + 1108 = 1112, with its bus id four bytes later at 1116.
    EXPECT_EQ(get32(l.out, 4 + kRecord), 2u);
    EXPECT_EQ(text_at(l.out, 4 + kRecord + 4, 32), "1-4");
    EXPECT_EQ(get32(l.out, 4 + kRecord + 1100), 2u);  // full speed
    EXPECT_EQ(get16(l.out, 4 + kRecord + 1104), 0xf0f0);
    // A buffer with room for one record gets one.
    ControlResult small = control(path_, kList, u32_record({1112}), 4 + kRecord);
    ASSERT_TRUE(small.ok);
    EXPECT_EQ(small.out.size(), 4 + kRecord);
}

TEST_F(UdeDriverTest, BulkWorkloadMovesDataThroughTheBox) {
    ASSERT_TRUE(plugin(box_ip_, "3240", "1-2").ok);
    // The endpoints are known only after enumeration, so the workload must wait for it.
    ASSERT_EQ(get32(query_until(1, enumerated), 8), 2u);

    constexpr std::uint64_t kBytes = 300000;
    // Six words make the 24 bytes named in the first: size, port 1, kind 2 for bulk OUT, 16384,
    // and the byte total from offset 16. 300000 fits in the word at 16, so the one at 20 stays
    // zero.
    std::vector<std::uint8_t> write = u32_record({24, 1, 2, 16384, 0, 0});
    put32(write, 16, static_cast<std::uint32_t>(kBytes));
    ControlResult w = control(path_, kWorkload, write, 0);
    ASSERT_TRUE(w.ok) << w.error;
    std::vector<std::uint8_t> after_write = query_until(1, workload_ended);
    ASSERT_EQ(get32(after_write, 24), 2u) << static_cast<int>(get32(after_write, 28));
    EXPECT_EQ(get64(after_write, 32), kBytes);

    // The box gives back on bulk IN what bulk OUT wrote: the same bytes, the same sum.
    std::vector<std::uint8_t> read = write;
    // Kind 1 reads from bulk IN. The word at 12 changes from 16384 to 50000 while the total stays
    // the same, so count and sum must not depend on it.
    put32(read, 8, 1);
    put32(read, 12, 50000);
    ASSERT_TRUE(control(path_, kWorkload, read, 0).ok);
    std::vector<std::uint8_t> after_read = query_until(1, workload_ended);
    ASSERT_EQ(get32(after_read, 24), 2u) << static_cast<int>(get32(after_read, 28));
    EXPECT_EQ(get64(after_read, 32), kBytes);
    EXPECT_EQ(get32(after_read, 40), get32(after_write, 40));
    // The count at 32 starts afresh with each workload, while the one at 56 runs on over both. It
    // also tells the read from the write: a state left over from the write would pass the three
    // checks above, but not reach 600000 here.
    EXPECT_GE(get64(after_read, 56), 2 * kBytes);
}

// Refused twice: first with nothing on port 1, then with a device that lacks the endpoint.
// Enumeration is awaited in between, so that the second refusal is about the endpoint and not
// about a device still being set up.
TEST_F(UdeDriverTest, WorkloadIsRefusedWithoutADeviceOrWithoutItsEndpoint) {
    EXPECT_FALSE(control(path_, kWorkload, u32_record({24, 1, 1, 0, 4096, 0}), 0).ok);
    ASSERT_TRUE(plugin(box_ip_, "3240", "1-1").ok);  // the mouse has no bulk endpoint
    ASSERT_EQ(get32(query_until(1, enumerated), 8), 2u);
    ControlResult r = control(path_, kWorkload, u32_record({24, 1, 1, 0, 4096, 0}), 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, ENOTSUP);
}

TEST_F(UdeDriverTest, UnplugReleasesTheDeviceAndItsConnection) {
    ASSERT_TRUE(plugin(box_ip_, "3240", "1-2").ok);
    ASSERT_TRUE(control(path_, kUnplug, u32_record({8, 1}), 0).ok);
    EXPECT_EQ(list().out.size(), 4u);
    // State 0 is what the query gives for a port that holds nothing.
    EXPECT_EQ(get32(query(1), 8), 0u);
    // The box holds a bus id for one connection at a time: a second import only works
    // when the first connection was closed.
    ControlResult again = plugin(box_ip_, "3240", "1-2");
    EXPECT_TRUE(again.ok) << again.error;
    // Port 7 was never assigned, so there is nothing to unplug.
    EXPECT_FALSE(control(path_, kUnplug, u32_record({8, 7}), 0).ok);
}

TEST_F(UdeDriverTest, DevicesStayHeldAcrossHandlesAndTheBoxRefusesASecondImport) {
    ASSERT_TRUE(plugin(box_ip_, "3240", "1-3").ok);
    // Every request above used a handle of its own, now closed; the device stays.
    EXPECT_EQ(list().out.size(), 4 + kRecord);
    ControlResult twice = plugin(box_ip_, "3240", "1-3");
    EXPECT_FALSE(twice.ok);
    // Still one record: the refused attempt neither added a device nor dropped the one already
    // held.
    EXPECT_EQ(list().out.size(), 4 + kRecord);
}

TEST_F(UdeDriverTest, ADeviceWhoseBoxWentAwayIsNoLongerListed) {
    ASSERT_TRUE(plugin(box_ip_, "3240", "1-2").ok);
    std::vector<std::uint8_t> s = query_until(1, enumerated);
    // Enumeration has to be complete before the box is ended, or a failure in it could pass for
    // the loss of the box.
    ASSERT_EQ(get32(s, 8), 2u) << "seen " << get32(s, 12) << " urbs " << get32(s, 44);
    box_.terminate();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    ControlResult l = list();
    // The daemon learns of the lost connection in its own time, so the listing is polled for up to
    // three seconds until only the 4-byte header is left.
    while (l.out.size() != 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        l = list();
    }
    EXPECT_EQ(l.out.size(), 4u);
}

TEST_F(UdeDriverTest, TerminationWithdrawsTheInterfaceAndReleasesTheDevices) {
    ASSERT_TRUE(plugin(box_ip_, "3240", "1-2").ok);
    int status = daemon_.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(interface_path(kUdeClass), "");
    ASSERT_TRUE(
        daemon_.start(driver_dir() + "/ude/usbip_ude_driver", {"--host=emulated"}, kUdeClass));
    path_ = interface_path(kUdeClass);
    // The same box has run on throughout and gives a bus id to one connection at a time, so this
    // succeeds only if the first daemon's connection was closed.
    EXPECT_TRUE(plugin(box_ip_, "3240", "1-2").ok);
}

// One scripted answer to an import. With hold the peer keeps the connection open after the reply:
// an empty reply is then a silent box, and without hold a box that hangs up at once. The name
// becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct ImportFailure {
    const char* name;
    std::vector<std::uint8_t> reply;
    bool hold;
};

class UdeImportFailureTest : public UdeDriverTest,
                             public ::testing::WithParamInterface<ImportFailure> {};

// Each case must fail the plug-in and leave the listing at its bare 4-byte header.
TEST_P(UdeImportFailureTest, PluginFailsAndNothingIsHeld) {
    ScriptedPeer peer(GetParam().reply, GetParam().hold);
    ControlResult r = plugin("127.0.0.1", peer.service(), "1-2");
    EXPECT_FALSE(r.ok);
    // The daemon gives up by itself, before the request's own time limit.
    EXPECT_NE(r.error, ETIMEDOUT);
    EXPECT_EQ(list().out.size(), 4u);
}

// The cut replies end after 5 bytes, inside the 8-byte reply header, and after 100, inside the
// device record that follows it. The two bus id cases report success but name another device;
// 1-2.1 begins with the 1-2 that was asked for, so comparing only a prefix would accept it.
INSTANTIATE_TEST_SUITE_P(
    Replies, UdeImportFailureTest,
    ::testing::Values(ImportFailure{"refused", import_reply(1, "1-2"), false},
                      ImportFailure{"closed_before_reply", {}, false},
                      ImportFailure{"closed_mid_header", import_reply(0, "1-2", 5), false},
                      ImportFailure{"closed_mid_record", import_reply(0, "1-2", 100), false},
                      ImportFailure{"other_busid", import_reply(0, "1-9"), false},
                      ImportFailure{"longer_busid", import_reply(0, "1-2.1"), false},
                      ImportFailure{"silent", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The import runs beside the daemon's loop: a box that stalls it holds up nobody else.
TEST_F(UdeDriverTest, OthersAreServedWhileABoxStallsTheImport) {
    ScriptedPeer stalling({}, true);
    // The lambda uses the peer by reference. That holds because the future is declared after the
    // peer: it is destroyed first, and its destructor waits for the call to end.
    auto stalled = std::async(std::launch::async,
                              [&] { return plugin("127.0.0.1", stalling.service(), "1-2"); });
    // Makes sure the import has reached the box and is stalled there before the others are timed.
    ASSERT_TRUE(stalling.wait_request(2000));
    const auto asked = std::chrono::steady_clock::now();
    ControlResult l = list();
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(l.ok);
    EXPECT_EQ(l.out.size(), 4u);
    ASSERT_TRUE(plugin(box_ip_, "3240", "1-1").ok);
    // A zero wait only looks. The stalled plug-in must still be pending here, which shows that the
    // listing and the other plug-in were both served during the stall and not after it.
    EXPECT_EQ(stalled.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the listing took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    ControlResult r = stalled.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, EHOSTDOWN);  // the box's time ran out, told before the request's own
    // The one record is 1-1; the stalled plug-in left nothing behind.
    EXPECT_EQ(list().out.size(), 4 + kRecord);
}

TEST_F(UdeDriverTest, TerminationDuringAStalledImportEndsTheDaemonAtOnce) {
    ScriptedPeer stalling({}, true);
    auto stalled = std::async(std::launch::async,
                              [&] { return plugin("127.0.0.1", stalling.service(), "1-2"); });
    ASSERT_TRUE(stalling.wait_request(2000));
    const auto asked = std::chrono::steady_clock::now();
    int status = daemon_.terminate();
    // The peer never answers, so ending this soon means the import was broken off and not waited
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(stalled.get().ok);
    // The peer has to see its connection closed as well, not just the requester its failure.
    EXPECT_TRUE(stalling.wait_closed(2000));
}

// Three ways to fail before a device is handed over: a box that answers with status 1, a bus id
// the box does not have, and an address without a listener. The refusing box has an address of its
// own, so it runs beside the fixture's.
TEST_F(UdeDriverTest, RefusedImportAtTheBoxAndAbsentServiceFailThePlugin) {
    BoxSimProcess refusing;
    std::string ip = loopback_box_ip(1);
    ASSERT_TRUE(refusing.start({"--ips", ip, "--no-mgmt", "--usbip-fault", "status:1"}));
    EXPECT_FALSE(plugin(ip, "3240", "1-2").ok);
    EXPECT_FALSE(plugin(box_ip_, "3240", "9-9").ok);             // no such device
    EXPECT_FALSE(plugin(loopback_box_ip(2), "3240", "1-2").ok);  // nobody listens
    EXPECT_EQ(list().out.size(), 4u);
}

// A request with one thing wrong in its code, its input or the room offered for its output.
struct Malformed {
    const char* name;
    std::uint32_t code;
    std::vector<std::uint8_t> in;
    std::size_t out_size;
};

// Works on a copy, so the shared good record stays as it is. The range must lie within the record:
// the longest use, 1028 bytes from 72, ends exactly at 1100.
std::vector<std::uint8_t> with_bytes(std::vector<std::uint8_t> r, std::size_t at, std::size_t count,
                                     std::uint8_t value) {
    std::fill(r.begin() + static_cast<long>(at), r.begin() + static_cast<long>(at + count), value);
    return r;
}

std::vector<std::uint8_t> longer(std::vector<std::uint8_t> r) {
    r.push_back(0);
    return r;
}

class UdeMalformedTest : public UdeDriverTest, public ::testing::WithParamInterface<Malformed> {};

// A device is plugged in first, so the listing afterwards shows two things: the daemon still
// answers, and the refused request neither removed that device nor added another.
TEST_P(UdeMalformedTest, IsRefusedAndTheDaemonGoesOn) {
    ASSERT_TRUE(plugin(box_ip_, "3240", "1-1").ok);
    ControlResult r = control(path_, GetParam().code, GetParam().in, GetParam().out_size);
    EXPECT_FALSE(r.ok);
    ControlResult l = list();
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.out.size(), 4 + kRecord);
}

// The plug-in cases below each depart from this record in one respect.
const std::vector<std::uint8_t> kGood = plugin_record("127.0.0.1", "3240", "1-2");

// Sizes are missed by one byte either way, 1099 and 1101 for 1100, or misstated in the size word.
// The cases without a NUL fill a field to its last byte: 8 to 39, 40 to 71, and 72 to 1099. The
// listing without room offers 3 bytes, less than its 4-byte header, and the unknown code is the
// next step after the listing's.
INSTANTIATE_TEST_SUITE_P(
    Requests, UdeMalformedTest,
    ::testing::Values(Malformed{"plugin_short", kPlugin,
                                std::vector<std::uint8_t>(kGood.begin(), kGood.end() - 1), 8},
                      Malformed{"plugin_long", kPlugin, longer(kGood), 8},
                      Malformed{"plugin_size_word", kPlugin, with_bytes(kGood, 0, 2, 0x10), 8},
                      Malformed{"plugin_no_output", kPlugin, kGood, 0},
                      Malformed{"busid_without_nul", kPlugin, with_bytes(kGood, 8, 32, 'a'), 8},
                      Malformed{"service_without_nul", kPlugin, with_bytes(kGood, 40, 32, '1'), 8},
                      Malformed{"host_without_nul", kPlugin, with_bytes(kGood, 72, 1028, 'h'), 8},
                      Malformed{"empty_busid", kPlugin, with_bytes(kGood, 8, 32, 0), 8},
                      Malformed{"unplug_short", kUnplug, u32_record({8}), 0},
                      Malformed{"unplug_size_word", kUnplug, u32_record({7, 1}), 0},
                      Malformed{"list_long_input", kList, u32_record({1112, 0}), 4436},
                      Malformed{"list_no_room", kList, u32_record({1112}), 3},
                      Malformed{"unknown_code", 0x22E00C, u32_record({1112}), 4436},
                      Malformed{"query_short", kQuery, {1, 0}, 64},
                      Malformed{"workload_kind", kWorkload, u32_record({24, 1, 9, 0, 100, 0}), 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talv_test
