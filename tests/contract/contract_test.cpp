// One example record of each kind, byte by byte, as both sides of each driver write and
// read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "attach/ude_client.h"
#include "contract/golden_vectors.h"
#include "drivers/ude/ude_records.h"
#include "drivers/vbus/vbus_records.h"
#include "tests/support/scripted_driver.h"
#include "usbip/usbip_windows.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the records that two drivers exchange with their tool against fixed example bytes. In the
// tests that cover both sides, the writer must produce exactly those bytes and the reader must
// recover the known values from the same bytes. Neither side is tested against the other's output,
// so a mistake that both share still shows. A further test holds the scripted driver's listing to
// the same example, so that tests built on it use the real layout.
template <std::size_t N>
void put(char (&field)[N], std::string_view text) {
    // The field is cleared first because whole records are compared, including the bytes after the
    // text. The text must fit in the field, with room for a closing zero where a reader expects
    // one.
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size());
}

// Taking the array by reference keeps its size N, so the comparison covers the length as well as
// the content.
template <std::size_t N>
Bytes bytes(const std::uint8_t (&array)[N]) {
    return Bytes(array, array + N);
}

TEST(UdeContract, PluginIsWrittenByTheToolAndReadByTheDaemon) {
    ude_plugin_record record{};
    // The record carries its own size, which is therefore part of the compared bytes.
    record.size = UDE_PLUGIN_RECORD_SIZE;
    put(record.busid, contract::kBusid);
    put(record.service, contract::kService);
    put(record.host, contract::kHost);
    std::uint8_t out[UDE_PLUGIN_RECORD_SIZE];
    ude_encode_plugin(record, out);
    EXPECT_EQ(bytes(out), contract::ude_plugin_golden());

    drivers::ude::PluginRequest request;
    // Parsing returns 0 on success. The test stops on anything else, since the fields would then
    // say nothing.
    ASSERT_EQ(drivers::ude::parse_plugin(contract::ude_plugin_golden(), request), 0);
    EXPECT_EQ(request.busid, contract::kBusid);
    EXPECT_EQ(request.service, contract::kService);
    EXPECT_EQ(request.host, contract::kHost);
}

TEST(UdeContract, UnplugIsWrittenByTheToolAndReadByTheDaemon) {
    std::uint8_t out[UDE_UNPLUG_RECORD_SIZE];
    ude_encode_unplug({UDE_UNPLUG_RECORD_SIZE, contract::kUdeUnplugPort}, out);
    EXPECT_EQ(bytes(out), contract::ude_unplug_golden());

    std::int32_t port = -1;
    ASSERT_EQ(drivers::ude::parse_unplug(contract::ude_unplug_golden(), port), 0);
    EXPECT_EQ(port, contract::kUdeUnplugPort);
}

TEST(UdeContract, ListingRecordIsWrittenByTheDaemonAndReadByTheTool) {
    // The direction is reversed here: the daemon fills this record and the tool decodes it. The
    // values are given by position, so their order must follow the struct.
    drivers::ude::ImportedRecord record{contract::kUdeImportedPort,
                                        std::string(contract::kBusid),
                                        std::string(contract::kService),
                                        std::string(contract::kHost),
                                        contract::kSpeed,
                                        contract::kVendor,
                                        contract::kProduct};
    // Allocated at full size beforehand, because put_imported receives just a pointer and cannot
    // grow the buffer.
    Bytes out(UDE_IMPORTED_RECORD_SIZE);
    drivers::ude::put_imported(record, out.data());
    EXPECT_EQ(out, contract::ude_imported_golden());

    // Kept in a named variable so that the bytes stay alive while the decoder reads through the
    // pointer.
    const Bytes golden = contract::ude_imported_golden();
    ude_imported_record read;
    ude_decode_imported(golden.data(), read);
    EXPECT_EQ(read.port, contract::kUdeImportedPort);
    // Building a string from the field stops at the first zero byte, so this also checks that the
    // text is terminated.
    EXPECT_EQ(std::string(read.busid), contract::kBusid);
    EXPECT_EQ(std::string(read.service), contract::kService);
    EXPECT_EQ(std::string(read.host), contract::kHost);
    EXPECT_EQ(read.speed, contract::kSpeed);
    EXPECT_EQ(read.vendor, contract::kVendor);
    EXPECT_EQ(read.product, contract::kProduct);
}

