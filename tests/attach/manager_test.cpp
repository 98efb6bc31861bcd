// The attach manager's start and stop, and the driver entry points while no driver
// is present.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "attach/vhci.h"
#include "names/usb_ids.h"
#include "platform/sysinfo.h"
#include "platform/ui/testing.h"
#include "platform/ui/ui.h"
#include "tests/support/list_dialog.h"
#include "tests/support/scoped_seams.h"

namespace ui = platform::ui;

namespace {

TEST(AttachManager, StartFindsTheProgramDirectoryAndItsNamesStopReleasesThem) {
    attach_manager_start();
    const std::string program = platform::sysinfo::program_path();
    ASSERT_FALSE(program.empty());
    EXPECT_EQ(module_dir, program.substr(0, program.rfind('/') + 1));
    const bool has_names = access((module_dir + "usb.ids").c_str(), R_OK) == 0;
    // 046d is in every usb.ids.
    EXPECT_EQ(lookup_vendor_name(0x046d) != nullptr, has_names);
    attach_manager_stop();
    EXPECT_EQ(lookup_vendor_name(0x046d), nullptr);
}

using talv_test::ListDialog;

TEST(AttachManager, WithoutADriverRefreshKeepsOrEmptiesByDriverTypeAndAttachFails) {
    ui::testing::ensure_app();
    ListDialog dialog;
    ASSERT_TRUE(dialog.Create());
    for (int c = 0; c < 5; ++c) dialog.list.InsertColumn(c, "c", ui::Align::Left, 60);
    fill_port_row(dialog.list, 0, "1-1", 2, 0x1234, 0x5678, "10.0.0.1");
    fill_port_row(dialog.list, 1, "1-2", 3, 0x1234, 0x5679, "10.0.0.1");

    // A registry folder that does not exist: no driver, whatever runs on this machine.
    setenv("TALV_DEVIO_DIR", "/nonexistent/talverinoksum-test", 1);
    EXPECT_EQ(use_ude_driver, 1);
    refresh_attached_ports(dialog.list);  // the newer driver's listing fails: no change
    EXPECT_EQ(dialog.list.GetItemCount(), 2);
    {
        talv_test::ScopedDriverChoice older(0);
        refresh_attached_ports(dialog.list);  // no slot holds a port
        EXPECT_EQ(dialog.list.GetItemCount(), 0);
    }

    std::string path = "stale";
    EXPECT_EQ(driver_dev_path(path), -1);
    EXPECT_LT(attach_port("10.0.0.1", "3240", "1-1"), 0);
    EXPECT_NE(detach_port(0), 0);
}

}  // namespace
