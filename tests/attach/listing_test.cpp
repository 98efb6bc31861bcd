// The exported-device listing against a scripted USB/IP server on loopback, into a
// real list view.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "attach/vhci.h"
#include "names/usb_ids.h"
#include "platform/ui/testing.h"
#include "platform/ui/ui.h"
#include "tests/support/fake_usbip_server.h"
#include "tests/support/list_dialog.h"
#include "tests/support/socket_helpers.h"
#include "usbip/usbip_network.h"

namespace ui = platform::ui;
using listing_test::append_device;
using listing_test::append_u32;
using listing_test::DeviceSpec;
using listing_test::devlist_reply;
using listing_test::Ending;
using listing_test::FakeUsbipServer;
using listing_test::reply_header;

namespace {

using talv_test::ListDialog;

// A loopback address of this process's own, so that parallel tests never share 3240.
std::string own_loopback_address() {
    unsigned pid = static_cast<unsigned>(getpid());
    return "127.88." + std::to_string((pid >> 8) % 250 + 1) + "." + std::to_string(pid % 250 + 2);
}

const char kNames[] =
    "046d  Logitech, Inc.\n"
    "\tc077  M105 Optical Mouse\n"
    "0781  SanDisk Corp.\n"
    "\t5567  Cruzer Blade\n";

// Fixture that pairs one scripted server with one real list view. A test scripts the next reply,
// calls list_once() and then reads the rows back. The name table is shared by the whole suite,
// while server, dialog and stop flag are new for each test.
class Listing : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ui::testing::ensure_app();
        // The size leaves out the string's closing NUL, which would otherwise be read as part of
        // the names file.
        std::FILE* names = fmemopen(const_cast<char*>(kNames), sizeof kNames - 1, "r");
        parse_usb_ids(names);
        std::fclose(names);
    }
    static void TearDownTestSuite() { release_usb_ids(); }

    void SetUp() override {
        ASSERT_TRUE(dialog.Create());
        // The columns must exist before a listing fills their cells; row() reads back these same
        // five.
        const char* headings[] = {"Bus-Id", "速率", "厂商", "产品", "IP"};
        for (int c = 0; c < 5; ++c) dialog.list.InsertColumn(c, headings[c], ui::Align::Left, 80);
        ASSERT_TRUE(server.listening()) << host;
    }
    // The logging switch is a global, so a test that turned it on must not leave it on for the
    // next.
    void TearDown() override { usbip_log_errors = false; }

    int list_once() { return list_exported_devices(stop, host, dialog.list); }

    std::vector<std::string> row(int r) {
        std::vector<std::string> cells;
        for (int c = 0; c < 5; ++c) cells.push_back(dialog.list.GetItemText(r, c));
        return cells;
    }
    std::vector<std::string> busids() {
        std::vector<std::string> ids;
        for (int r = 0; r < dialog.list.GetItemCount(); ++r)
            ids.push_back(dialog.list.GetItemText(r, 0));
        return ids;
    }
    // Three devices listed, to start from a full list.
    void list_three() {
        // Tests call this first so that a later short or failed reply has old rows to remove. It
        // returns void because ASSERT_EQ cannot be used in a function that returns a value.
        server.script(devlist_reply(three));
        ASSERT_EQ(list_once(), 0);
        ASSERT_EQ(dialog.list.GetItemCount(), 3);
    }

    // Members are built in the order of declaration, so host has to stay above the server that is
    // constructed from it.
    const std::string host = own_loopback_address();
    FakeUsbipServer server{host};
    ListDialog dialog;
    std::atomic<std::int32_t> stop{0};
    // The third device is the odd one: its speed code 5 has no name, its product 0a2b is not in
    // kNames, and it has two interfaces to read past.
    const std::vector<DeviceSpec> three = {
        {"1-1", 2, 0x046d, 0xc077, 1},
        {"1-2", 3, 0x0781, 0x5567, 1},
        {"1-3", 5, 0x046d, 0x0a2b, 2},
    };
};

