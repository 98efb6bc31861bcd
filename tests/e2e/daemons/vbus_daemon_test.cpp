// The older driver's requests against the real older-driver daemon (emulated host):
// finding it, free ports as devices are plugged in and out, and a full controller.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/driver_test_support.h"
#include "usbip/usbip_windows.h"

namespace {

// Drives the client-side vbus calls against a real driver daemon started for each test, and checks
// that both sides agree on which ports are free and what a port holds. The fixture starts the
// daemon with an emulated host; the tests then open handles, plug devices in, describe and unplug
// them, and ask for the next free port or a port's details after a step. Describing a port belongs
// to the handle that plugged the device in, so that handle stays open while a second one plays the
// outsider.
class VbusDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(talv_test::driver_dir().empty()) << "TALV_DRIVER_DIR not set";
        ASSERT_TRUE(daemon.start(talv_test::driver_dir() + "/vhci/usbip_vbus_driver",
                                 {"--host=emulated"}, USBVBUS_CLASS_GUID));
    }

    static usbip_usb_device device(std::uint32_t devnum) {
        usbip_usb_device d{};
        d.busnum = 1;
        d.devnum = devnum;
        d.speed = 2;
        d.idVendor = 0x046d;
        d.idProduct = 0xc077;
        d.bNumInterfaces = 1;
        return d;
    }

    talv_test::DevioRegistry registry;
    talv_test::DriverProcess daemon;
};

TEST_F(VbusDaemonTest, FreePortsFollowPlugInAndUnplugUntilTheControllerIsFull) {
    char path[256];
    ASSERT_EQ(usbip_vbus_dev_node_name(path, sizeof path), path);
    EXPECT_EQ(std::string(path), talv_test::interface_path(USBVBUS_CLASS_GUID));

    devio::Device driver = open_vbus_driver();
    ASSERT_TRUE(driver.valid());
    EXPECT_EQ(vbus_get_free_port(driver), 1);
    for (int port = 1; port <= 3; ++port) {
        ASSERT_EQ(vbus_plugin(driver, device(static_cast<std::uint32_t>(port)), 3, 1, 2, port), 0);
    }
    EXPECT_EQ(vbus_get_free_port(driver), 4);
    ASSERT_EQ(vbus_unplug(driver, 2), 0);
    EXPECT_EQ(vbus_get_free_port(driver), 2);

    // Port 2 was just freed while 1 and 3 are taken, so the loop fills 2 and goes on from 4. It
    // ends once the answer is no longer positive, which the next check pins to -1.
    for (int port = vbus_get_free_port(driver); port > 0; port = vbus_get_free_port(driver)) {
        ASSERT_EQ(vbus_plugin(driver, device(static_cast<std::uint32_t>(port)), 3, 1, 2, port), 0)
            << port;
    }
    EXPECT_EQ(vbus_get_free_port(driver), -1);
    EXPECT_EQ(vbus_unplug(driver, 127), 0);
    EXPECT_EQ(vbus_get_free_port(driver), 127);
}

}  // namespace

namespace {

// The tool's port description meets the daemon's reading of it, and any other handle
// reads the device back; texts longer than their fields are cut, never overrun.
TEST_F(VbusDaemonTest, APortDescribedByItsPluggerIsReadBackByAnyHandle) {
    devio::Device driver = open_vbus_driver();
    ASSERT_TRUE(driver.valid());
    usbip_usb_device d = device(9);
    d.speed = 5;
    const int port = vbus_get_free_port(driver);
    ASSERT_EQ(vbus_plugin(driver, d, 8, 6, 0x50, port), 0);
    // Longer than the host field: the reader below gets VBUS_INFO_HOST_SIZE - 1 characters, which
    // leaves room for the terminator.
    const std::string long_host(300, 'h');
    ASSERT_EQ(vbus_describe_port(driver, port, "2-1.3", long_host.c_str()), 0);

    devio::Device reader = open_vbus_driver();
    vbus_port_info info;
    ASSERT_EQ(vbus_get_port_info(reader, port, info), 0);
    EXPECT_EQ(info.port, static_cast<std::uint32_t>(port));
    EXPECT_EQ(info.devid, 0x00010009u);
    EXPECT_EQ(info.vendor, 0x046d);
    EXPECT_EQ(info.product, 0xc077);
    EXPECT_EQ(info.speed, 5);
    EXPECT_EQ(info.inum, 1);
    EXPECT_EQ(std::string(info.busid), "2-1.3");
    EXPECT_EQ(std::string(info.host), std::string(VBUS_INFO_HOST_SIZE - 1, 'h'));
    EXPECT_EQ(vbus_describe_port(reader, port, "9-9", "elsewhere"), -1)
        << "only the handle that plugged it in describes it";

    ASSERT_EQ(vbus_unplug(driver, port), 0);
    // Asking about an emptied port still succeeds with 0; the caller tells it from a plugged one
    // by port number 0 in the answer.
    ASSERT_EQ(vbus_get_port_info(reader, port, info), 0);
    EXPECT_EQ(info.port, 0u);
    EXPECT_EQ(std::string(info.busid), "");
}

}  // namespace
