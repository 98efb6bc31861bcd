// The older driver's requests against the real older-driver daemon (emulated host):
// finding it, free ports as devices are plugged in and out, and a full controller.
#include <gtest/gtest.h>

#include <string>

#include "tests/drivers/driver_test_support.h"
#include "usbip/usbip_windows.h"

namespace {

// Every test gets its own registry and its own daemon process with an emulated host controller, so
// the ports one test takes are free again for the next.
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

    // Declared before the daemon so that it is built first and destroyed last; the daemon object
    // is gone before the registry is.
    talv_test::DevioRegistry registry;
    talv_test::DriverProcess daemon;
};

TEST_F(VbusDaemonTest, FreePortsFollowPlugInAndUnplugUntilTheControllerIsFull) {
    char path[256];
    ASSERT_EQ(usbip_vbus_dev_node_name(path, sizeof path), path);
    EXPECT_EQ(std::string(path), talv_test::interface_path(USBVBUS_CLASS_GUID));

    platform::devio::Device driver = open_vbus_driver();
    ASSERT_TRUE(driver.valid());
    EXPECT_EQ(vbus_get_free_port(driver), 1);
    for (int port = 1; port <= 3; ++port) {
        ASSERT_EQ(vbus_plugin(driver, device(static_cast<std::uint32_t>(port)), 3, 1, 2, port), 0);
    }
    EXPECT_EQ(vbus_get_free_port(driver), 4);
    // Ports 1 to 3 are taken here, so freeing 2 opens a gap below 4. The next answer must be that
    // gap, which shows that the lowest free port is offered.
    ASSERT_EQ(vbus_unplug(driver, 2), 0);
    EXPECT_EQ(vbus_get_free_port(driver), 2);

    // Fills the gap at 2 first and then goes on from 4. The loop ends on the first answer that is
    // not positive, and a failed plug-in leaves the test at once.
    for (int port = vbus_get_free_port(driver); port > 0; port = vbus_get_free_port(driver)) {
        ASSERT_EQ(vbus_plugin(driver, device(static_cast<std::uint32_t>(port)), 3, 1, 2, port), 0)
            << port;
    }
    // A full controller answers -1.
    EXPECT_EQ(vbus_get_free_port(driver), -1);
    EXPECT_EQ(vbus_unplug(driver, 127), 0);
    // With every other port taken, the one just freed is the only possible answer.
    EXPECT_EQ(vbus_get_free_port(driver), 127);
}

}  // namespace
