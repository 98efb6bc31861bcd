// The receive thread's decisions on arbitrary datagrams, and the readers of what it
// queues. Input: byte 0 holds the transfer flag (bit 0) and whether the datagram comes
// sealed under the key buffer's key, as a box that knows the password sends it (bit 1:
// its first 288 bytes, zero-filled, are sealed before it is received); the rest, up to
// 2048 bytes, is the datagram, received into a 2048-byte buffer as the thread does.
//
// Beyond "no crash, no stray access" it checks what must hold for every input: a
// datagram without the reply bit is ignored, a page echo is set aside only during a
// transfer, and only a sealed reply can fail to open.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "mgmt/mgmt_packet.h"
#include "mgmt/packet_seal.h"

namespace {
constexpr std::size_t kBufferSize = 2048;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool transfer = (data[0] & 1) != 0;
    const std::size_t length = std::min(size - 1, kBufferSize);
    auto buffer = std::make_unique<std::uint8_t[]>(kBufferSize);
    std::memset(buffer.get(), 0xA5, kBufferSize);  // the last datagram's leftovers
    std::memcpy(buffer.get(), data + 1, length);
    std::size_t received = length;
    bool sealed_here = false;
    if ((data[0] & 2) != 0 && is_sealed_reply(packet_command(buffer.get()))) {
        // A sealed reply is always a whole packet.
        if (length < MGMT_PACKET_SIZE)
            std::memset(buffer.get() + length, 0, MGMT_PACKET_SIZE - length);
        SealPacket(buffer.get());
        received = std::max(length, MGMT_PACKET_SIZE);
        sealed_here = true;
    }

    const ReceiveAction action = receive_action(buffer.get(), received, transfer);
    // Opening leaves bytes 0..31 alone, so this is the command word that was decided on.
    const std::uint16_t command = packet_command(buffer.get());
    if (received < MGMT_PACKET_SIZE) {
        for (std::size_t i = received; i < MGMT_PACKET_SIZE; ++i) {
            if (buffer[i] != 0 && !is_sealed_reply(command)) std::abort();
        }
    }
    switch (action) {
        case ReceiveAction::Ignore:
            if (is_reply(command)) std::abort();
            return 0;
        case ReceiveAction::OpenFailed:
            // What was sealed under the key buffer's own key always opens.
            if (!is_sealed_reply(command) || sealed_here) std::abort();
            return 0;
        case ReceiveAction::PageEcho:
            if (!transfer || command != REPLY_WRITE_PAGE) std::abort();
            return 0;
        case ReceiveAction::Queue:
            if (!is_reply(command) || (transfer && command == REPLY_WRITE_PAGE)) std::abort();
            break;
    }
    // What the window reads from a queued packet.
    if (command == REPLY_DISCOVER) {
        const std::string ip = discovery_ip_text(buffer.get());
        const std::string alias = discovery_alias(buffer.get());
        if (ip.size() > 15 || alias.size() > 21) std::abort();
        (void)discovery_version_major(buffer.get());
        (void)discovery_version_minor(buffer.get());
    } else {
        const ConfigRecord record = read_config_record(packet_payload(buffer.get()));
        if (record.alias_text().size() > 20) std::abort();
    }
    return 0;
}
