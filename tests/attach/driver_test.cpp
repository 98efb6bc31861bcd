// The program's side of both drivers against drivers played by the test over the real
// device I/O layer: the exact codes and records sent, the answers accepted and refused,
// the attached-ports list, the older driver's slot booking, and the installer start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "attach/vhci.h"
#include "platform/byte_order.h"
#include "platform/shell.h"
#include "platform/ui/testing.h"
#include "platform/ui/ui.h"
#include "tests/support/list_dialog.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/scripted_driver.h"
#include "usbip/usbip_windows.h"

namespace ui = platform::ui;
using talv_test::answer_bytes;
using talv_test::answer_with;
using talv_test::DriverRequest;
using talv_test::refuse;
using talv_test::ScriptedDriver;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr const char* kUdeHardwareId = UDE_HARDWARE_ID;

// The driver is present for as long as the returned object lives, so a case makes it vanish with
// reset(). The name tells two drivers of the same class apart when both are registered at once.
// EXPECT_TRUE is used because a function that returns a value cannot use the ASSERT macros.
std::unique_ptr<ScriptedDriver> ude_driver(talv_test::DriverAnswer answer,
                                           const std::string& name = "ude") {
    auto driver = std::make_unique<ScriptedDriver>(
        UDE_CLASS_GUID, kUdeHardwareId, name,
        std::vector<std::uint32_t>{IOCTL_UDE_PLUGIN, IOCTL_UDE_UNPLUG, IOCTL_UDE_LIST_IMPORTED},
        std::move(answer));
    EXPECT_TRUE(driver->published());
    return driver;
}

// The hardware id can be changed because the older driver is looked up by it: cases pass a foreign
// id, or the same id in capitals, to test that match.
std::unique_ptr<ScriptedDriver> vbus_driver(talv_test::DriverAnswer answer,
                                            const std::string& hardware_id = "root\\usbipenum",
                                            const std::string& name = "vbus") {
    auto driver = std::make_unique<ScriptedDriver>(
        USBVBUS_CLASS_GUID, hardware_id, name,
        std::vector<std::uint32_t>{IOCTL_USBVBUS_PLUGIN_HARDWARE, IOCTL_USBVBUS_UNPLUG_HARDWARE,
                                   IOCTL_USBVBUS_GET_PORTS_STATUS},
        std::move(answer));
    EXPECT_TRUE(driver->published());
    return driver;
}

// Reads a fixed-size text field up to its first zero byte or its full size, whichever comes first.
// The caller must have checked that the record reaches offset + size, since nothing here checks
// the index.
std::string text_at(const Bytes& bytes, std::size_t offset, std::size_t size) {
    std::string out;
    for (std::size_t i = offset; i < offset + size && bytes[i] != 0; ++i) out += char(bytes[i]);
    return out;
}

using talv_test::ude_listing_reply;

class DriverTest : public ::testing::Test {
  protected:
    // SlotTest inherits this function, so it runs once before the DriverTest cases and again
    // before the SlotTest cases. Both calls in it must therefore bear being repeated.
    static void SetUpTestSuite() {
        talv_test::use_private_registry();
        ui::testing::ensure_app();
    }
    // A failed ASSERT here keeps the test body from running, so the cases may use the list without
    // checking it. The five columns match the five cells that row() reads.
    void SetUp() override {
        dialog = std::make_unique<talv_test::ListDialog>();
        ASSERT_TRUE(dialog->Create());
        for (int c = 0; c < 5; ++c) dialog->list.InsertColumn(c, "c", ui::Align::Left, 60);
    }
    void TearDown() override { dialog.reset(); }

    // Cells come in column order: bus id, speed text, vendor id, product id, host.
    std::vector<std::string> row(int r) {
        std::vector<std::string> cells;
        for (int c = 0; c < 5; ++c) cells.push_back(dialog->list.GetItemText(r, c));
        return cells;
    }

    // Each case starts with the newer driver and leaves the choice as it found it.
    talv_test::ScopedDriverChoice driver_choice{1};
    // Built anew for each case, so a row count starts at zero and rows seen after a refused
    // refresh come from the same case.
    std::unique_ptr<talv_test::ListDialog> dialog;
};

// ---- the newer driver ---------------------------------------------------------------