TEST_F(Listing, ThreeDevicesBecomeThreeRows) {
    list_three();
    using Row = std::vector<std::string>;
    EXPECT_EQ(row(0), (Row{"1-1", "全速", "Logitech, Inc.", "M105 Optical Mouse", host}));
    EXPECT_EQ(row(1), (Row{"1-2", "高速", "SanDisk Corp.", "Cruzer Blade", host}));
    // Vendor and product are looked up separately: 046d is found and gives its name, while 0a2b is
    // not and falls back to upper-case hex digits.
    EXPECT_EQ(row(2), (Row{"1-3", "Error Speed", "Logitech, Inc.", "0A2B", host}));
    for (int r = 0; r < 3; ++r) EXPECT_EQ(dialog.list.GetItemData(r), 0);
    const std::vector<unsigned char> devlist_request = {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0};
    EXPECT_EQ(server.last_request(), devlist_request);
}

TEST_F(Listing, UnknownIdsShowAsFourHexDigits) {
    // The leading zeros matter here: 0x0001 has to show as 0001 and 0x0abc as 0ABC.
    server.script(devlist_reply({{"2-7", 0, 0xf0f0, 0x0001, 1}, {"2-8", 1, 0x0abc, 0xBEEF, 1}}));
    ASSERT_EQ(list_once(), 0);
    using Row = std::vector<std::string>;
    EXPECT_EQ(row(0), (Row{"2-7", "未知", "F0F0", "0001", host}));
    EXPECT_EQ(row(1), (Row{"2-8", "低速", "0ABC", "BEEF", host}));
}

TEST_F(Listing, ThreeThenTwoRemovesTheThirdRowAndRewritesNothing) {
    list_three();
    // The counter is read after the first listing, so any difference later comes from the second
    // listing alone.
    const long writes = dialog.list.cell_writes();
    server.script(devlist_reply({three[0], three[1]}));
    ASSERT_EQ(list_once(), 0);
    EXPECT_EQ(busids(), (std::vector<std::string>{"1-1", "1-2"}));
    EXPECT_EQ(dialog.list.cell_writes(), writes);
}

TEST_F(Listing, AChangedDeviceIsRewrittenOnlyInTheCellsThatDiffer) {
    list_three();
    const long writes = dialog.list.cell_writes();
    std::vector<DeviceSpec> changed = three;
    // Speed 3 becomes 2, which changes one cell, column 1 of row 1; the other fourteen cells must
    // stay untouched, hence exactly one more write.
    changed[1].speed = 2;
    server.script(devlist_reply(changed));
    ASSERT_EQ(list_once(), 0);
    EXPECT_EQ(dialog.list.GetItemText(1, 1), "全速");
    EXPECT_EQ(dialog.list.cell_writes(), writes + 1);
}

TEST_F(Listing, CloseAfterTheSecondOfThreeKeepsRowsZeroAndOne) {
    list_three();
    const long writes = dialog.list.cell_writes();
    std::vector<unsigned char> reply = reply_header();
    // Three devices are announced but only two follow. The early close counts as the end of the
    // list, not as a failure: the result is 0 and the row of the device that never came is
    // removed.
    append_u32(reply, 3);
    append_device(reply, three[0]);
    append_device(reply, three[1]);
    server.script(reply, Ending::Close);
    ASSERT_EQ(list_once(), 0);
    EXPECT_EQ(busids(), (std::vector<std::string>{"1-1", "1-2"}));
    EXPECT_EQ(dialog.list.cell_writes(), writes);
}

