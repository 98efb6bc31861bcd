// The box simulator's own writing and reading of USB/IP against the golden records the
// product's codec is held to: the device record it exports, and its answer to the golden
// GET_DESCRIPTOR submit.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "contract/golden_vectors.h"
#include "sim/box/devices.h"
#include "sim/box/urb_session.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

boxsim::UsbDevice example_device() {
    boxsim::UsbDevice d = boxsim::default_device(0);
    d.path = contract::kUsbipPath;
    d.busid = contract::kBusid;
    d.busnum = contract::kUsbipBusnum;
    d.devnum = contract::kUsbipDevnum;
    d.speed = contract::kSpeed;
    d.id_vendor = contract::kVendor;
    d.id_product = contract::kProduct;
    d.bcd_device = contract::kBcdDevice;
    d.dev_class = d.dev_subclass = d.dev_protocol = 0;
    return d;
}

TEST(BoxSimGolden, ExportsTheGoldenDeviceRecord) {
    const auto record = boxsim::encode_device(example_device(), 1);
    EXPECT_EQ(Bytes(record.begin(), record.end()), contract::usbip_device_golden());
}

TEST(BoxSimGolden, AnswersTheGoldenSubmitWithTheGoldenReply) {
    boxsim::UrbSession session(example_device());
    std::vector<std::uint8_t> in = contract::usbip_submit_golden();
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(session.consume(in, out));
    EXPECT_TRUE(in.empty());
    ASSERT_EQ(out.size(), boxsim::kUrbHeaderSize + contract::kUrbLength);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + boxsim::kUrbHeaderSize),
              contract::usbip_ret_submit_golden());
    EXPECT_EQ(out[boxsim::kUrbHeaderSize + 1], 0x01);  // a device descriptor follows
}

}  // namespace