TEST_F(DriverTest, PlugInSendsTheRecordWithTextsCutToTheirFields) {
    // Fixes the record's layout byte by byte: size at 0, port at 4, bus id at 8, service at 40,
    // host at 72, which makes 8 + 32 + 32 + 1028 = 1100 bytes.
    auto driver = ude_driver(answer_bytes(8));
    const std::string long_busid(40, 'b');
    const std::string long_host(1100, 'h');
    struct Case {
        std::string host, busid;
        std::string want_host, want_busid;
    };
    for (const Case& c :
         {Case{"10.77.0.2", "1-1.2", "10.77.0.2", "1-1.2"},
          Case{long_host, long_busid, std::string(1025, 'h'), std::string(31, 'b')}}) {
        // Both inputs go to the same driver, so the old requests are dropped to let the count
        // below mean one request per plug-in.
        driver->clear_requests();
        ASSERT_EQ(ude_plugin(c.host, "3240", c.busid), 0);
        auto requests = driver->requests();
        ASSERT_EQ(requests.size(), 1u);
        const DriverRequest& r = requests[0];
        EXPECT_EQ(r.code, IOCTL_UDE_PLUGIN);
        ASSERT_EQ(r.in.size(), 1100u);
        EXPECT_EQ(r.out_size, 8u);
        EXPECT_EQ(platform::load_le32(r.in.data()), 1100u);
        EXPECT_EQ(platform::load_le32(r.in.data() + 4), 0u);
        EXPECT_EQ(text_at(r.in, 8, 32), c.want_busid);
        // The 32-byte field keeps 31 characters of the 40 given, which leaves its last byte as the
        // terminator.
        EXPECT_EQ(r.in[8 + 31], 0);
        EXPECT_EQ(text_at(r.in, 40, 32), "3240");
        EXPECT_EQ(text_at(r.in, 72, 1028), c.want_host);
        // The host may fill 1025 bytes, 72 to 1096, so its terminator falls on 1097. The two bytes
        // after it are checked as well, because the driver receives the whole record, tail
        // included.
        EXPECT_EQ(r.in[1097], 0);
        EXPECT_EQ(r.in[1098], 0);
        EXPECT_EQ(r.in[1099], 0);
    }
}

// The answer's length decides, not just whether the request went through: an accepted request that
// returns 0 or 4 bytes is still a failed plug-in.
TEST_F(DriverTest, PlugInSucceedsOnlyWithAnEightByteAnswer) {
    auto driver = ude_driver(answer_bytes(8));
    struct Case {
        talv_test::DriverAnswer answer;
        int result;
        const char* what;
    };
    for (const Case& c :
         {Case{answer_bytes(8), 0, "8 bytes"}, Case{answer_bytes(0), -1, "0 bytes"},
          Case{answer_bytes(4), -1, "4 bytes"}, Case{refuse(ENODEV), -1, "refused"}}) {
        driver->set_answer(c.answer);
        EXPECT_EQ(ude_plugin("10.0.0.1", "3240", "1-1"), c.result) << c.what;
        // With the newer driver chosen, attach_port must give the same result as the direct call,
        // so each answer is tried through both.
        EXPECT_EQ(attach_port("10.0.0.1", "3240", "1-1"), c.result) << c.what;
    }
    driver.reset();
    EXPECT_EQ(ude_plugin("10.0.0.1", "3240", "1-1"), -1) << "driver gone";
}

TEST_F(DriverTest, PlugInKeepsThePortTheDriverWroteBackAndItsRefusal) {
    // Plays a driver that hands out port 7: the number sits little-endian in bytes 4 to 7 of the
    // 8-byte answer, the same place where the request carries a zero.
    auto port_seven = [](const talv_test::DriverRequest&, std::span<std::uint8_t> out,
                         std::size_t& returned) {
        std::fill(out.begin(), out.end(), 0);
        out[4] = 7;
        returned = 8;
        return 0;
    };
    auto driver = ude_driver(port_seven);
    struct Case {
        talv_test::DriverAnswer answer;
        int result;
        std::int32_t port;
        int error;
        const char* what;
    };
    for (const Case& c :
         {Case{port_seven, 0, 7, 0, "port 7"}, Case{answer_bytes(4), -1, -1, 0, "short answer"},
          Case{refuse(ENOSPC), -1, -1, ENOSPC, "no free port"},
          Case{refuse(EBUSY), -1, -1, EBUSY, "kernel refused"}}) {
        driver->set_answer(c.answer);
        // Starts at a value that no case expects, so a -1 after a failure shows that the call
        // itself wrote it.
        std::int32_t port = 99;
        platform::Error why;
        EXPECT_EQ(ude_plugin_device("10.0.0.1", "3240", "1-1", port, why), c.result) << c.what;
        EXPECT_EQ(port, c.port) << c.what;
        // A short answer leaves the code at 0 because the device request did not fail, yet
        // failed() must still be true. Callers therefore cannot take a zero code as success.
        EXPECT_EQ(why.code, c.error) << c.what;
        EXPECT_EQ(why.failed(), c.result != 0) << c.what;
        if (why.failed()) {
            EXPECT_EQ(why.step, platform::ErrorStep::DriverPlugin) << c.what;
            EXPECT_EQ(why.host, "10.0.0.1") << c.what;
            EXPECT_EQ(why.busid, "1-1") << c.what;
        }
    }
}

