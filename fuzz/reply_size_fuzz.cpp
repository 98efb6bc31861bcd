// The sizing of USB/IP replies that the forwarding loop relies on, from arbitrary
// headers: one usbip_header as received (48 bytes), then one byte whose bit 0 says
// whether the reply answers an OUT request.
//
// Checks, for every header the conversion accepts, that the size is exactly
// 48 + data + 16 x number_of_packets (with no packets for a count below 1 as a signed
// value) computed without wrapping, and that it fits the forwarding buffer exactly when
// it is at most 1,000,000 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "usbip/usbip_network.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(usbip_header) + 1) return 0;
    usbip_header header;
    std::memcpy(&header, data, sizeof header);
    const bool answers_out = (data[sizeof header] & 1) != 0;
    if (usbip_header_correct_endian(header) < 0) return 0;

    const std::uint32_t actual = header.u.ret_submit.actual_length;
    const std::uint32_t packets = header.u.ret_submit.number_of_packets;
    const unsigned __int128 data_part = answers_out ? 0 : actual;
    const unsigned __int128 iso_part = (packets >= 1 && packets <= 0x7FFFFFFFu) ? packets : 0;
    const unsigned __int128 expected = 48 + data_part + 16 * iso_part;

    const std::uint64_t size_of_reply = usbip_ret_submit_size(header, answers_out);
    if (size_of_reply != expected) std::abort();
    if (size_of_reply < sizeof(usbip_header)) std::abort();
    const std::uint32_t data_length = answers_out ? 0 : actual;
    if (usbip_message_size(data_length, packets) != size_of_reply) std::abort();
    if (usbip_reply_fits(data_length, packets) != (expected <= USBIP_MAX_REPLY_SIZE)) std::abort();
    return 0;
}
