// Serves the URB traffic of one imported device: USBIP_CMD_SUBMIT requests answered
// with USBIP_RET_SUBMIT at once (control requests from the device's descriptors,
// interrupt reports, bulk loopback, isochronous frames) and USBIP_CMD_UNLINK.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "sim/box/devices.h"

namespace boxsim {

inline constexpr size_t kUrbHeaderSize = 48;

class UrbSession {
  public:
    explicit UrbSession(UsbDevice device) : device_(std::move(device)) {}

    // Takes every complete request from the front of `in` and appends the replies to
    // `out`. False when the stream is not a valid request sequence (the connection
    // should end); what was answered before stays in `out`.
    bool consume(std::vector<uint8_t>& in, std::vector<uint8_t>& out);

  private:
    struct Reply {
        int32_t status = 0;
        std::vector<uint8_t> data;  // IN data
        uint32_t actual_length = 0;
    };

    // Bytes the request at `p` occupies (header, OUT data, iso descriptors), 0 if it is
    // not complete yet, -1 if it is malformed.
    long request_size(const uint8_t* p, size_t available) const;
    void submit(const uint8_t* request, std::vector<uint8_t>& out);
    void unlink(const uint8_t* request, std::vector<uint8_t>& out);
    Reply control(const uint8_t* setup, uint32_t length);
    Reply standard_request(uint8_t request_type, uint8_t request, uint16_t value);
    Reply interrupt_in(uint32_t length);
    Reply bulk(bool in, const uint8_t* out_data, uint32_t length);

    UsbDevice device_;
    uint8_t configuration_ = 0;
    uint8_t alternate_ = 0;
    uint32_t reports_ = 0;
    std::deque<uint8_t> loopback_;
    uint32_t frame_ = 0;
};

}  // namespace boxsim