TEST_F(DriverTest, UnplugSendsSizeAndPortAndReportsRefusal) {
    auto driver = ude_driver(answer_bytes(0));
    // With the newer driver the argument is the port number itself. With the older one,
    // detach_port takes a slot index instead, as the slot cases show.
    EXPECT_EQ(detach_port(3), 0);
    auto requests = driver->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, IOCTL_UDE_UNPLUG);
    // Two little-endian 32-bit values: the record's own size, 8, and then port 3.
    EXPECT_EQ(requests[0].in, (Bytes{8, 0, 0, 0, 3, 0, 0, 0}));
    EXPECT_EQ(requests[0].out_size, 0u);
    driver->set_answer(refuse(ENODEV));
    EXPECT_NE(ude_unplug(3), 0);
    driver.reset();
    EXPECT_NE(ude_unplug(3), 0);
}

// With two interfaces of the class present, the lookup and the plug-in must settle on the same
// one. The empty request list of the second shows that the plug-in is not sent to both.
TEST_F(DriverTest, TheFirstPresentInterfaceOfTheClassIsUsed) {
    auto first = ude_driver(answer_bytes(8), "ude-first");
    auto second = ude_driver(answer_bytes(8), "ude-second");
    std::string path;
    ASSERT_EQ(ude_dev_interface_path(path), 0);
    EXPECT_EQ(path, first->path());
    ASSERT_EQ(ude_plugin("10.0.0.1", "3240", "1-1"), 0);
    EXPECT_EQ(first->requests().size(), 1u);
    EXPECT_EQ(second->requests().size(), 0u);
}

TEST_F(DriverTest, DriverPathFollowsTheDriverType) {
    // Begins with old text to show that a failed lookup empties the path, so a caller cannot go on
    // with a path from an earlier call.
    std::string path = "stale";
    EXPECT_EQ(driver_dev_path(path), -1);
    EXPECT_EQ(path, "");
    auto ude = ude_driver(answer_bytes(0));
    EXPECT_EQ(driver_dev_path(path), 0);
    EXPECT_EQ(path, ude->path());
    // The newer driver is still registered here, so the failure shows that the lookup keeps to the
    // chosen type and does not fall back to the other one.
    use_ude_driver = 0;
    EXPECT_EQ(driver_dev_path(path), -1);
    auto vbus = vbus_driver(answer_bytes(0));
    EXPECT_EQ(driver_dev_path(path), 0);
    EXPECT_EQ(path, vbus->path());
}

// Each reply row is given as port, bus id, host, speed, vendor id and product id. Two of the four
// lack something a row needs, which also checks that skipping them does not shift the data of the
// rows that stay.
TEST_F(DriverTest, ListingRequestAndTheRowsItGives) {
    auto driver = ude_driver(answer_with(ude_listing_reply({
        {5, "1-1", "10.77.0.2", 2, 0x1234, 0x0a2b},
        {6, "1-2", "10.77.0.3", 0},  // speed unknown: not listed
        {7, "", "10.77.0.3", 3},     // no bus id: not listed
        {9, "2-1", "box.local", 3, 0xabcd, 0x0001},
    })));
    refresh_attached_ports(dialog->list);
    auto requests = driver->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, IOCTL_UDE_LIST_IMPORTED);
    // The input is nothing but a 4-byte little-endian size: 0x58 + 0x04 * 256 = 88 + 1024.
    EXPECT_EQ(requests[0].in, (Bytes{0x58, 0x04, 0, 0}));  // 1112
    EXPECT_EQ(requests[0].out_size, UDE_LIST_BUFFER_SIZE);

    ASSERT_EQ(dialog->list.GetItemCount(), 2);
    EXPECT_EQ(row(0), (std::vector<std::string>{"1-1", "全速", "1234", "0A2B", "10.77.0.2"}));
    EXPECT_EQ(row(1), (std::vector<std::string>{"2-1", "高速", "ABCD", "0001", "box.local"}));
    // The item data holds the driver's port number, not the row index: row 1 carries 9. That is
    // the number detach_port needs for this driver.
    EXPECT_EQ(dialog->list.GetItemData(0), 5);
    EXPECT_EQ(dialog->list.GetItemData(1), 9);
}

