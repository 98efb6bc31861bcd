// Operation headers, the import request body and the in-place byte-order conversions.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "platform/net/tcp.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/socket_helpers.h"
#include "usbip/usbip_network.h"

namespace net = platform::net;
using usbip_test::SocketPair;
using usbip_test::StderrCapture;

namespace {

// Fixture that turns both process-wide log switches off after each test, so a test that switches
// them on, or leaves early through a failed ASSERT, cannot change what the next one captures from
// stderr. The checks work at byte level: a test either exchanges bytes over a socket pair, or lays
// out a wire image by hand, copies it into the struct, runs the conversion and compares fields
// with the numbers it stored.
class Messages : public ::testing::Test {
  protected:
    void TearDown() override {
        usbip_log_errors = false;
        usbip_log_debug = false;
    }
};

TEST_F(Messages, SendOpCommonWritesVersionCodeAndZeroStatus) {
    SocketPair pair;
    ASSERT_EQ(usbip_send_op_common(pair.ours, OP_REQ_DEVLIST), 0);
    unsigned char got[8] = {};
    // MSG_WAITALL holds the call until all eight bytes are there, so a header arriving in pieces
    // does not fail the test.
    ASSERT_EQ(recv(pair.peer, got, sizeof got, MSG_WAITALL), 8);
    // Compared as bytes, which pins the byte order whatever the host: version 0x0111 as 01 11, the
    // request code as 80 05, then four zero status bytes.
    const unsigned char want[8] = {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(got, want, 8), 0);
}

// Progress of the hook below, which is a plain function and can only keep state in a global. It
// has to be zeroed before each run, or the first send would already fail.
long g_sent = 0;
// Accepts at most three bytes on the first call and fails on the next, so the sender has to go
// round its loop once before it meets the error.
long send_three_then_fail(int, const void*, std::size_t size) {
    if (g_sent == 0) {
        g_sent = 3;
        return size < 3 ? static_cast<long>(size) : 3;
    }
    errno = 4001;
    return -1;
}

TEST_F(Messages, FailedSendOfOpCommonIsReported) {
    for (bool errors_on : {false, true}) {
        usbip_log_errors = errors_on;
        g_sent = 0;
        talv_test::ScopedIoHooks hooks({.send = send_three_then_fail});
        StderrCapture capture;
        // Descriptor 7 is not a socket this test opened; the send goes to the hook.
        EXPECT_EQ(usbip_send_op_common(7, OP_REQ_IMPORT), -1);
        std::string log = capture.text();
        // rfind with position 0 is a starts-with test: the report of the failed transfer comes
        // first, with the error switch off as well as on.
        EXPECT_EQ(log.rfind("[usbip_xmit] recv() returned -1 - error 4001\n", 0), 0u) << log;
        // The caller's own line must be there exactly when the error switch is on, hence the
        // comparison with errors_on rather than a plain check.
        EXPECT_EQ(log.find("(usbip_send_op_common) send op_common\n") != std::string::npos,
                  errors_on)
            << log;
    }
}

// One reply from the peer, the code the caller asks for, and what the call must return, leave in
// `code` and log.
struct OpCase {
    std::uint16_t version;
    std::uint16_t code;
    std::uint32_t status;
    // Goes in through `code`, which is both input and output: an accepted reply overwrites it with
    // the received code, a refused one leaves it as it was.
    std::uint16_t expected;
    int want_rc;
    std::uint16_t want_code;  // `code` after the call
    const char* want_log;     // regex for stderr with the error switch on
};

class RecvOpCommon : public Messages, public ::testing::WithParamInterface<OpCase> {};

TEST_P(RecvOpCommon, ChecksVersionThenCodeThenStatus) {
    const OpCase c = GetParam();
    for (bool errors_on : {false, true}) {
        SCOPED_TRACE(errors_on);
        usbip_log_errors = errors_on;
        SocketPair pair;
        unsigned char reply[8];
        // Eight bytes, big-endian: version at 0, code at 2, status at 4.
        store_be16(reply, c.version);
        store_be16(reply + 2, c.code);
        store_be32(reply + 4, c.status);
        // The whole reply is queued before the receive starts, so one thread can play both ends
        // without waiting for itself.
        ASSERT_TRUE(usbip_test::send_all(pair.peer, reply, sizeof reply));
        std::atomic<std::int32_t> stop{0};
        std::uint16_t code = c.expected;
        StderrCapture capture;
        EXPECT_EQ(usbip_recv_op_common(pair.ours, stop, code), c.want_rc);
        std::string log = capture.text();
        EXPECT_EQ(code, c.want_code);
        if (errors_on) {
            // regex_match has to cover the whole log, so an extra line fails the row, and an empty
            // pattern accepts only an empty log.
            EXPECT_TRUE(std::regex_match(log, std::regex(c.want_log))) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

// 272 is the received 0x0110 and 273 the wanted 0x0111, both in decimal. The source line is
// matched as \d+, so edits to usbip_network.cpp do not break the test.
const char kVersionLine[] =
    R"(usbip err: +\S*usbip_network\.cpp: *\d+ \(usbip_recv_op_common\) version mismatch, 272 273\n)";

// Rows with several mismatches fix the order of the checks. Version 0x0110 with code 3 and status
// 1 logs only the version; code 5 for 3 with status 7 logs only the code. Status is reported once
// the other two have passed.
INSTANTIATE_TEST_SUITE_P(
    Table, RecvOpCommon,
    ::testing::Values(OpCase{0x0111, 5, 0, 5, 0, 5, ""},             // accepted
                      OpCase{0x0111, 3, 0, 0, 0, 3, ""},             // 0 takes any code
                      OpCase{0x0111, 0x1234, 0, 0, 0, 0x1234, ""},   //
                      OpCase{0x0110, 5, 0, 5, -1, 5, kVersionLine},  // version first
                      OpCase{0x0110, 3, 1, 5, -1, 5, kVersionLine},  // whatever code/status
                      OpCase{0x0111, 5, 0, 3, -1, 3, "unexpected pdu 5 for 3\n"},  // plain line
                      OpCase{0x0111, 5, 7, 3, -1, 3,
                             "unexpected pdu 5 for 3\n"},  // code before status
                      OpCase{0x0111, 5, 1, 5, -1, 5, "request failed at peer, 1\n"}));

TEST_F(Messages, RecvOpCommonOfAClosedPeerLogsTheTransferResult) {
    usbip_log_errors = true;
    SocketPair pair;
    // Two of the eight header bytes, sent before the close, so the receive starts well and then
    // runs into the end of the stream.
    usbip_test::send_all(pair.peer, "\x01\x11", 2);
    pair.close_peer();
    std::atomic<std::int32_t> stop{0};
    std::uint16_t code = 5;
    StderrCapture capture;
    EXPECT_EQ(usbip_recv_op_common(pair.ours, stop, code), -1);
    // The number at the end of the line is the transfer's result, -1, and not the two bytes that
    // did arrive.
    EXPECT_TRUE(std::regex_match(
        capture.text(),
        std::regex(R"(usbip err: .*\(usbip_recv_op_common\) recv op_common, -1\n)")));
}

TEST_F(Messages, ImportBodyCarriesAtMostThirtyOneCharacters) {
    unsigned char body[USBIP_BUSID_SIZE];
    // A non-zero fill makes any byte the function leaves unwritten show up in the checks below.
    std::memset(body, 0xAA, sizeof body);
    const std::string long_id(40, 'x');
    usbip_make_import_request(long_id.c_str(), body);
    // Forty characters are cut to 31 and byte 31 is the terminator. Building the string from the
    // buffer relies on that zero to stop.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(body)), std::string(31, 'x'));
    EXPECT_EQ(body[31], 0);

    std::memset(body, 0xAA, sizeof body);
    usbip_make_import_request("1-1", body);
    EXPECT_EQ(std::memcmp(body, "1-1", 3), 0);
    // The rest of the field must be zeroed up to its end, not just terminated after the id.
    for (std::size_t i = 3; i < sizeof body; ++i) EXPECT_EQ(body[i], 0) << i;
}

TEST_F(Messages, UsbDeviceIsConvertedInPlace) {
    // Wire layout used here: path at 0, busid at 256, three 32-bit numbers from 288, three 16-bit
    // ones from 300, six single bytes from 306, 312 in all. Starting from zeros supplies the
    // terminators the two strings are copied without.
    unsigned char wire[sizeof(usbip_usb_device)] = {};
    std::memcpy(wire, "/sys/devices/usb1/1-1", 21);
    std::memcpy(wire + 256, "1-1", 3);
    store_be32(wire + 288, 1);
    store_be32(wire + 292, 2);
    store_be32(wire + 296, 3);
    // The vendor is written byte by byte, so this field checks the conversion without leaning on
    // store_be16: 04 6D must read as 0x046D.
    wire[300] = 0x04;
    wire[301] = 0x6D;
    store_be16(wire + 302, 0xC077);
    store_be16(wire + 304, 0x0110);
    const unsigned char tail[6] = {3, 1, 2, 1, 1, 1};
    std::memcpy(wire + 306, tail, 6);

    usbip_usb_device d;
    // Copied instead of cast, since a char buffer promises neither the alignment nor the type of
    // the struct.
    std::memcpy(&d, wire, sizeof d);
    usb_device_correct_endian(d);
    EXPECT_STREQ(d.path, "/sys/devices/usb1/1-1");
    EXPECT_STREQ(d.busid, "1-1");
    EXPECT_EQ(d.busnum, 1u);
    EXPECT_EQ(d.devnum, 2u);
    EXPECT_EQ(d.speed, 3u);
    EXPECT_EQ(d.idVendor, 0x046D);
    EXPECT_EQ(d.idProduct, 0xC077);
    EXPECT_EQ(d.bcdDevice, 0x0110);
    EXPECT_EQ(d.bDeviceClass, 3);
    EXPECT_EQ(d.bNumInterfaces, 1);
}

// Taking the array by reference makes a buffer of any other length a compile error.
usbip_header header_from(const unsigned char (&wire)[48]) {
    usbip_header h;
    std::memcpy(&h, wire, sizeof h);
    return h;
}

// Fills the 48 bytes so that a missed swap or a shifted field is visible: word 0 is the command,
// word i is i times 0x01020304 (word 4 is 0x04080C10), and the last eight bytes run from 0xC8 to
// 0xCF.
void fill_header_wire(unsigned char (&wire)[48], std::uint32_t command) {
    store_be32(wire, command);
    for (int i = 1; i < 10; ++i) store_be32(wire + 4 * i, 0x01020304u * static_cast<unsigned>(i));
    for (int i = 40; i < 48; ++i) wire[i] = static_cast<unsigned char>(0xA0 + i);
}

TEST_F(Messages, HeaderOfASubmitOrItsReplyIsConvertedUpToTheSetupBytes) {
    for (std::uint32_t command : {USBIP_CMD_SUBMIT, USBIP_RET_SUBMIT}) {
        unsigned char wire[48];
        fill_header_wire(wire, command);
        usbip_header h = header_from(wire);
        ASSERT_EQ(usbip_header_correct_endian(h), 0);
        EXPECT_EQ(h.base.command, command);
        EXPECT_EQ(h.base.seqnum, 0x01020304u);
        EXPECT_EQ(h.base.ep, 0x01020304u * 4);
        // Words 5 and 9 are the first and last numbers after the basic part, so the two checks
        // bracket the range that must be converted.
        EXPECT_EQ(h.u.cmd_submit.transfer_flags, 0x01020304u * 5);
        EXPECT_EQ(h.u.ret_submit.error_count, 0x01020304u * 9);
        // The setup bytes are a byte string and must keep their wire order.
        EXPECT_EQ(std::memcmp(h.u.cmd_submit.setup, wire + 40, 8), 0);
    }
}

TEST_F(Messages, HeaderOfAnUnlinkIsRefusedWithItsBasicPartConverted) {
    usbip_log_errors = true;
    for (std::uint32_t command : {USBIP_CMD_UNLINK, USBIP_RET_UNLINK}) {
        unsigned char wire[48];
        fill_header_wire(wire, command);
        usbip_header h = header_from(wire);
        StderrCapture capture;
        EXPECT_EQ(usbip_header_correct_endian(h), -1);
        EXPECT_NE(
            capture.text().find("unknown command in pdu header: " + std::to_string(command) + "\n"),
            std::string::npos);
        EXPECT_EQ(h.base.command, command);
        // Direction is word 3. It is in host order although the call failed, because the five
        // basic words are converted before the command is judged.
        EXPECT_EQ(h.base.direction, 0x01020304u * 3);
        // From byte 20 on, the 28 remaining bytes must still be exactly as they came from the
        // wire.
        EXPECT_EQ(std::memcmp(reinterpret_cast<unsigned char*>(&h) + 20, wire + 20, 28), 0);
    }
}

TEST_F(Messages, IsoDescriptorsAreConvertedByCount) {
    unsigned char wire[3 * 16];
    // Word n holds 0x10000000 + n, so a value tells which of the twelve words it came from.
    for (int i = 0; i < 12; ++i) store_be32(wire + 4 * i, 0x10000000u + static_cast<unsigned>(i));
    usbip_iso_packet_descriptor d[3];
    std::memcpy(d, wire, sizeof d);
    // A count of zero or below must leave the array alone.
    iso_desc_correct_endian(0, d);
    iso_desc_correct_endian(-1, d);
    EXPECT_EQ(std::memcmp(d, wire, sizeof d), 0);
    iso_desc_correct_endian(2, d);
    EXPECT_EQ(d[0].offset, 0x10000000u);
    // Word 7 is the fourth word of the second descriptor, the last one that a count of 2 covers.
    EXPECT_EQ(d[1].status, 0x10000007u);
    EXPECT_EQ(std::memcmp(&d[2], wire + 32, 16), 0);
}

// ---- reply sizes ---------------------------------------------------------------------------

TEST(ReplySize, HeaderDataAndSixteenBytesPerIsoPacketInSixtyFourBits) {
    // Size is 48 + data + 16 per packet. Packet counts of 0x80000000 and above add nothing, so 18
    // bytes with 0xFFFFFFFF packets give 66. The limit is on the sum: 2^24 data bytes with 1024
    // packets just fit, as do 2^24 + 16384 bytes without packets, and one more byte is refused.
    // With 0xFFFFFFF0 bytes and 0x10000000 packets, 32-bit arithmetic would wrap to 32 and seem to
    // fit.
    struct Case {
        std::uint32_t data;
        std::uint32_t packets;
        std::uint64_t size;
        bool fits;
    };
    for (Case c :
         {Case{0, 0, 48, true}, Case{18, 0xFFFFFFFFu, 66, true},
          Case{3072, 200, 48 + 3072 + 3200, true}, Case{1000000 - 48, 0, 1000000, true},
          Case{1000000 - 47, 0, 1000001, true}, Case{1u << 24, 1024, 48 + (1u << 24) + 16384, true},
          Case{(1u << 24) + 1, 1024, 48 + (1u << 24) + 16385, false},
          Case{(1u << 24) + 16384, 0, 48 + (1u << 24) + 16384, true},
          Case{(1u << 24) + 16385, 0, 48 + (1u << 24) + 16385, false},
          Case{0, 0x80000000u, 48, true},
          Case{0xFFFFFFF0u, 0x10000000u, 48 + 0xFFFFFFF0ull + 0x100000000ull, false},
          Case{0xFFFFFFFFu, 0x7FFFFFFFu, 48 + 0xFFFFFFFFull + 16ull * 0x7FFFFFFF, false}}) {
        SCOPED_TRACE(std::to_string(c.data) + " " + std::to_string(c.packets));
        EXPECT_EQ(usbip_message_size(c.data, c.packets), c.size);
        EXPECT_EQ(usbip_reply_fits(c.data, c.packets), c.fits);
    }
    usbip_header reply{};
    reply.base.command = USBIP_RET_SUBMIT;
    reply.u.ret_submit.actual_length = 64;
    reply.u.ret_submit.number_of_packets = 2;
    // 64 data bytes and two 16-byte packet descriptors after the header, 144 in total.
    EXPECT_EQ(usbip_ret_submit_size(reply, false), 48u + 64 + 32);
    EXPECT_EQ(usbip_ret_submit_size(reply, true), 48u + 32);  // an OUT request's answer
}

// ---- device list ---------------------------------------------------------------------------

std::vector<unsigned char> device_bytes(const char* busid, std::uint16_t vendor, int interfaces,
                                        int interfaces_sent) {
    // A 312-byte device record in wire order, followed by four bytes for each interface actually
    // sent. Fields that are not set stay zero.
    std::vector<unsigned char> out(312, 0);
    std::memcpy(out.data() + 256, busid, std::strlen(busid));
    store_be32(out.data() + 296, 2);
    store_be16(out.data() + 300, vendor);
    // The announced interface count is a single byte and is independent of how many records
    // follow, which is how a row cuts the stream short.
    out[311] = static_cast<unsigned char>(interfaces);
    for (int j = 0; j < interfaces_sent; ++j) {
        // The third byte carries the interface's own index, so the reader's order can be checked
        // afterwards.
        const unsigned char record[4] = {3, 1, static_cast<unsigned char>(j), 0};
        out.insert(out.end(), record, record + 4);
    }
    return out;
}

// One device list stream and the state it must leave behind. What is announced and what is sent
// are separate fields, so a stream can promise more than it holds.
struct DevlistCase {
    const char* name;
    std::uint32_t count;
    int devices_sent;
    int interfaces_of_last;  // interfaces announced by the last device sent
    int interfaces_sent_of_last;
    int rc;
    // Devices kept in the list after the call, on failure too; a device with a missing interface
    // record is not among them.
    std::size_t devices_read;
    // Index of the device at which reading broke off, or -1 when the stream did not end early.
    int failed_device;
    int failed_interface;
};

class ReadDevlist : public ::testing::TestWithParam<DevlistCase> {};

TEST_P(ReadDevlist, ReadsRecordByRecordWithinItsBounds) {
    const DevlistCase c = GetParam();
    std::vector<unsigned char> bytes(4);
    store_be32(bytes.data(), c.count);
    for (int i = 0; i < c.devices_sent; ++i) {
        // Only the last device follows the row; the ones before it have one interface, announced
        // and sent.
        const bool last = i == c.devices_sent - 1;
        auto d =
            device_bytes(("1-" + std::to_string(i)).c_str(), 0x046d,
                         last ? c.interfaces_of_last : 1, last ? c.interfaces_sent_of_last : 1);
        bytes.insert(bytes.end(), d.begin(), d.end());
    }
    std::size_t offset = 0;
    // Hands out the next `length` bytes or fails without consuming any. `offset` cannot pass the
    // size, so the subtraction does not wrap.
    const usbip_reader read = [&](void* buffer, std::size_t length) -> int {
        if (length > bytes.size() - offset) return -1;
        std::memcpy(buffer, bytes.data() + offset, length);
        offset += length;
        return static_cast<int>(length);
    };
    usbip_devlist list;
    list.failed_device = 77;  // whatever the list held before goes
    EXPECT_EQ(usbip_read_devlist(read, list), c.rc);
    // The announced count is kept as received, even when the list is refused or read only in part;
    // 0x80000000 appears as a negative number.
    EXPECT_EQ(list.count, static_cast<std::int32_t>(c.count));
    ASSERT_EQ(list.devices.size(), c.devices_read);
    EXPECT_EQ(list.failed_device, c.failed_device);
    EXPECT_EQ(list.failed_interface, c.failed_interface);
    for (std::size_t i = 0; i < list.devices.size(); ++i) {
        const usbip_exported_device& d = list.devices[i];
        EXPECT_EQ(std::string(d.udev.busid), "1-" + std::to_string(i));
        EXPECT_EQ(d.udev.idVendor, 0x046d);
        EXPECT_EQ(d.udev.speed, 2u);
        // ASSERT, because the loop below would otherwise skip records that are missing without a
        // failure.
        ASSERT_EQ(d.interfaces.size(), d.udev.bNumInterfaces);
        for (std::size_t j = 0; j < d.interfaces.size(); ++j)
            EXPECT_EQ(d.interfaces[j].bInterfaceProtocol, j);
    }
}

// A count of zero or below fails before any device is read. Announcing 300 yields 256 devices and
// -1 with no failed index, while exactly 256 succeeds, so the cap itself is allowed. In
// "interfaceMissing" the second device announces two interfaces and sends one, giving device 1,
// interface 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadDevlist,
    ::testing::Values(DevlistCase{"two", 2, 2, 3, 3, 0, 2, -1, -1},
                      DevlistCase{"none", 0, 0, 0, 0, -1, 0, -1, -1},
                      DevlistCase{"negative", 0x80000000u, 1, 1, 1, -1, 0, -1, -1},
                      DevlistCase{"cutAfterTwoOfThree", 3, 2, 1, 1, -1, 2, 2, -1},
                      DevlistCase{"interfaceMissing", 2, 2, 2, 1, -1, 1, 1, 1},
                      DevlistCase{"noInterfaces", 1, 1, 0, 0, 0, 1, -1, -1},
                      DevlistCase{"announces300Sends300", 300, 300, 1, 1, -1, 256, -1, -1},
                      DevlistCase{"announcesHugeSends300", 0x7FFFFFFFu, 300, 1, 1, -1, 256, -1, -1},
                      DevlistCase{"exactly256", 256, 256, 1, 1, 0, 256, -1, -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
