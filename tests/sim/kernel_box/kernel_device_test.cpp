// kernel_box's reading of a device from sysfs, on a folder laid out as the kernel lays
// out /sys: attributes as the kernel prints them, interfaces from their folders or from
// the configuration descriptor, and the device record built from them.
#include "sim/kernel_box/kernel_device.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using kernelbox::InterfaceClass;

namespace {

// Device descriptor (18 bytes), then configuration 1: a mass-storage interface with one
// alternate setting more, and a HID interface; then configuration 2 with a vendor one.
std::vector<uint8_t> descriptors() {
    // The device descriptor keeps zeros apart from its length and type, so the first configuration
    // starts at byte 18. The zero-length case below depends on that offset.
    std::vector<uint8_t> d(18, 0);
    d[0] = 18;
    d[1] = 1;
    // The total length, 43, is the sum of the rows: 9 + 9 + 7 + 9 + 9. Adding or removing a row
    // means changing it as well.
    const std::vector<uint8_t> config1 = {
        9, 2, 43,   0, 2, 1,    0, 0x80, 50,  // configuration 1, two interfaces
        9, 4, 0,    0, 2, 8,    6, 0x50, 0,   // interface 0 alt 0: mass storage
        7, 5, 0x81, 2, 0, 2,    0,            // an endpoint
        9, 4, 0,    1, 0, 0xff, 0, 0,    0,   // interface 0 alt 1: ignored
        9, 4, 1,    0, 1, 3,    1, 1,    0,   // interface 1: keyboard
    };
    // Its total is 18 = 9 + 9. The subclass 0x42 occurs nowhere in configuration 1, so finding it
    // shows that the second configuration was picked.
    const std::vector<uint8_t> config2 = {
        9, 2, 18, 0, 1, 2,    0,    0x80, 50,  // configuration 2
        9, 4, 0,  0, 0, 0xff, 0x42, 1,    0,
    };
    d.insert(d.end(), config1.begin(), config1.end());
    d.insert(d.end(), config2.begin(), config2.end());
    return d;
}

// Gives each test its own small sysfs tree with one device, 2-1, whose root is passed to the
// reader in place of the real one. The tree starts without interface folders; a test that wants
// them calls add_interface first.
class KernelDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/talv_kernel_box_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        device = root + "/devices/pci0000:00/0000:00:03.0/usb2/2-1";
        fs::create_directories(device);
        fs::create_directories(root + "/bus/usb/devices");
        // The bus folder holds only a link, while the attributes lie in the device's real folder.
        // The first test expects the path of that real folder, with the temporary root replaced by
        // /sys.
        fs::create_directory_symlink(device, root + "/bus/usb/devices/2-1");
        // Values keep the kernel's formatting: ids and classes in hex without a prefix, and a
        // leading blank in bNumInterfaces, which the reader has to accept.
        const std::pair<const char*, const char*> attributes[] = {
            {"busnum", "2"},
            {"devnum", "3"},
            {"speed", "5000"},
            {"idVendor", "46f4"},
            {"idProduct", "0001"},
            {"bcdDevice", "0000"},
            {"bDeviceClass", "00"},
            {"bDeviceSubClass", "00"},
            {"bDeviceProtocol", "00"},
            {"bConfigurationValue", "1"},
            {"bNumConfigurations", "2"},
            {"bNumInterfaces", " 2"},
        };
        for (const auto& [name, value] : attributes)
            write(device + "/" + name, std::string(value) + "\n");
        const auto raw = descriptors();
        // Built from an iterator pair because the descriptors contain zero bytes, at which a C
        // string would end.
        write(device + "/descriptors", std::string(raw.begin(), raw.end()));
    }
    void TearDown() override { fs::remove_all(root); }

    static void write(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }

    // Subclass and protocol are the same for each folder, so tests can tell interfaces apart by
    // number and class alone.
    void add_interface(const std::string& name, const char* number, const char* cls) {
        const std::string dir = device + "/" + name;
        fs::create_directory(dir);
        write(dir + "/bInterfaceNumber", std::string(number) + "\n");
        write(dir + "/bInterfaceClass", std::string(cls) + "\n");
        write(dir + "/bInterfaceSubClass", "06\n");
        write(dir + "/bInterfaceProtocol", "50\n");
    }

    std::string root, device;
};