// A reply that cannot be trusted to be a listing must not look like an empty one. Three good rows
// are put in first, so that a wrongly cleared list would show.
TEST_F(DriverTest, ListingRepliesOfTheWrongLengthChangeNothing) {
    auto driver = ude_driver(answer_with(
        ude_listing_reply({{1, "1-1", "h", 2}, {2, "1-2", "h", 2}, {3, "1-3", "h", 2}})));
    refresh_attached_ports(dialog->list);
    ASSERT_EQ(dialog->list.GetItemCount(), 3);

    // The last length is one byte short of the header plus one record, the nearest miss at the
    // upper end; 0 and 3 are too short even for the four-byte reply that means an empty list.
    for (std::size_t bad : {std::size_t{1000}, std::size_t{0}, std::size_t{3},
                            UDE_LIST_HEADER_SIZE + UDE_IMPORTED_RECORD_SIZE - 1}) {
        driver->set_answer(answer_bytes(bad));
        std::uint8_t reply[UDE_LIST_BUFFER_SIZE];
        std::size_t length = 99;
        EXPECT_EQ(ude_list_imported(reply, length), -1) << bad;
        refresh_attached_ports(dialog->list);
        EXPECT_EQ(dialog->list.GetItemCount(), 3) << bad;
    }
    // A refused request is treated like a malformed reply: the rows from the last good answer
    // stay.
    driver->set_answer(refuse(EIO));
    refresh_attached_ports(dialog->list);
    EXPECT_EQ(dialog->list.GetItemCount(), 3);
    driver.reset();  // absent: rows stay
    refresh_attached_ports(dialog->list);
    EXPECT_EQ(dialog->list.GetItemCount(), 3);
}

// One refresh must remove all rows that are gone, whatever their number, and the rows left must
// carry their own data.
TEST_F(DriverTest, ListingShrinksInOneTickAndAFourByteReplyEmptiesIt) {
    auto driver = ude_driver(answer_with(
        ude_listing_reply({{1, "1-1", "h", 2}, {2, "1-2", "h", 2}, {3, "1-3", "h", 2}})));
    refresh_attached_ports(dialog->list);
    ASSERT_EQ(dialog->list.GetItemCount(), 3);
    driver->set_answer(answer_with(ude_listing_reply({{2, "1-2", "h", 2}})));
    refresh_attached_ports(dialog->list);
    ASSERT_EQ(dialog->list.GetItemCount(), 1);
    EXPECT_EQ(dialog->list.GetItemText(0, 0), "1-2");
    // Port 2 was in the second row before. Finding 2 in row 0 shows that text and item data moved
    // together; a stale 1 would make a detach hit the wrong port.
    EXPECT_EQ(dialog->list.GetItemData(0), 2);
    // Four bytes are a valid listing without records, unlike the 0 and 3 bytes refused above, so
    // here the list is emptied.
    driver->set_answer(answer_bytes(4));
    refresh_attached_ports(dialog->list);
    EXPECT_EQ(dialog->list.GetItemCount(), 0);
}

// Every byte is 0x41 and no field has a terminator, so each text must end at its field's size: 32
// characters for the bus id and 1025 for the host. The unknown speed gives an error text, but the
// row is still listed, unlike one whose speed is 0.
TEST_F(DriverTest, ARecordWithoutTerminatorsIsReadWithinItsFields) {
    Bytes reply(UDE_LIST_HEADER_SIZE + UDE_IMPORTED_RECORD_SIZE, 'A');
    auto driver = ude_driver(answer_with(reply));
    refresh_attached_ports(dialog->list);
    ASSERT_EQ(dialog->list.GetItemCount(), 1);
    EXPECT_EQ(row(0), (std::vector<std::string>{std::string(32, 'A'), "Error Speed", "4141", "4141",
                                                std::string(1025, 'A')}));
    EXPECT_EQ(dialog->list.GetItemData(0), 0x41414141);
}

TEST_F(DriverTest, AHungDriverFailsTheRequestWithinTheDeviceTimeLimit) {
    auto driver = ude_driver(answer_bytes(8));
    driver->hang();
    auto start = std::chrono::steady_clock::now();
    EXPECT_LT(attach_port("10.0.0.1", "3240", "1-1"), 0);
    // Taken before release(), so the time measured is that of a call which came back while the
    // driver was still hanging.
    auto elapsed = std::chrono::steady_clock::now() - start;
    driver->release();
    // Generous bound: the point is that the call returns instead of waiting forever.
    EXPECT_LT(elapsed, std::chrono::seconds(8));
}

// ---- the older driver ---------------------------------------------------------------

