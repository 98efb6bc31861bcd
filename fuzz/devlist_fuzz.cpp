// The reading of a device-list reply (OP_REP_DEVLIST) from arbitrary bytes: the
// op_common header with its checks, then the count and the device and interface
// records, as a box's bytes would arrive on the connection.
//
// Beyond "no crash, no stray access" it checks the bounds that hold for every input:
// at most 256 devices, each with exactly its announced interfaces, and a complete
// reading only when every announced device came.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "usbip/usbip_network.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t offset = 0;
    const usbip_reader read = [&](void* buffer, std::size_t length) -> int {
        if (length > size - offset) return -1;
        std::memcpy(buffer, data + offset, length);
        offset += length;
        return static_cast<int>(length);
    };
    op_common header{};
    if (read(&header, sizeof header) < 0) return 0;
    std::uint16_t code = OP_REP_DEVLIST;
    if (usbip_check_op_common(header, code) < 0) return 0;
    if (code != OP_REP_DEVLIST) std::abort();

    usbip_devlist list;
    const int rc = usbip_read_devlist(read, list);
    if (list.devices.size() > USBIP_DEVLIST_MAX_DEVICES) std::abort();
    if (list.count > 0 && list.devices.size() > static_cast<std::size_t>(list.count)) std::abort();
    if (rc == 0 && list.devices.size() != static_cast<std::size_t>(list.count)) std::abort();
    for (const usbip_exported_device& device : list.devices) {
        if (device.interfaces.size() != device.udev.bNumInterfaces) std::abort();
    }
    if (list.failed_interface >= 0 && list.failed_device < 0) std::abort();
    return 0;
}
