/*
 * Reads one USB device's sysfs attributes into a KernelDevice and packs that into the
 * fixed-layout, big-endian records of a USB/IP reply. read_kernel_device drives the reading: it
 * checks the bus id, resolves the folder and parses the numeric attributes. The interface folders
 * are tried first, and the raw descriptors when those give nothing. The encode functions touch no
 * files, so a caller can read first and build its reply afterwards. Nothing is cached, so a second
 * read can give different values for the same device.
 */
#include "sim/kernel_box/kernel_device.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "sim/box/wire_bytes.h"

namespace kernelbox {
namespace {

using boxsim::put_be16;
using boxsim::put_be32;

// Longer attribute text is cut at this size, not refused.
constexpr size_t kMaxAttributeSize = 256;
constexpr size_t kMaxDescriptorsSize = 64 * 1024;
constexpr uint8_t kConfigurationType = 2;
constexpr uint8_t kInterfaceType = 4;
constexpr size_t kDeviceDescriptorSize = 18;

// Gives nothing when the file cannot be opened, but an empty string when it is empty or blank.
std::optional<std::string> read_text(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string text(kMaxAttributeSize, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A read that hits end of file sets the stream's fail state, yet gcount still holds the bytes
    // that arrived.
    text.resize(static_cast<size_t>(in.gcount()));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    size_t start = text.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : text.substr(start);
}

// Parses a whole attribute as a number in `base`; attributes may be right-aligned.
std::optional<unsigned long> read_number(const std::string& path, int base) {
    auto text = read_text(path);
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    unsigned long v = std::strtoul(text->c_str(), &end, base);
    // The number must fill the whole text: in base 10 "12" gives 12, while "12x" stops at the x
    // and gives nothing.
    if (*end != '\0') return std::nullopt;
    return v;
}

// A file that cannot be opened gives no bytes, which the descriptor walk turns into no interfaces.
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes;
    if (!in) return bytes;
    bytes.resize(kMaxDescriptorsSize);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// The interface folders "BUSID:C.I" of the active configuration, in interface order.
std::vector<InterfaceClass> interfaces_from_folders(const std::string& dir,
                                                    const std::string& busid) {
    // The interface number is kept beside each class only as the sort key, since readdir promises
    // no order.
    std::vector<std::pair<unsigned long, InterfaceClass>> found;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return {};
    // The colon keeps out devices further down the tree: for "1-1", the folder "1-1:1.0" matches
    // and "1-1.2" does not.
    const std::string prefix = busid + ":";
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string sub = dir + "/" + name + "/";
        auto number = read_number(sub + "bInterfaceNumber", 16);
        auto cls = read_number(sub + "bInterfaceClass", 16);
        auto subclass = read_number(sub + "bInterfaceSubClass", 16);
        auto protocol = read_number(sub + "bInterfaceProtocol", 16);
        // A folder with an unreadable attribute is passed over; the rest of the device still
        // counts.
        if (!number || !cls || !subclass || !protocol) continue;
        found.push_back(
            {*number, InterfaceClass{static_cast<uint8_t>(*cls), static_cast<uint8_t>(*subclass),
                                     static_cast<uint8_t>(*protocol)}});
    }
    closedir(d);
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<InterfaceClass> result;
    for (const auto& f : found) result.push_back(f.second);
    return result;
}

}  // namespace

// The codes follow the kernel's usb_device_speed, where 4 is wireless, so 5000 maps to 5. Unknown
// or empty text gives 0.
uint32_t usbip_speed(const std::string& s) {
    if (s == "1.5") return 1;
    if (s == "12") return 2;
    if (s == "480") return 3;
    if (s == "5000") return 5;
    if (s == "10000" || s == "20000") return 6;
    return 0;
}

// Walks the descriptors by their own length bytes. A configuration descriptor switches collecting
// on or off, and the interface descriptors after it belong to that configuration until the next
// one.
std::vector<InterfaceClass> interfaces_from_descriptors(const std::vector<uint8_t>& raw,
                                                        uint8_t config) {
    std::vector<InterfaceClass> result;
    bool in_wanted = false;
    bool wanted_seen = false;
    // Starts behind the device descriptor; input shorter than that starts at its end, so the loop
    // never runs.
    size_t i = raw.size() >= kDeviceDescriptorSize ? kDeviceDescriptorSize : raw.size();
    while (i + 2 <= raw.size()) {
        const uint8_t length = raw[i];
        const uint8_t type = raw[i + 1];
        // A length of 0 would keep the walk in place for good, and one beyond the buffer would
        // read outside it. Either ends the walk, keeping what was found so far.
        if (length < 2 || i + length > raw.size()) break;
        if (type == kConfigurationType && length >= 6) {
            // The wanted configuration has been read in full once another one begins.
            if (wanted_seen) break;
            // Byte 5 is the configuration's value. With config 0 the first configuration matches,
            // and the check above stops at the second.
            in_wanted = config == 0 || raw[i + 5] == config;
            wanted_seen = in_wanted;
        } else if (type == kInterfaceType && length >= 9 && in_wanted && raw[i + 3] == 0) {
            // Alternate settings other than 0 were filtered out, or one interface would be listed
            // several times. Bytes 5 to 7 are its class, subclass and protocol: 08 06 50 gives
            // class 8, subclass 6, protocol 0x50.
            result.push_back(InterfaceClass{raw[i + 5], raw[i + 6], raw[i + 7]});
        }
        i += length;
    }
    return result;
}

std::optional<KernelDevice> read_kernel_device(const std::string& sysfs, const std::string& busid,
                                               std::string& error) {
    // The id becomes a path component below, so a slash or a leading dot is refused. The limit of
    // 31 leaves room for the NUL in the record's 32-byte field.
    if (busid.empty() || busid.size() > 31 || busid.find('/') != std::string::npos ||
        busid[0] == '.') {
        error = "bad bus id '" + busid + "'";
        return std::nullopt;
    }
    const std::string dir = sysfs + "/bus/usb/devices/" + busid;
    KernelDevice dev;
    dev.busid = busid;
    char real[PATH_MAX];
    // Resolves links to the device's real folder, and also serves as the test that the device
    // exists.
    if (realpath(dir.c_str(), real) == nullptr) {
        error = "no device " + busid + ": " + std::strerror(errno);
        return std::nullopt;
    }
    dev.path = real;
    // The path a box reports starts at /sys, whatever root this one reads.
    if (dev.path.compare(0, sysfs.size(), sysfs) == 0 && sysfs != "/sys")
        dev.path = "/sys" + dev.path.substr(sysfs.size());
    struct Field {
        const char* name;
        int base;
        unsigned long* value;
    };
    unsigned long busnum = 0, devnum = 0, vendor = 0, product = 0, bcd = 0, cls = 0, subclass = 0,
                  protocol = 0, num_configs = 0;
    // The bases match how sysfs prints each attribute: idVendor "1d6b" is hexadecimal, busnum "12"
    // is decimal twelve.
    const Field fields[] = {
        {"busnum", 10, &busnum},
        {"devnum", 10, &devnum},
        {"idVendor", 16, &vendor},
        {"idProduct", 16, &product},
        {"bcdDevice", 16, &bcd},
        {"bDeviceClass", 16, &cls},
        {"bDeviceSubClass", 16, &subclass},
        {"bDeviceProtocol", 16, &protocol},
        {"bNumConfigurations", 10, &num_configs},
    };
    // These attributes are required, and one that is missing or malformed fails the whole read.
    // Speed and configuration value, read further down, fall back to 0 instead.
    for (const Field& f : fields) {
        auto v = read_number(dir + "/" + f.name, f.base);
        if (!v) {
            error = "device " + busid + ": no attribute " + f.name;
            return std::nullopt;
        }
        *f.value = *v;
    }
    dev.busnum = static_cast<uint32_t>(busnum);
    dev.devnum = static_cast<uint32_t>(devnum);
    dev.id_vendor = static_cast<uint16_t>(vendor);
    dev.id_product = static_cast<uint16_t>(product);
    dev.bcd_device = static_cast<uint16_t>(bcd);
    dev.dev_class = static_cast<uint8_t>(cls);
    dev.dev_subclass = static_cast<uint8_t>(subclass);
    dev.dev_protocol = static_cast<uint8_t>(protocol);
    dev.num_configurations = static_cast<uint8_t>(num_configs);
    dev.speed = usbip_speed(read_text(dir + "/speed").value_or(""));
    // An unconfigured device shows an empty bConfigurationValue.
    dev.configuration_value =
        static_cast<uint8_t>(read_number(dir + "/bConfigurationValue", 10).value_or(0));
    dev.interfaces = interfaces_from_folders(dir, busid);
    if (dev.interfaces.empty())
        dev.interfaces =
            interfaces_from_descriptors(read_bytes(dir + "/descriptors"), dev.configuration_value);
    return dev;
}

// The offsets add up without gaps: 256 bytes of path, 32 of bus id, three 32-bit numbers up to
// 300, three 16-bit ones up to 306, then six single bytes to 312.
std::array<uint8_t, kDeviceRecordSize> encode_device(const KernelDevice& dev) {
    std::array<uint8_t, kDeviceRecordSize> r{};
    // The array starts zeroed, so copying at most 255 of 256 bytes, and 31 of 32 for the bus id,
    // leaves each text NUL-terminated.
    std::memcpy(r.data(), dev.path.data(), std::min<size_t>(dev.path.size(), 255));
    std::memcpy(r.data() + 256, dev.busid.data(), std::min<size_t>(dev.busid.size(), 31));
    put_be32(r.data() + 288, dev.busnum);
    put_be32(r.data() + 292, dev.devnum);
    put_be32(r.data() + 296, dev.speed);
    put_be16(r.data() + 300, dev.id_vendor);
    put_be16(r.data() + 302, dev.id_product);
    put_be16(r.data() + 304, dev.bcd_device);
    r[306] = dev.dev_class;
    r[307] = dev.dev_subclass;
    r[308] = dev.dev_protocol;
    r[309] = dev.configuration_value;
    r[310] = dev.num_configurations;
    // The count is one byte. Whoever appends interface records must stop at the same 255, or the
    // count and the records disagree.
    r[311] = static_cast<uint8_t>(std::min<size_t>(dev.interfaces.size(), 255));
    return r;
}

// The fourth byte is padding.
std::array<uint8_t, kInterfaceRecordSize> encode_interface(const InterfaceClass& intf) {
    return {intf.cls, intf.subclass, intf.protocol, 0};
}

}  // namespace kernelbox