Bytes status_with_used(std::initializer_list<int> used, std::size_t size = 128) {
    Bytes status(size, 0);
    // One byte per port, with the port number as the index and nonzero meaning used. Each port
    // must be below size, as the index is not checked.
    for (int port : used) status[static_cast<std::size_t>(port)] = 1;
    return status;
}

// Covers both ends of the search: the first free port is taken, and port 0 is not offered even
// when it is the only free one.
TEST_F(DriverTest, FreePortIsTheLowestFreeFromOne) {
    auto driver = vbus_driver(answer_bytes(0));
    // Only port 0 is free in this table. A search that began at 0 would return 0, where -1 is
    // wanted.
    Bytes all_used(128, 1);
    all_used[0] = 0;
    struct Case {
        Bytes status;
        int port;
        const char* what;
    };
    // In the 127-byte status port 2 is free, yet the result must be -1: a reply of the wrong
    // length is not searched at all.
    for (const Case& c :
         {Case{status_with_used({1, 2, 3}), 4, "1-3 used"},
          Case{status_with_used({}), 1, "all free"}, Case{all_used, -1, "all used, port 0 free"},
          Case{status_with_used({1}, 127), -1, "short status"}}) {
        driver->set_answer(answer_with(c.status));
        driver->clear_requests();
        devio::Device handle = open_vbus_driver();
        ASSERT_TRUE(handle.valid());
        EXPECT_EQ(vbus_get_free_port(handle), c.port) << c.what;
        auto requests = driver->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].code, IOCTL_USBVBUS_GET_PORTS_STATUS);
        EXPECT_TRUE(requests[0].in.empty());
        EXPECT_EQ(requests[0].out_size, 128u);
    }
    driver->set_answer(refuse(EIO));
    devio::Device handle = open_vbus_driver();
    EXPECT_EQ(vbus_get_free_port(handle), -1);
}

// The device id joins both numbers as busnum * 65536 + devnum, here 0x00010003, sent as 03 00 01
// 00. The ids follow little-endian, so 0x046d becomes 6d 04. Speed 0x0102 is cut to 0x02, and the
// port, 4, is the last byte.
TEST_F(DriverTest, PlugInAndUnplugRecordsOfTheOlderDriver) {
    auto driver = vbus_driver(answer_bytes(0));
    devio::Device handle = open_vbus_driver();
    ASSERT_TRUE(handle.valid());
    usbip_usb_device device{};
    device.busnum = 1;
    device.devnum = 3;
    device.speed = 0x0102;  // only the low byte travels
    device.idVendor = 0x046d;
    device.idProduct = 0xc52b;
    device.bcdDevice = 0x1201;
    device.bNumInterfaces = 2;
    ASSERT_EQ(vbus_plugin(handle, device, 3, 1, 2, 4), 0);
    ASSERT_EQ(vbus_unplug(handle, 4), 0);
    auto requests = driver->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].code, IOCTL_USBVBUS_PLUGIN_HARDWARE);
    EXPECT_EQ(requests[0].in, (Bytes{0x03, 0x00, 0x01, 0x00, 0x6d, 0x04, 0x2b, 0xc5, 0x01, 0x12,
                                     0x02, 0x02, 3, 1, 2, 4}));
    EXPECT_EQ(requests[0].out_size, 0u);
    EXPECT_EQ(requests[1].code, IOCTL_USBVBUS_UNPLUG_HARDWARE);
    // Unlike the newer driver's record, this one has no size in front: the four bytes are the port
    // alone.
    EXPECT_EQ(requests[1].in, (Bytes{4, 0, 0, 0}));
    driver->set_answer(refuse(EIO));
    EXPECT_EQ(vbus_plugin(handle, device, 3, 1, 2, 4), -1);
    EXPECT_EQ(vbus_unplug(handle, 4), -1);
}

// The first driver shares the class but has another hardware id, so the class alone must not be
// enough. Once the second is registered, its id in capitals has to match and the first must be
// passed over.
TEST_F(DriverTest, OlderDriverIsFoundByHardwareIdInAnyCase) {
    auto other = vbus_driver(answer_bytes(0), "root\\something-else", "vbus-other");
    char path[256];
    EXPECT_EQ(usbip_vbus_dev_node_name(path, sizeof path), nullptr);
    EXPECT_FALSE(open_vbus_driver().valid());
    auto upper = vbus_driver(answer_bytes(0), "ROOT\\USBIPENUM", "vbus-upper");
    ASSERT_EQ(usbip_vbus_dev_node_name(path, sizeof path), path);
    EXPECT_EQ(std::string(path), upper->path());
    EXPECT_TRUE(open_vbus_driver().valid());
}

