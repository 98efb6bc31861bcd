// OpenPacket on arbitrary datagrams. Input: the first 288 bytes are the packet (a
// shorter input is zero-filled, as a short datagram would be); whatever follows, up to
// 255 bytes, is the password text in the key buffer.
//
// Beyond "no crash, no stray access" it checks what must hold for every input:
// bytes 0..31 stay as they were, and sealing the opened packet again gives back the
// received payload exactly, and the received tag exactly when the opening succeeded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "mgmt/mgmt_packet.h"
#include "mgmt/packet_seal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly 288 bytes on the heap, so that any access past the end is reported.
    auto packet = std::make_unique<std::uint8_t[]>(MGMT_PACKET_SIZE);
    std::memset(packet.get(), 0, MGMT_PACKET_SIZE);
    std::memcpy(packet.get(), data, size < MGMT_PACKET_SIZE ? size : MGMT_PACKET_SIZE);
    MgmtPacket received;
    std::memcpy(received.data(), packet.get(), MGMT_PACKET_SIZE);

    std::string_view password;
    if (size > MGMT_PACKET_SIZE) {
        password = std::string_view(reinterpret_cast<const char*>(data) + MGMT_PACKET_SIZE,
                                    size - MGMT_PACKET_SIZE);
    }
    load_key_text(password);

    const int result = OpenPacket(packet.get());
    if (result != 0 && result != -1) std::abort();
    if (std::memcmp(packet.get(), received.data(), PAYLOAD_OFFSET) != 0) std::abort();

    SealPacket(packet.get());
    if (std::memcmp(packet.get() + PAYLOAD_OFFSET, received.data() + PAYLOAD_OFFSET,
                    PAYLOAD_SIZE) != 0) {
        std::abort();
    }
    const bool same_tag = std::memcmp(packet.get(), received.data(), TAG_SIZE) == 0;
    if (same_tag != (result == 0)) std::abort();
    return 0;
}
