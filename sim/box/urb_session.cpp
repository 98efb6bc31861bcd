/*
 * Cuts a byte stream into URB requests and answers them in arrival order from state held in
 * memory, without waiting for anything. consume measures the next request, hands it to submit or
 * unlink, and leaves an incomplete tail for its next call. submit chooses a handler by endpoint
 * kind; the handler returns a Reply, which submit writes out as header, data and iso descriptors.
 * The configuration, alternate setting, report count, frame number and loopback bytes live in the
 * session and carry over from one request to the next.
 */
#include "sim/box/urb_session.h"

#include <algorithm>

#include "sim/box/usb_descriptors.h"
#include "sim/box/wire_bytes.h"

namespace boxsim {
namespace {

constexpr uint32_t kCmdSubmit = 1;
constexpr uint32_t kCmdUnlink = 2;
constexpr uint32_t kRetSubmit = 3;
constexpr uint32_t kRetUnlink = 4;
constexpr uint32_t kDirIn = 1;
constexpr size_t kIsoDescriptorSize = 16;
constexpr uint32_t kNoIsoPackets = 0xFFFFFFFF;

// Sanity limits on what one request may ask for.
constexpr uint32_t kMaxTransfer = 16u << 20;
constexpr uint32_t kMaxIsoPackets = 1024;
constexpr size_t kMaxLoopback = 16u << 20;  // one URB of the largest a host sends

constexpr int32_t kStall = -32;    // -EPIPE
constexpr int32_t kInvalid = -22;  // -EINVAL

constexpr uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kSetAddress = 5;
constexpr uint8_t kGetDescriptor = 6, kGetConfiguration = 8, kSetConfiguration = 9;
constexpr uint8_t kGetInterface = 10, kSetInterface = 11;
constexpr uint8_t kTypeMask = 0x60, kTypeStandard = 0x00, kTypeClass = 0x20;

// Non-isochronous requests may carry either 0 or 0xFFFFFFFF as packet count, so both mean that no
// iso descriptors follow.
bool uses_iso(uint32_t packets) {
    return packets != kNoIsoPackets && packets != 0;
}

// The five words fill bytes 20..39 of the 48-byte header; bytes 8..19 and 40..47 stay zero.
void append_header(std::vector<uint8_t>& out, uint32_t command, uint32_t seqnum,
                   const uint32_t (&words)[5]) {
    uint8_t h[kUrbHeaderSize] = {};
    put_be32(h, command);
    put_be32(h + 4, seqnum);
    // devid, direction and ep stay 0 in replies.
    for (size_t i = 0; i < 5; ++i) put_be32(h + 20 + 4 * i, words[i]);
    out.insert(out.end(), h, h + kUrbHeaderSize);
}

// Bulk IN data up to this length comes from one pattern made once.
constexpr size_t kMaxBulkPattern = 1 << 20;

// Values wrap at 256: seed 254 gives 254, 255, 0, 1 and so on.
std::vector<uint8_t> pattern(size_t length, uint32_t seed) {
    std::vector<uint8_t> b(length);
    for (size_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(i + seed);
    return b;
}

}  // namespace

long UrbSession::request_size(const uint8_t* p, size_t available) const {
    if (available < kUrbHeaderSize) return 0;
    uint32_t command = get_be32(p);
    if (command == kCmdUnlink) return static_cast<long>(kUrbHeaderSize);
    if (command != kCmdSubmit) return -1;
    uint32_t length = get_be32(p + 24);
    uint32_t packets = get_be32(p + 32);
    // The limits are checked before the sizes are added up, so a bad length ends the stream at
    // once instead of making the caller collect input for a huge request.
    if (length > kMaxTransfer) return -1;
    if (uses_iso(packets) && packets > kMaxIsoPackets) return -1;
    // An IN request names a length but carries no data. With length 100 and two iso packets, an
    // OUT request takes 48 + 100 + 32 = 180 bytes and an IN request 48 + 32 = 80.
    size_t size = kUrbHeaderSize + (get_be32(p + 12) == kDirIn ? 0 : length) +
                  (uses_iso(packets) ? packets * kIsoDescriptorSize : 0);
    return available < size ? 0 : static_cast<long>(size);
}

bool UrbSession::consume(std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    size_t at = 0;
    bool ok = true;
    while (true) {
        long size = request_size(in.data() + at, in.size() - at);
        if (size < 0) ok = false;
        if (size <= 0) break;
        if (get_be32(in.data() + at) == kCmdSubmit)
            submit(in.data() + at, out);
        else
            unlink(in.data() + at, out);
        at += static_cast<size_t>(size);
    }
    // Erasing once after the loop moves the remaining bytes a single time, however many requests
    // were handled. It also happens when the stream turned out malformed.
    in.erase(in.begin(), in.begin() + static_cast<long>(at));
    return ok;
}

void UrbSession::unlink(const uint8_t* request, std::vector<uint8_t>& out) {
    // Every request is answered the moment it arrives, so none is left to cancel.
    append_header(out, kRetUnlink, get_be32(request + 4), {0, 0, 0, 0, 0});
}

// Needs a complete request as measured by request_size; the data and descriptor pointers below are
// not checked against the end of the buffer again.
void UrbSession::submit(const uint8_t* request, std::vector<uint8_t>& out) {
    uint32_t seqnum = get_be32(request + 4);
    bool in = get_be32(request + 12) == kDirIn;
    uint32_t ep = get_be32(request + 16);
    uint32_t length = get_be32(request + 24);
    uint32_t packets = get_be32(request + 32);
    const uint8_t* out_data = request + kUrbHeaderSize;
    // Iso descriptors follow the OUT data, or come straight after the header for IN.
    const uint8_t* iso = out_data + (in ? 0 : length);

    Reply reply;
    std::vector<uint8_t> descriptors;
    uint32_t reply_packets = 0;
    switch (endpoint_kind(device_, ep, in)) {
        case EndpointKind::control:
            reply = control(request + 40, length);
            break;
        case EndpointKind::interrupt:
            reply = interrupt_in(length);
            break;
        case EndpointKind::bulk:
            reply = bulk(in, out_data, length);
            break;
        case EndpointKind::isochronous: {
            // An isochronous endpoint can do nothing without packet descriptors, so such a request
            // fails with -EINVAL and reports no packets.
            if (!uses_iso(packets)) {
                reply.status = kInvalid;
                break;
            }
            reply_packets = packets;
            // Packets that overlap or run past the buffer fail on their own, so the
            // frames never add up to more than the buffer holds.
            uint32_t room = length;
            for (uint32_t i = 0; i < packets; ++i) {
                const uint8_t* d = iso + i * kIsoDescriptorSize;
                uint32_t offset = get_be32(d), plen = get_be32(d + 4);
                // Testing offset first keeps length - offset from wrapping, and subtracting avoids
                // an overflow in offset + plen. With length 1000, packets of 600 bytes at offsets
                // 0 and 300 each lie inside the buffer, but the first leaves room for 400, so the
                // second fails with actual length 0.
                bool fits = offset <= length && plen <= length - offset && plen <= room;
                if (fits) room -= plen;
                uint32_t actual = fits ? plen : 0;
                uint8_t desc[kIsoDescriptorSize];
                put_be32(desc, offset);
                put_be32(desc + 4, plen);
                put_be32(desc + 8, actual);
                put_be32(desc + 12, static_cast<uint32_t>(fits ? 0 : kInvalid));
                descriptors.insert(descriptors.end(), desc, desc + kIsoDescriptorSize);
                // IN packets travel packed one after the other.
                if (in) {
                    // frame_ still holds the first frame number of this request, so consecutive
                    // packets start with consecutive byte values.
                    auto frame = pattern(actual, frame_ + i);
                    reply.data.insert(reply.data.end(), frame.begin(), frame.end());
                }
                reply.actual_length += actual;
            }
            frame_ += packets;
            break;
        }
        case EndpointKind::none:
            reply.status = kStall;
            break;
    }
    // The client reads as many data bytes as the header announces, so for IN the length is taken
    // from the data really sent, whatever the handler set.
    if (in) reply.actual_length = static_cast<uint32_t>(reply.data.size());
    if (!in && reply.status != 0) reply.actual_length = 0;
    uint32_t error_count = 0;
    // frame_ has already moved on, so the start frame is found by subtracting: from 10, a request
    // of 8 packets leaves 18 and reports 18 - 8 = 10. Other endpoint kinds report 0.
    append_header(out, kRetSubmit, seqnum,
                  {static_cast<uint32_t>(reply.status), reply.actual_length,
                   reply_packets ? frame_ - reply_packets : 0, reply_packets, error_count});
    out.insert(out.end(), reply.data.begin(), reply.data.end());
    out.insert(out.end(), descriptors.begin(), descriptors.end());
}

// setup points at the 8-byte setup packet in the request header: type, request, value, index and
// length, with the 16-bit fields little-endian.
UrbSession::Reply UrbSession::control(const uint8_t* setup, uint32_t length) {
    uint8_t request_type = setup[0];
    uint8_t request = setup[1];
    uint16_t value = get_le16(setup + 2);
    uint16_t w_length = get_le16(setup + 6);
    // The minimum is taken in 32 bits before narrowing; casting first would turn a length of 65536
    // into 0. The result fits because w_length does.
    uint16_t limit = static_cast<uint16_t>(std::min<uint32_t>(w_length, length));
    bool device_to_host = request_type & 0x80;
    Reply r;
    if ((request_type & kTypeMask) == kTypeStandard) {
        r = standard_request(request_type, request, value);
    } else if ((request_type & kTypeMask) == kTypeClass) {
        // Class requests (HID idle/protocol, storage reset and LUN count, video probe)
        // succeed; reads return zeros of the asked length.
        if (device_to_host) r.data.assign(limit, 0);
    } else {
        r.status = kStall;
    }
    if (!device_to_host && r.status == 0) r.actual_length = length;
    // Hosts often ask for the start of a descriptor first, such as 9 bytes of a configuration to
    // learn its total length, so a longer answer is cut and not refused.
    if (r.data.size() > limit) r.data.resize(limit);
    return r;
}

UrbSession::Reply UrbSession::standard_request(uint8_t request_type, uint8_t request,
                                               uint16_t value) {
    Reply r;
    uint8_t recipient = request_type & 0x1f;
    switch (request) {
        case kGetStatus:
            r.data = {0, 0};
            break;
        // These succeed without changing any session state.
        case kClearFeature:
        case kSetFeature:
        case kSetAddress:
            break;
        case kGetConfiguration:
            r.data = {configuration_};
            break;
        case kSetConfiguration:
            configuration_ = static_cast<uint8_t>(value);
            break;
        case kGetInterface:
            r.data = {alternate_};
            break;
        case kSetInterface:
            alternate_ = static_cast<uint8_t>(value);
            break;
        case kGetDescriptor: {
            // The high byte of value is the descriptor type and the low byte its index: 0x0302
            // asks for string 2. The index matters for strings alone.
            uint8_t type = static_cast<uint8_t>(value >> 8);
            uint8_t index = static_cast<uint8_t>(value);
            std::optional<std::vector<uint8_t>> d;
            if (recipient == 0 && type == 1) d = device_descriptor(device_);
            if (recipient == 0 && type == 2) d = configuration_descriptor(device_);
            if (recipient == 0 && type == 3) d = string_descriptor(device_, index);
            if (recipient == 0 && type == 6) d = device_qualifier(device_);
            // A HID report descriptor belongs to an interface, so it is asked for with recipient
            // 1; the others are asked of the device, recipient 0.
            if (recipient == 1 && type == 0x22) d = hid_report_descriptor(device_);
            if (d)
                r.data = std::move(*d);
            else
                r.status = kStall;
            break;
        }
        default:
            r.status = kStall;
            break;
    }
    return r;
}

UrbSession::Reply UrbSession::interrupt_in(uint32_t length) {
    // A mouse drifting in a small square, one report per request.
    uint32_t n = reports_++;
    // Over eight reports dx is +1 four times, then -1 four times, and dy runs two reports ahead of
    // it. From (0,0) the pointer goes through (2,2), (4,0) and (2,-2) and is back after the eighth
    // report.
    int8_t dx = static_cast<int8_t>(n % 8 < 4 ? 1 : -1);
    int8_t dy = static_cast<int8_t>((n + 2) % 8 < 4 ? 1 : -1);
    std::vector<uint8_t> report = {0, static_cast<uint8_t>(dx), static_cast<uint8_t>(dy), 0};
    if (report.size() > length) report.resize(length);
    Reply r;
    r.data = std::move(report);
    return r;
}

UrbSession::Reply UrbSession::bulk(bool in, const uint8_t* out_data, uint32_t length) {
    Reply r;
    if (!in) {
        // Written data comes back on the IN endpoint; beyond the buffer it is dropped.
        size_t keep = std::min<size_t>(length, kMaxLoopback - loopback_.size());
        loopback_.insert(loopback_.end(), out_data, out_data + keep);
        // The full length is reported even when some bytes were dropped, so the host does not see
        // a short write.
        r.actual_length = length;
        return r;
    }
    // With nothing written earlier a read is still answered at once and in full, from the pattern,
    // since no request is ever kept waiting.
    if (loopback_.empty()) {
        // The same bytes every time, made once.
        static const std::vector<uint8_t> fill = pattern(kMaxBulkPattern, 0);
        if (length <= fill.size()) {
            r.data.assign(fill.begin(), fill.begin() + length);
        } else {
            r.data = pattern(length, 0);
        }
        return r;
    }
    // A read returns at most what is stored: with 100 bytes waiting, a request for 512 gets 100,
    // and the next one gets the pattern.
    size_t n = std::min<size_t>(length, loopback_.size());
    r.data.assign(loopback_.begin(), loopback_.begin() + static_cast<long>(n));
    loopback_.erase(loopback_.begin(), loopback_.begin() + static_cast<long>(n));
    return r;
}

}  // namespace boxsim