TEST(UdeContract, TheFakeDriversListingRecordIsTheDaemons) {
    // The spec has no service, yet the whole record is compared below, so the fake has to fill in
    // the same service text as the example.
    const Bytes reply = talv_test::ude_listing_reply({talv_test::ImportedSpec{
        contract::kUdeImportedPort, std::string(contract::kBusid), std::string(contract::kHost),
        contract::kSpeed, contract::kVendor, contract::kProduct}});
    // Exactly one header and one record, which makes everything after the header the record cut
    // out on the next line.
    ASSERT_EQ(reply.size(), UDE_LIST_HEADER_SIZE + UDE_IMPORTED_RECORD_SIZE);
    Bytes record(reply.begin() + UDE_LIST_HEADER_SIZE, reply.end());
    // The fake fills the reserved bytes, which no reader may look at.
    std::fill_n(record.begin() + offsetof(ude_imported_record, reserved),
                sizeof(ude_imported_record::reserved), 0);
    EXPECT_EQ(record, contract::ude_imported_golden());
}

TEST(VbusContract, PluginIsWrittenByTheToolAndReadByTheDaemon) {
    usbip_usb_device device{};
    // The device id holds the bus number in its upper 16 bits and the device number in its lower
    // 16: 0x00010002 would be bus 1, device 2. The record must join them again, as the devid check
    // below shows.
    device.busnum = contract::kVbusDevid >> 16;
    device.devnum = contract::kVbusDevid & 0xFFFF;
    device.speed = contract::kSpeed;
    device.idVendor = contract::kVendor;
    device.idProduct = contract::kProduct;
    device.bcdDevice = 0x0100;
    device.bNumInterfaces = 1;
    std::uint8_t out[VBUS_PLUGIN_RECORD_SIZE];
    // 8, 6 and 0x50 are the interface class, subclass and protocol, and are read back under those
    // names below. They are passed separately from the device description.
    vbus_encode_plugin(vbus_make_plugin_record(device, 8, 6, 0x50, contract::kVbusPort), out);
    EXPECT_EQ(bytes(out), contract::vbus_plugin_golden());

    drivers::vbus::PluginRecord record;
    ASSERT_EQ(drivers::vbus::parse_plugin(contract::vbus_plugin_golden(), record), 0);
    EXPECT_EQ(record.devid, contract::kVbusDevid);
    EXPECT_EQ(record.vendor, contract::kVendor);
    EXPECT_EQ(record.product, contract::kProduct);
    EXPECT_EQ(record.bcd_device, 0x0100);
    EXPECT_EQ(record.speed, contract::kSpeed);
    EXPECT_EQ(record.interfaces, 1);
    EXPECT_EQ(record.interface_class, 8);
    EXPECT_EQ(record.interface_subclass, 6);
    EXPECT_EQ(record.interface_protocol, 0x50);
    EXPECT_EQ(record.port, contract::kVbusPort);
}

TEST(VbusContract, UnplugIsWrittenByTheToolAndReadByTheDaemon) {
    std::uint8_t out[VBUS_UNPLUG_RECORD_SIZE];
    // The tool's record is filled from an unsigned 32-bit port, while the daemon's parser hands
    // the port back as an int.
    vbus_encode_unplug({static_cast<std::uint32_t>(contract::kVbusPort)}, out);
    EXPECT_EQ(bytes(out), contract::vbus_unplug_golden());

    int port = 0;
    ASSERT_EQ(drivers::vbus::parse_unplug(contract::vbus_unplug_golden(), port), 0);
    EXPECT_EQ(port, contract::kVbusPort);
}

}  // namespace