TEST_F(KernelDeviceTest, ReadsTheAttributesAndTheRecordCarriesThem) {
    // Interface 1 is created before interface 0, so a result in creation order would fail the
    // checks below.
    add_interface("2-1:1.1", "01", "03");
    add_interface("2-1:1.0", "00", "08");
    std::string error;
    auto dev = kernelbox::read_kernel_device(root, "2-1", error);
    ASSERT_TRUE(dev) << error;
    EXPECT_EQ(dev->path, "/sys/devices/pci0000:00/0000:00:03.0/usb2/2-1");
    EXPECT_EQ(dev->speed, 5u);
    ASSERT_EQ(dev->interfaces.size(), 2u);
    EXPECT_EQ(dev->interfaces[0].cls, 8);  // in interface order, not folder order
    EXPECT_EQ(dev->interfaces[1].cls, 3);

    // The record is checked in three parts: the path from byte 0, the bus id from 256 and the
    // numbers from 288. Reading the first two as C strings also needs a NUL after each text.
    const auto r = kernelbox::encode_device(*dev);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data())), dev->path);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 256)), "2-1");
    const std::vector<uint8_t> numbers(r.begin() + 288, r.end());
    // Bus number, device number and speed take four bytes each, high byte first; then vendor,
    // product and device release take two each. The last six bytes are class, subclass, protocol,
    // configuration value, configuration count and interface count: 12 + 6 + 6 = 24.
    const std::vector<uint8_t> expected = {0,    0,    0, 2, 0, 0, 0, 3, 0, 0, 0, 5,
                                           0x46, 0xf4, 0, 1, 0, 0, 0, 0, 0, 1, 2, 2};
    EXPECT_EQ(numbers, expected);
    EXPECT_EQ(kernelbox::encode_interface(dev->interfaces[0]),
              (std::array<uint8_t, 4>{8, 6, 0x50, 0}));
}

TEST_F(KernelDeviceTest, WithoutInterfaceFoldersTheConfigurationDescriptorGivesThem) {
    std::string error;
    auto dev = kernelbox::read_kernel_device(root, "2-1", error);
    ASSERT_TRUE(dev) << error;
    ASSERT_EQ(dev->interfaces.size(), 2u);
    EXPECT_EQ(dev->interfaces[0].cls, 8);
    EXPECT_EQ(dev->interfaces[0].protocol, 0x50);
    EXPECT_EQ(dev->interfaces[1].cls, 3);

    // An unconfigured device: the first configuration counts.
    write(device + "/bConfigurationValue", "\n");
    // The blank attribute reads as 0, which no configuration here has as its value. Two interfaces
    // can then only come from configuration 1, as configuration 2 has one.
    dev = kernelbox::read_kernel_device(root, "2-1", error);
    ASSERT_TRUE(dev) << error;
    EXPECT_EQ(dev->configuration_value, 0);
    EXPECT_EQ(dev->interfaces.size(), 2u);
}

TEST(KernelDescriptors, PicksTheConfigurationAndSurvivesTruncatedOrBrokenBytes) {
    const auto raw = descriptors();
    const auto second = kernelbox::interfaces_from_descriptors(raw, 2);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].subclass, 0x42);
    EXPECT_TRUE(kernelbox::interfaces_from_descriptors(raw, 7).empty());
    // Tries each length from 0 to 78 of the 79 bytes, so cuts fall inside headers as well as
    // between descriptors. What is left may give fewer interfaces, but not more than the two of
    // configuration 1.
    for (size_t cut = 0; cut < raw.size(); ++cut) {
        std::vector<uint8_t> part(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_LE(kernelbox::interfaces_from_descriptors(part, 1).size(), 2u);
    }
    std::vector<uint8_t> zero_length = raw;
    // Byte 18 is the length of configuration 1. A walk that steps by this length would stay on the
    // same byte for good if it did not stop.
    zero_length[18] = 0;  // a descriptor of length 0 ends the walk
    EXPECT_TRUE(kernelbox::interfaces_from_descriptors(zero_length, 1).empty());
}

TEST(KernelSpeed, MapsTheKernelsTextToTheWireCode) {
    // 10000 and 20000 share code 6, and a text that is empty or not a known speed gives 0.
    const std::pair<const char*, uint32_t> cases[] = {
        {"1.5", 1},   {"12", 2},    {"480", 3}, {"5000", 5},
        {"10000", 6}, {"20000", 6}, {"", 0},    {"53", 0},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(kernelbox::usbip_speed(text), code) << text;
}

TEST_F(KernelDeviceTest, AMissingDeviceOrAttributeOrABadBusIdIsAnError) {
    std::string error;
    EXPECT_FALSE(kernelbox::read_kernel_device(root, "2-9", error));
    EXPECT_NE(error.find("no device 2-9"), std::string::npos) << error;
    // The last id has 33 characters, more than the 32 bytes between offsets 256 and 288 of the
    // record. The others are empty or would lead to a different folder when joined to a path.
    for (const char* bad : {"", "../2-1", "..", "2-1/..", "012345678901234567890123456789012"}) {
        EXPECT_FALSE(kernelbox::read_kernel_device(root, bad, error)) << bad;
    }
    fs::remove(device + "/idVendor");
    EXPECT_FALSE(kernelbox::read_kernel_device(root, "2-1", error));
    EXPECT_NE(error.find("idVendor"), std::string::npos) << error;
}

}  // namespace
