// Standard USB descriptors of the simulated devices, as a host reads them with
// GET_DESCRIPTOR during enumeration.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/box/devices.h"

namespace boxsim {

enum class EndpointKind { none, control, bulk, interrupt, isochronous };

std::vector<uint8_t> device_descriptor(const UsbDevice& dev);
std::vector<uint8_t> configuration_descriptor(const UsbDevice& dev);
// Only for devices that can run at high speed; nullopt otherwise (the request stalls).
std::optional<std::vector<uint8_t>> device_qualifier(const UsbDevice& dev);
// Index 0 is the language table; nullopt for indexes the device has no string for.
std::optional<std::vector<uint8_t>> string_descriptor(const UsbDevice& dev, uint8_t index);
// The report descriptor of a HID interface; nullopt when the device has none.
std::optional<std::vector<uint8_t>> hid_report_descriptor(const UsbDevice& dev);

// What endpoint number `ep` is in the given direction (true = IN).
EndpointKind endpoint_kind(const UsbDevice& dev, uint32_t ep, bool in);

}  // namespace boxsim
