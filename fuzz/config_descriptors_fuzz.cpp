// kernel_box's reading of the interfaces from a device's raw descriptors (the sysfs
// "descriptors" file: the device descriptor, then each configuration with what it
// holds), from arbitrary bytes: the first byte is the configuration value asked for,
// the rest the file.
//
// Beyond "no crash, no stray access" it checks that every interface found is the class
// triple of a whole interface descriptor (alternate setting 0) inside the bytes, and that
// there are no more of them than such descriptors could fit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sim/kernel_box/kernel_device.h"

using kernelbox::InterfaceClass;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t config = data[0];
    const std::vector<std::uint8_t> raw(data + 1, data + size);
    const std::vector<InterfaceClass> found = kernelbox::interfaces_from_descriptors(raw, config);

    const std::size_t after_device = raw.size() > 18 ? raw.size() - 18 : 0;
    if (found.size() > after_device / 9) std::abort();
    // Each triple must stand at offsets 5..7 of some 9-byte-or-longer interface
    // descriptor of alternate setting 0 that lies wholly inside the bytes.
    for (const InterfaceClass& intf : found) {
        bool seen = false;
        for (std::size_t i = 18; !seen && i + 9 <= raw.size(); ++i) {
            seen = raw[i] >= 9 && raw[i + 1] == 4 && raw[i + 3] == 0 && i + raw[i] <= raw.size() &&
                   raw[i + 5] == intf.cls && raw[i + 6] == intf.subclass &&
                   raw[i + 7] == intf.protocol;
        }
        if (!seen) std::abort();
    }
    return 0;
}
