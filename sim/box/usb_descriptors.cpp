/*
 * Builds descriptors as byte vectors from a device record, without keeping any state. The
 * interface list decides between three layouts: a mouse, a camera, or otherwise a pair of bulk
 * endpoints. add_functions announces the endpoints and endpoint_kind tells the URB session how to
 * serve them; both apply the same tests in the same order, so a change to one needs the matching
 * change in the other. String indexes in the device descriptor likewise have to match the cases of
 * string_descriptor.
 */
#include "sim/box/usb_descriptors.h"

#include <initializer_list>
#include <string>

namespace boxsim {
namespace {

using Bytes = std::vector<uint8_t>;

// Byte by byte: GCC 12 misreads a vector insert of a short list as an overflow.
void append(Bytes& b, std::initializer_list<uint8_t> bytes) {
    for (uint8_t v : bytes) b.push_back(v);
}

constexpr uint8_t kTypeDevice = 1;
constexpr uint8_t kTypeConfiguration = 2;
constexpr uint8_t kTypeString = 3;
constexpr uint8_t kTypeInterface = 4;
constexpr uint8_t kTypeEndpoint = 5;
constexpr uint8_t kTypeQualifier = 6;
constexpr uint8_t kTypeAssociation = 11;
constexpr uint8_t kTypeHid = 0x21;
constexpr uint8_t kTypeHidReport = 0x22;

constexpr uint8_t kAttrBulk = 2;
constexpr uint8_t kAttrInterrupt = 3;
constexpr uint8_t kAttrIsoAsync = 0x05;

constexpr uint32_t kHighSpeed = 3;

// A three-button wheel mouse with the four-byte boot report.
const Bytes kMouseReport = {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05,
                            0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03,
                            0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05,
                            0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f,
                            0x75, 0x08, 0x95, 0x03, 0x81, 0x06, 0xc0, 0xc0};

// USB descriptors are little-endian: 0x0200 is stored as 00 02.
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Exactly one interface is required; a HID interface listed first beside others gets the bulk
// layout.
bool is_mouse(const UsbDevice& d) {
    return d.interfaces.size() == 1 && d.interfaces[0].cls == 0x03;
}
bool is_camera(const UsbDevice& d) {
    return !d.interfaces.empty() && d.interfaces[0].cls == 0x0e;
}
bool is_high_speed(const UsbDevice& d) {
    return d.speed == kHighSpeed;
}

void add_interface(Bytes& b, uint8_t number, uint8_t alt, uint8_t endpoints,
                   const UsbInterface& intf) {
    append(b,
           {9, kTypeInterface, number, alt, endpoints, intf.cls, intf.subclass, intf.protocol, 0});
}

void add_endpoint(Bytes& b, uint8_t address, uint8_t attributes, uint16_t max_packet,
                  uint8_t interval) {
    append(b, {7, kTypeEndpoint, address, attributes});
    put16(b, max_packet);
    b.push_back(interval);
}

void add_functions(Bytes& b, const UsbDevice& d) {
    if (is_mouse(d)) {
        add_interface(b, 0, 0, 1, d.interfaces[0]);
        // The report descriptor's length is a 16-bit field whose high byte is fixed at 0 here, so
        // kMouseReport must stay below 256 bytes. The host uses this length when it fetches the
        // report descriptor.
        append(b, {9, kTypeHid, 0x11, 0x01, 0, 1, kTypeHidReport,
                   static_cast<uint8_t>(kMouseReport.size()), 0});
        // Bit 7 of an address marks IN, so 0x81 is endpoint 1 IN. The packet size of 4 holds one
        // whole mouse report.
        add_endpoint(b, 0x81, kAttrInterrupt, 4, 10);
        return;
    }
    if (is_camera(d)) {
        // Control interface, then the streaming interface whose alternate 1 streams.
        append(b, {8, kTypeAssociation, 0, 2, 0x0e, 0x03, 0x00, 0});
        add_interface(b, 0, 0, 0, d.interfaces[0]);
        // Alternate 0 has no endpoint, so the interface claims no isochronous bandwidth until the
        // host selects alternate 1.
        add_interface(b, 1, 0, 0, d.interfaces[1]);
        add_interface(b, 1, 1, 1, d.interfaces[1]);
        add_endpoint(b, 0x81, kAttrIsoAsync, 1024, 1);
        return;
    }
    // High-speed bulk endpoints must use 512-byte packets; 64 is the most that full speed allows.
    uint16_t max_packet = is_high_speed(d) ? 512 : 64;
    for (size_t i = 0; i < d.interfaces.size(); ++i) {
        add_interface(b, static_cast<uint8_t>(i), 0, 2, d.interfaces[i]);
        add_endpoint(b, 0x81, kAttrBulk, max_packet, 0);
        add_endpoint(b, 0x02, kAttrBulk, max_packet, 0);
    }
}

Bytes utf16_string(const std::string& text) {
    // The length byte counts the two header bytes and two per character: "Simulated" gives 2 + 2 *
    // 9 = 20. It fits one byte for texts of up to 126 characters.
    Bytes b = {static_cast<uint8_t>(2 + 2 * text.size()), kTypeString};
    for (char c : text) put16(b, static_cast<uint8_t>(c));
    return b;
}

}  // namespace

Bytes device_descriptor(const UsbDevice& d) {
    Bytes b = {18, kTypeDevice};
    put16(b, 0x0200);
    append(b, {d.dev_class, d.dev_subclass, d.dev_protocol, 64});
    put16(b, d.id_vendor);
    put16(b, d.id_product);
    put16(b, d.bcd_device);
    // String indexes for manufacturer, product and serial number, then the number of
    // configurations.
    append(b, {1, 2, 3, 1});
    return b;
}

Bytes configuration_descriptor(const UsbDevice& d) {
    // The functions are built first because the total length stands in front of them. For a mouse
    // they take 9 + 9 + 7 = 25 bytes, so the total is 34.
    Bytes body;
    add_functions(body, d);
    Bytes b = {9, kTypeConfiguration};
    put16(b, static_cast<uint16_t>(9 + body.size()));
    // The interface count leaves out alternate settings. Configuration value 1 follows, no string,
    // bus power, and 50 units of 2 mA, which is 100 mA.
    append(b, {static_cast<uint8_t>(d.interfaces.size()), 1, 0, 0x80, 50});
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

std::optional<Bytes> device_qualifier(const UsbDevice& d) {
    if (!is_high_speed(d)) return std::nullopt;
    Bytes b = {10, kTypeQualifier};
    put16(b, 0x0200);
    append(b, {d.dev_class, d.dev_subclass, d.dev_protocol, 64, 1, 0});
    return b;
}

std::optional<Bytes> string_descriptor(const UsbDevice& d, uint8_t index) {
    switch (index) {
        case 0:
            // The one language offered is 0x0409, US English, low byte first.
            return Bytes{4, kTypeString, 0x09, 0x04};
        case 1:
            return utf16_string("Simulated");
        case 2:
            return utf16_string("Device " + d.busid);
        case 3:
            // With devnum 3 and bus id 1-2 this gives "SIM3-1-2", so devices with different bus
            // ids or numbers can be told apart.
            return utf16_string("SIM" + std::to_string(d.devnum) + "-" + d.busid);
        default:
            return std::nullopt;
    }
}

std::optional<Bytes> hid_report_descriptor(const UsbDevice& d) {
    if (!is_mouse(d)) return std::nullopt;
    return kMouseReport;
}

EndpointKind endpoint_kind(const UsbDevice& d, uint32_t ep, bool in) {
    // Endpoint 0 is control in both directions on any device; the direction matters for the
    // others.
    if (ep == 0) return EndpointKind::control;
    if (is_mouse(d)) return ep == 1 && in ? EndpointKind::interrupt : EndpointKind::none;
    if (is_camera(d)) return ep == 1 && in ? EndpointKind::isochronous : EndpointKind::none;
    if (ep == 1 && in) return EndpointKind::bulk;
    if (ep == 2 && !in) return EndpointKind::bulk;
    return EndpointKind::none;
}

}  // namespace boxsim