// Tries the exact limit: a buffer of length bytes has no room for the terminator and gives null
// instead of a cut path, while one byte more is enough.
TEST_F(DriverTest, APathThatDoesNotFitItsBufferIsNoPath) {
    auto driver = vbus_driver(answer_bytes(0));
    const std::size_t length = driver->path().size();
    std::vector<char> buffer(length + 1, 'x');
    EXPECT_EQ(usbip_vbus_dev_node_name(buffer.data(), length), nullptr);
    EXPECT_EQ(usbip_vbus_dev_node_name(buffer.data(), length + 1), buffer.data());
    EXPECT_EQ(std::string(buffer.data()), driver->path());
}

// Both lookups return null, so the log text is what tells a missing interface from a registry that
// cannot be read. Logging is switched on just around the captured calls.
TEST_F(DriverTest, OlderDriverLookupWritesItsErrorLines) {
    usbip_log_errors = true;
    testing::internal::CaptureStderr();
    char path[256];
    EXPECT_EQ(usbip_vbus_dev_node_name(path, sizeof path), nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    usbip_log_errors = false;
    EXPECT_NE(log.find("usbip err: "), std::string::npos) << log;
    EXPECT_NE(log.find("(usbip_vbus_dev_node_name) usbvbus interface is not registered\n\n"),
              std::string::npos)
        << log;

    // A registry that cannot be read at all.
    const std::string saved = std::getenv("TALV_DEVIO_DIR");
    setenv("TALV_DEVIO_DIR", "/proc/self/status", 1);  // a file, not a folder
    usbip_log_errors = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(usbip_vbus_dev_node_name(path, sizeof path), nullptr);
    log = testing::internal::GetCapturedStderr();
    usbip_log_errors = false;
    // The variable belongs to the whole process, so it is put back for the cases that run
    // afterwards.
    setenv("TALV_DEVIO_DIR", saved.c_str(), 1);
    EXPECT_NE(log.find("SetupDiGetClassDevs failed: "), std::string::npos) << log;
}

// ---- booking slots for the older driver ----------------------------------------------

class SlotTest : public DriverTest {
  protected:
    // The slot table is global and outlives a case, so each slot is emptied under its lock before
    // use. The base class goes first because it builds the dialog; its driver_choice member later
    // undoes the change to use_ude_driver.
    void SetUp() override {
        DriverTest::SetUp();
        use_ude_driver = 0;
        for (AttachSlot& slot : attach_slots) {
            platform::MutexGuard guard(slot.lock);
            slot.driver = {};
            // -1 means not plugged in. Such a slot gives no row, so device data left in it by an
            // earlier case does not show.
            slot.port = -1;
            slot.active = 0;
            slot.failure_count = 0;
            slot.attempt_running = 0;
            std::memset(slot.host, 0, sizeof slot.host);
            std::memset(slot.service, 0, sizeof slot.service);
            std::memset(slot.busid, 0, sizeof slot.busid);
        }
    }
    int booked() {
        int n = 0;
        for (const AttachSlot& slot : attach_slots) n += slot.active != 0;
        return n;
    }
};

// The driver is looked for before a slot is taken, so a failed attach leaves no booking behind.
TEST_F(SlotTest, WithoutTheDriverNothingIsBooked) {
    EXPECT_EQ(attach_port("10.0.0.1", "3240", "1-1"), -1);
    EXPECT_EQ(booked(), 0);
}

TEST_F(SlotTest, TheSameDeviceTwiceUsesOneSlotAndANinthFails) {
    auto driver = vbus_driver(answer_bytes(0));
    ASSERT_EQ(attach_port("10.0.0.1", "3240", "1-1"), 0);
    // Stands for earlier failed attempts. Booking the same host, service and bus id again must
    // reuse the slot and set the count back to 0.
    attach_slots[0].failure_count = 5;
    ASSERT_EQ(attach_port("10.0.0.1", "3240", "1-1"), 0);
    EXPECT_EQ(booked(), 1);
    EXPECT_EQ(attach_slots[0].failure_count, 0u);
    EXPECT_STREQ(attach_slots[0].host, "10.0.0.1");
    EXPECT_STREQ(attach_slots[0].service, "3240");
    EXPECT_STREQ(attach_slots[0].busid, "1-1");
    // Seven more bus ids, 1-2 to 1-8, bring the table to its eight slots.
    for (int i = 2; i <= 8; ++i) {
        EXPECT_EQ(attach_port("10.0.0.1", "3240", "1-" + std::to_string(i)), 0) << i;
    }
    EXPECT_EQ(booked(), 8);
    EXPECT_EQ(attach_port("10.0.0.1", "3240", "1-9"), -1);
    // A device already booked is still accepted while the table is full.
    EXPECT_EQ(attach_port("10.0.0.1", "3240", "1-5"), 0);
}

TEST_F(SlotTest, BookingCutsTextsAndSkipsASlotStillInAnAttempt) {
    auto driver = vbus_driver(answer_bytes(0));
    // Slot 0 is inactive but marked as still in an attempt, so it does not count as free and the
    // booking must go to slot 1.
    attach_slots[0].attempt_running = 1;
    ASSERT_EQ(attach_port(std::string(600, 'h'), "3240", std::string(40, 'b')), 0);
    EXPECT_EQ(attach_slots[0].active, 0u);
    EXPECT_EQ(attach_slots[1].active, 1u);
    // Slot texts have limits of their own: 511 characters of host here, against 1025 in the newer
    // driver's record.
    EXPECT_EQ(std::string(attach_slots[1].host), std::string(511, 'h'));
    EXPECT_EQ(std::string(attach_slots[1].busid), std::string(31, 'b'));
}

// Plays the worker's part by hand to follow a slot from booking through plug-in to detach. Slot 1
// gets port 6, so a mix-up of slot index and port number would show.
TEST_F(SlotTest, DetachUnplugsOnTheSlotsHandleAndTheRowGoes) {
    auto driver = vbus_driver(answer_bytes(0));
    ASSERT_EQ(attach_port("10.77.0.2", "3240", "1-1"), 0);
    ASSERT_EQ(attach_port("10.77.0.2", "3240", "1-2"), 0);
    refresh_attached_ports(dialog->list);
    EXPECT_EQ(dialog->list.GetItemCount(), 0) << "booked but not plugged in";

    // What the worker leaves after a plug-in: the device, then the port.
    AttachSlot& slot = attach_slots[1];
    slot.imported.speed = 3;
    slot.imported.idVendor = 0x1234;
    slot.imported.idProduct = 0x0a2b;
    {
        // The lock covers the change of the handle and is given up at the end of the block, before
        // the calls below work on the slot.
        platform::MutexGuard guard(slot.lock);
        int error = 0;
        slot.driver = devio::Device::open(driver->path(), error);
        ASSERT_TRUE(slot.driver.valid());
    }
    // Set last, because a port is what makes the slot appear as a row; the device data must be
    // complete by then.
    slot.port = 6;
    refresh_attached_ports(dialog->list);
    ASSERT_EQ(dialog->list.GetItemCount(), 1);
    EXPECT_EQ(row(0), (std::vector<std::string>{"1-2", "高速", "1234", "0A2B", "10.77.0.2"}));
    // For the older driver the item data is the slot index, 1, and not port 6.
    EXPECT_EQ(dialog->list.GetItemData(0), 1);

    // Valid slots are 0 to 7, so 8 is the first index past the end. Both refusals must come before
    // any request is sent or any slot changed. The empty request list also shows that the
    // refreshes above read the slots without asking the driver.
    EXPECT_EQ(detach_port(8), -1);
    EXPECT_EQ(detach_port(-1), -1);
    EXPECT_TRUE(driver->requests().empty());
    EXPECT_EQ(slot.active, 1u);

    EXPECT_EQ(detach_port(1), 0);
    auto requests = driver->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, IOCTL_USBVBUS_UNPLUG_HARDWARE);
    // The index 1 given to detach_port has been turned into the slot's port, 6.
    EXPECT_EQ(requests[0].in, (Bytes{6, 0, 0, 0}));
    EXPECT_EQ(slot.port, -1);
    EXPECT_EQ(slot.active, 0u);
    refresh_attached_ports(dialog->list);
    EXPECT_EQ(dialog->list.GetItemCount(), 0);
    // A second detach finds no port: nothing is unplugged twice.
    EXPECT_EQ(detach_port(1), 0);
    EXPECT_EQ(driver->requests().size(), 1u);
    // The freed slot takes the next new device; texts of the old one stay until then.
    EXPECT_STREQ(slot.busid, "1-2");
}