TEST_F(Listing, MissingInterfaceRecordRemovesThatDevicesRow) {
    usbip_log_errors = true;
    std::vector<DeviceSpec> devices = three;
    // The second device announces two interfaces and sends one, so the close comes in the middle
    // of that device. A device counts only once all its interface records have arrived, which
    // leaves 1-1 alone.
    devices[1].interfaces = 2;
    devices[1].interfaces_sent = 1;
    std::vector<unsigned char> reply = reply_header();
    append_u32(reply, 3);
    append_device(reply, devices[0]);
    append_device(reply, devices[1]);
    server.script(reply, Ending::Close);
    usbip_test::StderrCapture capture;
    EXPECT_EQ(list_once(), 0);
    std::string log = capture.text();
    EXPECT_EQ(busids(), (std::vector<std::string>{"1-1"}));
    EXPECT_NE(log.find("vhci.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find("(query_exported_devices) recv usb_interface[1]\n"), std::string::npos)
        << log;
}

TEST_F(Listing, ARefusedOrMissingReplyHeaderIsLoggedAsItsReception) {
    usbip_log_errors = true;
    struct Case {
        std::vector<unsigned char> reply;
        const char* line;
    };
    // The log prints versions in decimal, the received one first: 0x0110 is 272 and the expected
    // 0x0111 is 273. The second case sends two bytes of an eight-byte header.
    for (const Case& c : {Case{reply_header(0x0110, 5, 0), "version mismatch, 272 273\n"},
                          Case{{0x01, 0x11}, "recv op_common, -1\n"}}) {
        SCOPED_TRACE(c.line);
        server.script(c.reply, Ending::Close);
        // The capture has to be in place before the listing runs, or the log lines would go to the
        // real stderr.
        usbip_test::StderrCapture capture;
        list_once();
        const std::string log = capture.text();
        EXPECT_NE(log.find(std::string("(usbip_recv_op_common) ") + c.line), std::string::npos)
            << log;
    }
}

TEST_F(Listing, CutDeviceRecordIsLoggedAndItsRowRemoved) {
    usbip_log_errors = true;
    list_three();
    std::vector<unsigned char> reply = reply_header();
    append_u32(reply, 3);
    append_device(reply, three[0]);
    std::vector<unsigned char> second;
    append_device(second, three[1]);
    // Only the first 100 bytes of the second record are sent. The index in the log line counts
    // from zero, so usb_device[1] is this second device.
    reply.insert(reply.end(), second.begin(), second.begin() + 100);
    server.script(reply, Ending::Close);
    usbip_test::StderrCapture capture;
    EXPECT_EQ(list_once(), 0);
    EXPECT_NE(capture.text().find("(query_exported_devices) recv usb_device[1]\n"),
              std::string::npos);
    EXPECT_EQ(busids(), (std::vector<std::string>{"1-1"}));
}

// Replies that leave the list empty, from a full list.
struct EmptyingCase {
    const char* name;
    std::vector<unsigned char> reply;
};

// A valid header and a device count with no records behind it; callers append records themselves
// when they want some.
std::vector<unsigned char> with_count(std::uint32_t count) {
    std::vector<unsigned char> reply = reply_header();
    append_u32(reply, count);
    return reply;
}

// Each case starts from three rows, so an empty list shows that old rows were removed and not
// merely that none were added.
class EmptyingReplies : public Listing, public ::testing::WithParamInterface<EmptyingCase> {};

TEST_P(EmptyingReplies, EmptyTheList) {
    list_three();
    server.script(GetParam().reply, Ending::Close);
    list_once();
    EXPECT_EQ(dialog.list.GetItemCount(), 0);
}

// Read as a signed 32-bit number, 0x80000000 is -2147483648 and 0xFFFFFFFF is -1, while 0x7FFFFFFF
// is the largest positive count. The cutCount reply has the whole eight-byte header but two of the
// four count bytes. GoogleTest builds test names from the name field, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, EmptyingReplies,
    ::testing::Values(EmptyingCase{"count0", with_count(0)},
                      EmptyingCase{"count2pow31", with_count(0x80000000u)},
                      EmptyingCase{"countMinus1", with_count(0xFFFFFFFFu)},
                      EmptyingCase{"countHugeThenClose", with_count(0x7FFFFFFFu)},
                      EmptyingCase{"badVersion", reply_header(0x0110, 5, 0)},
                      EmptyingCase{"wrongCode", reply_header(0x0111, 3, 0)},
                      EmptyingCase{"status1", reply_header(0x0111, 5, 1)},
                      EmptyingCase{"cutHeader", {0x01, 0x11, 0x00}},
                      EmptyingCase{"cutCount", {0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0, 0, 0}},
                      EmptyingCase{"nothing", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Listing, NegativeCountIsReturnedAsItsResult) {
    server.script(with_count(0x80000000u));
    EXPECT_LT(list_once(), 0);
    EXPECT_EQ(dialog.list.GetItemCount(), 0);
}

TEST_F(Listing, HugeCountKeepsTheDevicesThatCame) {
    // The announced count is no more than an upper limit: two of 2147483647 devices arrive, and
    // both are kept.
    std::vector<unsigned char> reply = with_count(0x7FFFFFFFu);
    append_device(reply, three[0]);
    append_device(reply, three[1]);
    server.script(reply, Ending::Close);
    EXPECT_EQ(list_once(), 0);
    EXPECT_EQ(busids(), (std::vector<std::string>{"1-1", "1-2"}));
}

TEST_F(Listing, TwoHundredFiftyFiveInterfacesAreReadAndSkipped) {
    // The ordinary device comes second on purpose. If even one of the 255 interface records before
    // it were left unread, its record would be read from the wrong place and 1-1 would not appear.
    std::vector<DeviceSpec> devices = {{"3-1", 3, 0x0781, 0x5567, 255}, three[0]};
    server.script(devlist_reply(devices));
    EXPECT_EQ(list_once(), 0);
    EXPECT_EQ(busids(), (std::vector<std::string>{"3-1", "1-1"}));
}

TEST_F(Listing, FullLengthBusIdWithoutTerminatorShowsItsThirtyTwoCharacters) {
    // The id fills its whole field, so no NUL marks the end; reading on until one is found would
    // pull in bytes of the fields that follow.
    const std::string id(32, '9');
    server.script(devlist_reply({{id, 2, 0x046d, 0xc077, 1}}));
    EXPECT_EQ(list_once(), 0);
    EXPECT_EQ(dialog.list.GetItemText(0, 0), id);
}

TEST_F(Listing, ABoxFallingSilentAfterItsCountIsGivenUpAfterTheReceiveWait) {
    // The one wait that runs to its end (3000 ms): the records stop coming.
    std::vector<unsigned char> reply = with_count(3);
    append_device(reply, three[0]);
    // The connection stays open without data, so only the receive wait can end the listing. The
    // device that came before the silence is kept.
    server.script(reply, Ending::Hold);
    EXPECT_EQ(list_once(), 0);
    EXPECT_EQ(busids(), (std::vector<std::string>{"1-1"}));
}

TEST_F(Listing, AListingEndsAfter256DevicesWhateverTheBoxAnnounces) {
    // The limit has to hold both for an absurd count and for one that matches the 300 records
    // really sent. Ids run from 9-0 to 9-299, so the last row kept, index 255, is 9-255.
    for (std::uint32_t announced : {0x7FFFFFFFu, 300u}) {
        SCOPED_TRACE(announced);
        std::vector<unsigned char> reply = with_count(announced);
        for (int i = 0; i < 300; ++i) {
            append_device(reply, {"9-" + std::to_string(i), 2, 0x046d, 0xc077, 1});
        }
        server.script(reply, Ending::Hold);
        EXPECT_EQ(list_once(), 0);
        ASSERT_EQ(dialog.list.GetItemCount(), 256);
        EXPECT_EQ(dialog.list.GetItemText(255, 0), "9-255");
    }
}

TEST_F(Listing, ABoxThatKeepsSendingIsCutOffAfterThreeSecondsInAll) {
    list_three();
    std::vector<unsigned char> record;
    append_device(record, {"7-7", 2, 0x046d, 0xc077, 1});
    std::vector<unsigned char> reply = with_count(0x7FFFFFFFu);
    append_device(reply, three[0]);
    server.script(reply, Ending::Trickle);
    // Records keep arriving, so a wait that starts anew with each receive would never run out;
    // only a limit on the whole listing can end this one.
    server.trickle(record, 25);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(list_once(), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    // The bound, not the box, ended it: well before the box gives up after 10 s.
    EXPECT_LT(took, std::chrono::milliseconds(USBIP_DEVLIST_MAX_MS + 1500));
    const int rows = dialog.list.GetItemCount();
    // More than 10 rows shows that the trickled records were taken in, and fewer than 256 that
    // time ended the listing, not the device limit. The repeated 7-7 gets a row each time, as
    // equal ids are not merged.
    EXPECT_GT(rows, 10);
    EXPECT_LT(rows, 256);
    EXPECT_EQ(dialog.list.GetItemText(0, 0), "1-1");
    EXPECT_EQ(dialog.list.GetItemText(rows - 1, 0), "7-7");
}

TEST_F(Listing, BusIdsShowInTheCodePageAndKeepTheBoxsBytes) {
    // GBK bytes of a Chinese word, and bytes GBK does not define.
    const std::string chinese = "\xb2\xe2\xca\xd4-1";
    const std::string broken = "\xff\xfe\x80-2";
    server.script(devlist_reply({{chinese, 2, 0x046d, 0xc077, 1}, {broken, 2, 0x046d, 0xc077, 1}}));
    // This vector hides the fixture's busids(), which returns the displayed text. Here the raw
    // bytes are wanted, since the replacement characters shown for 0xff and 0xfe cannot be turned
    // back into them.
    std::vector<std::string> busids;
    ASSERT_EQ(list_exported_devices(stop, host, dialog.list, &busids), 0);
    EXPECT_EQ(dialog.list.GetItemText(0, 0), "测试-1");
    EXPECT_EQ(dialog.list.GetItemText(1, 0), "\xEF\xBF\xBD\xEF\xBF\xBD€-2");  // 0x80 is € in 936
    EXPECT_EQ(busids, (std::vector<std::string>{chinese, broken}));
    const long writes = dialog.list.cell_writes();
    busids.clear();
    ASSERT_EQ(list_exported_devices(stop, host, dialog.list, &busids), 0);
    EXPECT_EQ(dialog.list.cell_writes(), writes) << "a steady list writes no cells";
    EXPECT_EQ(busids, (std::vector<std::string>{chinese, broken}));

    // The vector still holds two ids at this point, so the listing itself has to empty it.
    server.script(with_count(0));
    list_exported_devices(stop, host, dialog.list, &busids);
    EXPECT_TRUE(busids.empty());
}

TEST_F(Listing, StopFlagEndsAWaitOnASilentBox) {
    list_three();
    server.script({}, Ending::Hold);
    std::thread stopper([&] {
        // The delay lets the listing get as far as waiting for the reply before the flag changes
        // under it. No header has come by then, so the old rows are removed, unlike a silence
        // after the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = 1;
    });
    list_once();
    stopper.join();
    EXPECT_EQ(dialog.list.GetItemCount(), 0);
}

TEST_F(Listing, StopFlagAlreadySetConnectsNowhereAndEmptiesTheList) {
    list_three();
    const int before = server.connections();
    stop = 1;
    EXPECT_EQ(list_once(), -1);
    EXPECT_EQ(dialog.list.GetItemCount(), 0);
    // An unchanged connection count shows that the flag is looked at before connecting.
    EXPECT_EQ(server.connections(), before);
}

TEST_F(Listing, NothingListeningEmptiesTheListAtOnce) {
    list_three();
    // The same address's neighbour has no server on 3240.
    std::string other = host.substr(0, host.rfind('.') + 1) + "1";
    EXPECT_EQ(list_exported_devices(stop, other, dialog.list), -1);
    EXPECT_EQ(dialog.list.GetItemCount(), 0);
}

TEST_F(Listing, SetCellTextWritesOnlyChangedText) {
    dialog.list.InsertItem(0, "1-1");
    // Read after InsertItem, so that whatever the insertion counts stays out of the comparison.
    const long writes = dialog.list.cell_writes();
    set_cell_text(dialog.list, 0, 0, "1-1");
    EXPECT_EQ(dialog.list.cell_writes(), writes);
    set_cell_text(dialog.list, 0, 0, "1-2");
    EXPECT_EQ(dialog.list.cell_writes(), writes + 1);
    EXPECT_EQ(dialog.list.GetItemText(0, 0), "1-2");
}

TEST(SpeedText, NamesTheFourCodesAndRefusesTheRest) {
    EXPECT_STREQ(speed_text(0), "未知");
    EXPECT_STREQ(speed_text(1), "低速");
    EXPECT_STREQ(speed_text(2), "全速");
    EXPECT_STREQ(speed_text(3), "高速");
    // The two largest codes would be negative as signed numbers and could slip under a check of
    // the upper limit alone.
    for (std::uint32_t code : {4u, 5u, 0x80000000u, 0xFFFFFFFFu})
        EXPECT_STREQ(speed_text(code), "Error Speed");
}

}  // namespace
