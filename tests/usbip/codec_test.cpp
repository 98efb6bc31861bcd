// The one USB/IP codec against the golden records: what it writes is the golden bytes,
// what it reads from them is the example device and URB; the client's in-place
// conversions read the same.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "contract/golden_vectors.h"
#include "usbip/usbip_codec.h"
#include "usbip/usbip_network.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the wire bytes into the client's struct without converting them, so the fields stay
// big-endian until the matching correct_endian call has run. The size check is an EXPECT because
// gtest's fatal ASSERT macros only work in functions returning void.
template <typename Record>
Record record_from(const Bytes& bytes) {
    Record r;
    EXPECT_EQ(bytes.size(), sizeof r);
    std::memcpy(&r, bytes.data(), sizeof r);
    return r;
}

// Builds in host order the submit that the golden bytes hold. Five 32-bit fields come first, so
// words[1], the transfer length, lands at byte 24 on the wire and words[3], the packet count, at
// byte 32.
usbip::UrbHeader example_submit() {
    usbip::UrbHeader h;
    h.command = usbip::kCmdSubmit;
    h.seqnum = contract::kUrbSeqnum;
    h.devid = contract::kVbusDevid;
    h.direction = usbip::kDirIn;
    h.ep = 0;
    h.words[1] = contract::kUrbLength;
    h.words[3] = usbip::kNoIsoPackets;
    const std::uint8_t setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    // The setup packet is copied as plain bytes, so the host's byte order has no part in it.
    std::memcpy(h.setup, setup, sizeof setup);
    return h;
}

TEST(UsbipCodec, WritesTheGoldenImportRequestAndSubmit) {
    std::uint8_t request[usbip::kOpCommonSize + usbip::kBusidSize];
    usbip::put_import_request(request, std::string(contract::kBusid));
    EXPECT_EQ(Bytes(request, request + sizeof request), contract::usbip_import_request_golden());

    std::uint8_t header[usbip::kUrbHeaderSize];
    usbip::encode_header_be(example_submit(), header);
    EXPECT_EQ(Bytes(header, header + sizeof header), contract::usbip_submit_golden());

    std::uint8_t iso[usbip::kIsoDescriptorSize];
    // The status field is unsigned, so -18 goes in as 0xFFFFFFEE, its two's complement form.
    usbip::encode_iso_be({0x100, 0x40, 0x3c, static_cast<std::uint32_t>(-18)}, iso);
    EXPECT_EQ(Bytes(iso, iso + sizeof iso), contract::usbip_iso_golden());
}

TEST(UsbipCodec, ReadsTheGoldenDeviceReplyAndUrbs) {
    std::uint8_t record[usbip::kUsbDeviceSize];
    // The golden vector is a temporary that lives until the end of this statement, which is why
    // its bytes are copied into a local array before parsing.
    std::memcpy(record, contract::usbip_device_golden().data(), sizeof record);
    const usbip::ImportedDevice d = usbip::parse_usb_device(record);
    EXPECT_EQ(d.path, contract::kUsbipPath);
    EXPECT_EQ(d.busid, contract::kBusid);
    EXPECT_EQ(d.devid(), contract::kVbusDevid);
    EXPECT_EQ(d.speed, contract::kSpeed);
    EXPECT_EQ(d.vendor, contract::kVendor);
    EXPECT_EQ(d.product, contract::kProduct);
    EXPECT_EQ(d.bcd_device, contract::kBcdDevice);
    EXPECT_EQ(d.num_interfaces, 1);

    // The argument is the status the golden reply carries: 1 here, and 0 where the client's check
    // has to pass.
    const usbip::OpCommon refused =
        usbip::parse_op_common(contract::usbip_import_reply_golden(1).data());
    EXPECT_EQ(refused.version, usbip::kUsbipVersion);
    EXPECT_EQ(refused.code, usbip::kOpRepImport);
    EXPECT_EQ(refused.status, 1u);

    // Decoding and encoding again must give the same bytes, so a field that either direction drops
    // or misplaces shows up even if no check names it.
    const usbip::UrbHeader submit = usbip::decode_header_be(contract::usbip_submit_golden().data());
    std::uint8_t again[usbip::kUrbHeaderSize];
    usbip::encode_header_be(submit, again);
    EXPECT_EQ(Bytes(again, again + sizeof again), contract::usbip_submit_golden());
    // An IN submit names a transfer length but sends no data after its header, so its payload is
    // 0.
    EXPECT_EQ(usbip::request_payload(submit), 0u);

    const usbip::UrbHeader reply =
        usbip::decode_header_be(contract::usbip_ret_submit_golden().data());
    EXPECT_EQ(reply.command, usbip::kRetSubmit);
    EXPECT_EQ(reply.seqnum, contract::kUrbSeqnum);
    EXPECT_EQ(reply.status(), 0);
    EXPECT_EQ(reply.actual_length(), contract::kUrbLength);
    EXPECT_EQ(usbip::reply_payload(reply, true), contract::kUrbLength);

    const usbip::IsoDescriptor iso = usbip::decode_iso_be(contract::usbip_iso_golden().data());
    EXPECT_EQ(iso.offset, 0x100u);
    EXPECT_EQ(iso.actual_length, 0x3cu);
    // The status is stored unsigned and has to be cast back before it compares equal to a negative
    // number.
    EXPECT_EQ(static_cast<std::int32_t>(iso.status), -18);
}

TEST(UsbipCodec, TheClientsRecordsConvertAsTheCodecReads) {
    auto device = record_from<usbip_usb_device>(contract::usbip_device_golden());
    usb_device_correct_endian(device);
    EXPECT_EQ(device.busnum, contract::kUsbipBusnum);
    EXPECT_EQ(device.devnum, contract::kUsbipDevnum);
    EXPECT_EQ(device.speed, contract::kSpeed);
    EXPECT_EQ(device.idVendor, contract::kVendor);
    EXPECT_EQ(device.idProduct, contract::kProduct);
    EXPECT_EQ(device.bcdDevice, contract::kBcdDevice);

    auto header = record_from<usbip_header>(contract::usbip_submit_golden());
    // Fatal on failure, because the union fields read below mean nothing in a header that was not
    // converted.
    ASSERT_EQ(usbip_header_correct_endian(header), 0);
    EXPECT_EQ(header.base.command, USBIP_CMD_SUBMIT);
    EXPECT_EQ(header.base.seqnum, contract::kUrbSeqnum);
    EXPECT_EQ(header.base.devid, contract::kVbusDevid);
    EXPECT_EQ(header.u.cmd_submit.transfer_buffer_length, contract::kUrbLength);
    EXPECT_EQ(header.u.cmd_submit.number_of_packets, usbip::kNoIsoPackets);
    EXPECT_EQ(header.u.cmd_submit.setup[0], 0x80);

    auto reply = record_from<op_common>(contract::usbip_import_reply_golden(0));
    std::uint16_t code = OP_REP_IMPORT;
    EXPECT_EQ(usbip_check_op_common(reply, code), 0);
    EXPECT_EQ(reply.status, 0u);

    unsigned char body[USBIP_BUSID_SIZE];
    usbip_make_import_request("1-1", body);
    const Bytes golden = contract::usbip_import_request_golden();
    // The client's function fills in only the busid, so the comparison skips the 8-byte common
    // header at the front of the golden request.
    EXPECT_EQ(Bytes(body, body + sizeof body), Bytes(golden.begin() + 8, golden.end()));
}

}  // namespace