// ---- installation ---------------------------------------------------------------------

struct Started {
    platform::shell::Verb verb;
    std::string program;
    std::vector<std::string> args;
    std::string dir;
};
std::vector<Started> started;

// Takes the place of the real program start: it keeps what would have been started and returns 0,
// which install_driver passes on as success.
int record_start(platform::shell::Verb verb, const std::string& program,
                 const std::vector<std::string>& args, const std::string& dir) {
    started.push_back({verb, program, args, dir});
    return 0;
}

TEST(Install, StartsTheInstallerElevatedWithThePackageAndHardwareId) {
    talv_test::ScopedExecuteHook hook(record_start);
    talv_test::ScopedDriverChoice driver_choice(1);
    // The folder is a global that the cases overwrite, so its value is kept for the end of the
    // test.
    const std::string saved_dir = module_dir;
    struct Case {
        int ude;
        std::string dir;
        std::vector<std::string> args;
    };
    // Blanks and double quotes in the folder's name stay inside the package's argument.
    for (const Case& c :
         {Case{1,
               "/opt/usb tools/",
               {"install", "/opt/usb tools/driver/ude/usbip2_ude.inf", "ROOT\\USBIP_WIN2\\UDE"}},
          Case{0,
               "/opt/usb tools/",
               {"install", "/opt/usb tools/driver/vhci/USBIPEnum.inf", "root\\usbipenum"}},
          Case{1,
               "/opt/a\" b \"c/",
               {"install", "/opt/a\" b \"c/driver/ude/usbip2_ude.inf", "ROOT\\USBIP_WIN2\\UDE"}},
          Case{0, "/x\"/", {"install", "/x\"/driver/vhci/USBIPEnum.inf", "root\\usbipenum"}}}) {
        SCOPED_TRACE(c.dir);
        started.clear();
        module_dir = c.dir;
        use_ude_driver = c.ude;
        EXPECT_EQ(install_driver(), 0);
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].verb, platform::shell::Verb::RunAs);
        // The paths are made by plain joining, so the folder has to end in a slash.
        EXPECT_EQ(started[0].program, c.dir + "driver/devcon");
        // Compared as separate arguments, so a folder split at a blank or a quote would show as
        // extra or changed entries.
        EXPECT_EQ(started[0].args, c.args);
        EXPECT_EQ(started[0].dir, c.dir);
    }
    started.clear();
    module_dir = "/" + std::string(1100, 'd') + "/";
    EXPECT_EQ(install_driver(), -1) << "a cut path would start another program";
    EXPECT_TRUE(started.empty());
    // The argument text is the longer one: a folder that leaves the installer's path whole
    // but cuts the text starts nothing either.
    module_dir = "/" + std::string(1000, 'd') + "/";
    // The folder has 1002 characters. The installer's path comes to 1002 + 13 = 1015, while the
    // three arguments come to 7 + 1027 + 14 = 1048 before any separators.
    EXPECT_EQ(install_driver(), -1);
    EXPECT_TRUE(started.empty());
    module_dir = saved_dir;
}

