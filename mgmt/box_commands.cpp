/*
 * Builds management requests as zeroed packets and turns what comes back into a result. A request
 * is built, then addressed by the caller, and goes through complete_request last, which seals it
 * or adds the product name. A received datagram goes through box_answer, which filters by command
 * and sender, opens a sealed packet in place and classifies it; answer_result then turns the
 * outcome into a platform::Error. Nothing is remembered here between calls, so the caller supplies
 * the target each time.
 */
#include "mgmt/box_commands.h"

#include <algorithm>
#include <cstring>

namespace {

// Keeps the low six bits, which a reply shares with its request; bits 7 and 6 mark a reply and a
// refusal. For example, 0x82 and a refused 0xC2 both reduce to 0x02.
constexpr std::uint8_t kCodeMask = 0x3F;
constexpr std::size_t kPasswordTextMax = MGMT_PAGE_SIZE - 1;

void start_request(std::uint8_t* packet, std::uint16_t command, std::uint16_t param) {
    std::memset(packet, 0, MGMT_PACKET_SIZE);
    set_packet_command(packet, command);
    set_packet_param(packet, param);
}

}  // namespace

void build_query_config(std::uint8_t* packet) {
    start_request(packet, CMD_QUERY_CONFIG, QUERY_CONFIG_PARAM);
}

void build_reboot(std::uint8_t* packet) {
    start_request(packet, CMD_REBOOT, 0);
}

void build_write_config(std::uint8_t* packet, const ConfigRecord& config) {
    start_request(packet, CMD_WRITE_CONFIG, 0);
    write_config_record(config, packet_payload(packet));
}

void build_password_change(std::uint8_t* packet, std::string_view fresh) {
    start_request(packet, CMD_WRITE_PAGE, PASSWORD_PAGE);
    // Only bounds the copy so that one NUL remains in the page; the 15-byte limit is enforced by
    // password_change_refusal, before this is called.
    const std::size_t n = std::min(fresh.size(), kPasswordTextMax);
    std::memcpy(packet_payload(packet), fresh.data(), n);
}

platform::Error password_change_refusal(std::string_view fresh, std::string_view again) {
    if (fresh != again) return {platform::ErrorStep::PasswordsDiffer};
    if (fresh.size() > MAX_PASSWORD_BYTES) return {platform::ErrorStep::PasswordTooLong};
    return {};
}

void complete_request(std::uint8_t* packet, const ProductNameField& product,
                      const PasswordKey& key) {
    if (is_sealed_request(packet_command(packet))) {
        seal_with_key(key, packet);
    } else {
        put_product_name(packet, product);
    }
}

void complete_request(std::uint8_t* packet, const ProductNameField& product) {
    if (is_sealed_request(packet_command(packet))) {
        SealPacket(packet);
    } else {
        put_product_name(packet, product);
    }
}

TargetBox target_of(const DeviceRecord& row) {
    return TargetBox{row.mac, row.device_id};
}

bool is_from(const std::uint8_t* packet, const TargetBox& target) {
    return packet_mac_equals(packet, target.mac) &&
           std::memcmp(packet_device_id(packet), target.device_id.data(), DEVICE_ID_SIZE) == 0;
}

ReplyKind classify_reply(const std::uint8_t* packet, const TargetBox& target) {
    const std::uint16_t command = packet_command(packet);
    if (!is_reply(command) || command == REPLY_DISCOVER || !is_from(packet, target))
        return ReplyKind::Ignore;
    // Has to come before the last test, where a command other than REPLY_QUERY_CONFIG counts as
    // Done: a refused 0x00C2 would otherwise read as success.
    if (is_refusal(command)) return ReplyKind::Refused;
    return command == REPLY_QUERY_CONFIG ? ReplyKind::Config : ReplyKind::Done;
}

platform::Error reply_result(ReplyKind kind) {
    if (kind == ReplyKind::Refused) return {platform::ErrorStep::BoxRefused};
    return {};
}

platform::Error open_failure_result(std::uint16_t command, std::uint16_t param) {
    platform::Error result;
    if (command == REPLY_WRITE_PAGE && param == PASSWORD_PAGE) {
        result.answer = platform::ErrorAnswer::PasswordChanged;
    } else {
        result.step = platform::ErrorStep::ReplyUnreadable;
    }
    return result;
}

platform::Error answer_result(BoxAnswer answer, const std::string& host) {
    platform::Error result;
    switch (answer) {
        case BoxAnswer::Refused:
            result.step = platform::ErrorStep::BoxRefused;
            break;
        case BoxAnswer::Unopenable:
            result.step = platform::ErrorStep::ReplyUnreadable;
            break;
        case BoxAnswer::PasswordChanged:
            result.answer = platform::ErrorAnswer::PasswordChanged;
            break;
        // Config, Done and None set neither a step nor an answer and so read as success; the
        // caller has to keep None away from here.
        default:
            break;
    }
    result.host = host;
    return result;
}

BoxAnswer box_answer(std::uint8_t* buffer, std::size_t length, std::uint16_t request_command,
                     const TargetBox& target, const PasswordKey& key, const PasswordKey* new_key) {
    // A short datagram reads as its bytes followed by zeros.
    if (length < MGMT_PACKET_SIZE) std::memset(buffer + length, 0, MGMT_PACKET_SIZE - length);
    const std::uint16_t command = packet_command(buffer);
    if ((command & kCodeMask) != request_command) return BoxAnswer::None;
    // Other boxes' packets are dropped before a key is tried, so a seal of theirs cannot end the
    // wait as Unopenable.
    if (classify_reply(buffer, target) == ReplyKind::Ignore) return BoxAnswer::None;
    if (is_sealed_reply(command)) {
        // The second try needs the bytes as received, because the first one works in place on
        // buffer.
        MgmtPacket received;
        std::memcpy(received.data(), buffer, MGMT_PACKET_SIZE);
        // Zero means the packet opened. If new_key equals key, this first try succeeds and the
        // outcome comes from the classification below, not as PasswordChanged.
        if (open_with_key(key, buffer) != 0) {
            if (new_key == nullptr || open_with_key(*new_key, received.data()) != 0)
                return BoxAnswer::Unopenable;
            std::memcpy(buffer, received.data(), MGMT_PACKET_SIZE);
            return BoxAnswer::PasswordChanged;
        }
    }
    switch (classify_reply(buffer, target)) {
        case ReplyKind::Config:
            return BoxAnswer::Config;
        case ReplyKind::Refused:
            return BoxAnswer::Refused;
        default:
            return BoxAnswer::Done;
    }
}
