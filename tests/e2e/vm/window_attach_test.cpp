// The window's attach path against the kernel, run inside the test virtual machine by
// guest_test.sh: a stick exported by kernel_box is attached through the attach module as
// a double-click does it, shows in the attached-ports list and as a disk whose contents
// are the expected ones, and detach removes both.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "attach/vhci.h"
#include "platform/ui/testing.h"
#include "platform/ui/ui.h"
#include "tests/support/list_dialog.h"

namespace uit = platform::ui::testing;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? "" : v;
}

// The disk that came over USB/IP: its device hangs below vhci_hcd.
std::string attached_disk() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ec)) {
        const std::string name = entry.path().filename();
        if (name.rfind("sd", 0) != 0) continue;
        char real[PATH_MAX];
        if (realpath(entry.path().c_str(), real) != nullptr &&
            std::string(real).find("vhci_hcd") != std::string::npos)
            return name;
    }
    return "";
}

bool wait_until(const std::function<bool()>& pred, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::vector<char> read_head(const std::string& path, size_t size) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes(size);
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

class VmWindowAttachTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (env("TALV_IN_VM") != "1" || env("TALV_VM_BUSID").empty())
            GTEST_SKIP() << "runs in the test virtual machine (tests/e2e/vm/guest_test.sh)";
        uit::ensure_app();
        attach_manager_start();
        use_ude_driver = env("TALV_VM_DRIVER") == "vhci" ? 0 : 1;
        ASSERT_TRUE(dialog.Create());
        // The attached-ports list's columns: bus id, speed, vendor, product, host.
        for (int c = 0; c < 5; ++c) dialog.list.InsertColumn(c, "c", platform::ui::Align::Left, 60);
    }
    void TearDown() override {
        if (env("TALV_IN_VM") == "1" && !env("TALV_VM_BUSID").empty()) attach_manager_stop();
    }

    int attached_rows() {
        refresh_attached_ports(dialog.list);
        return dialog.list.GetItemCount();
    }

    talv_test::ListDialog dialog;
};

TEST_F(VmWindowAttachTest, AttachedStickIsListedReadsEqualAndDetachRemovesIt) {
    const std::string busid = env("TALV_VM_BUSID");
    ASSERT_GE(attach_port("127.0.0.1", "3240", busid), 0);
    ASSERT_TRUE(uit::pump_until([&] { return attached_rows() == 1; }, 15000));
    EXPECT_EQ(dialog.list.GetItemText(0, 0), busid);
    EXPECT_EQ(dialog.list.GetItemText(0, 4), "127.0.0.1");

    ASSERT_TRUE(wait_until([] { return !attached_disk().empty(); }, 20)) << "no disk";
    const size_t size = 4u << 20;
    const std::vector<char> expected = read_head(env("TALV_VM_EXPECTED"), size);
    ASSERT_EQ(expected.size(), size);
    EXPECT_TRUE(read_head("/dev/" + attached_disk(), size) == expected)
        << "the disk's first 4 MiB differ";

    EXPECT_EQ(detach_port(dialog.list.GetItemData(0)), 0);
    EXPECT_TRUE(uit::pump_until([&] { return attached_rows() == 0; }, 5000));
    EXPECT_TRUE(wait_until([] { return attached_disk().empty(); }, 5)) << "the disk stays";
}

TEST_F(VmWindowAttachTest, ADeviceTheBoxDoesNotExportIsRefusedAndNothingStays) {
    // The newer driver refuses the plug-in at once; the older one books a slot whose
    // worker gives up on the refused import.
    const int booked = attach_port("127.0.0.1", "3240", "9-9");
    if (use_ude_driver != 0) {
        EXPECT_LT(booked, 0);
    }
    uit::pump(1500);
    EXPECT_EQ(attached_rows(), 0);
    EXPECT_TRUE(attached_disk().empty());
}

}  // namespace