// Runs a real script in place of the installer and follows installer_outcome through its results:
// -1 with nothing to tell, 0 while it runs, 1 once when the outcome is known, then -1 again.
TEST(Install, AnInstallerThatDoesNotEndIsGivenUpAfterItsWait) {
    if (geteuid() != 0) GTEST_SKIP() << "the installer would ask for elevation";
    // A writable array, because mkdtemp puts the final name into it.
    char tmpl[] = "/tmp/talv-installer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/";
    std::filesystem::create_directories(dir + "driver");
    // The temporary stream is closed at the end of the statement, so the script is complete before
    // it is started. Its one printed line must turn up in the error sentence, and exec lets sleep
    // take over the shell's process instead of running as its child.
    std::ofstream(dir + "driver/devcon") << "#!/bin/sh\necho starting the service\nexec sleep 3\n";
    std::filesystem::permissions(dir + "driver/devcon", std::filesystem::perms(0755));

    platform::Error why;
    EXPECT_EQ(installer_outcome(why), -1) << "nothing followed yet";
    ASSERT_EQ(install_driver_for(AttachDriver::Ude, dir, std::chrono::milliseconds(300)), 0);
    EXPECT_FALSE(last_attach_error().failed());
    EXPECT_EQ(installer_outcome(why), 0);
    int told = 0;
    // Polls for at least 3 s if nothing is told, ten times the 300 ms wait, so a slow machine does
    // not fail the case.
    for (int i = 0; i < 300 && (told = installer_outcome(why)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(told, 1);
    EXPECT_EQ(why.step, platform::ErrorStep::InstallerFailed);
    EXPECT_EQ(why.driver, platform::ErrorDriver::Newer);
    EXPECT_STREQ(platform::error_token(why), "installer-timed-out");
    // The wait of 300 ms is told as 1 s, and the installer's own output follows on the next line.
    EXPECT_EQ(platform::error_sentence(why),
              "the installer did not finish within 1 s:\nstarting the service");
    EXPECT_EQ(installer_outcome(why), -1) << "told once";
    std::filesystem::remove_all(tmpl);
}

}  // namespace
