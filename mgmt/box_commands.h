// The commands the PC gives one box and what the replies to them mean: the requests,
// the checks the user's input passes first, the one classifier of a box's replies, and
// the result texts. Shared by the window and the command line; the window keys its
// packets from the key buffer, every other caller passes its key explicitly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mgmt/message_table.h"
#include "mgmt/mgmt_packet.h"
#include "mgmt/packet_seal.h"
#include "platform/error.h"

// Results and refusals are platform::Error records: their short texts (the window's)
// come from platform::error_part_text, their sentences from platform::error_sentence.

// The box keeps at most 15 password bytes; an alias is the 20 bytes before the
// record's terminating NUL.
constexpr std::size_t MAX_PASSWORD_BYTES = 15;
constexpr std::size_t MAX_ALIAS_BYTES = CONFIG_ALIAS_SIZE - 1;

// ---------------------------------------------------------------------------------------
// Requests, each built in the whole 288-byte packet (zeroed first) and not yet addressed.

void build_query_config(std::uint8_t* packet);
void build_reboot(std::uint8_t* packet);
void build_write_config(std::uint8_t* packet, const ConfigRecord& config);
// The password page: at most 255 bytes of `fresh`, NUL-filled to 256.
void build_password_change(std::uint8_t* packet, std::string_view fresh);

// The refusal of a new password typed as `fresh` and again as `again` (ANSI bytes)
// (PasswordsDiffer, PasswordTooLong), or a record that has not failed when it may be
// sent. The two must agree byte for byte; an empty one is accepted.
platform::Error password_change_refusal(std::string_view fresh, std::string_view again);

// Completes an addressed or discovery request for the wire: the discovery request
// carries the product name, every other one is sealed under `key`.
void complete_request(std::uint8_t* packet, const ProductNameField& product,
                      const PasswordKey& key);
// The same, sealed under the key buffer (SealPacket): the window's.
void complete_request(std::uint8_t* packet, const ProductNameField& product);

// ---------------------------------------------------------------------------------------
// Replies

TargetBox target_of(const DeviceRecord& row);
// Whether the packet's mac and device_id are the target's.
bool is_from(const std::uint8_t* packet, const TargetBox& target);

// What an opened (or clear) packet means to the one who addressed `target`.
enum class ReplyKind {
    Ignore,   // not an addressed reply (a request, a discovery reply) or not the target's
    Config,   // 0x0082: the payload holds the box's ConfigRecord
    Done,     // any other reply the box did not refuse
    Refused,  // bits 7 and 6 of the low byte set
};
ReplyKind classify_reply(const std::uint8_t* packet, const TargetBox& target);

// The result of a reply (not Ignore): BoxRefused, or success.
platform::Error reply_result(ReplyKind kind);
// The result of a sealed reply that did not open under the key in use. The box seals its
// password page's echo under the password just set, so that echo failing to open under
// the old one is read as the change having taken effect (success, answer
// PasswordChanged); anything else is ReplyUnreadable.
platform::Error open_failure_result(std::uint16_t command, std::uint16_t param);

// One received datagram as the answer to request `request_command` sent to `target`
// under `key`, for callers that wait for one answer (not the window, which takes every
// reply as it comes). Replies to other commands and other boxes' packets are None; a
// sealed reply is opened in place. A password change passes the new password's key as
// `new_key`: its echo is sealed under that.
enum class BoxAnswer {
    None,             // not the answer: keep waiting
    Config,           // the box's settings, in the payload (opened)
    Done,             // carried out
    Refused,          // refused (as with a wrong password)
    PasswordChanged,  // the password page's echo opened under `new_key`
    Unopenable,       // sealed under another key
};
BoxAnswer box_answer(std::uint8_t* buffer, std::size_t length, std::uint16_t request_command,
                     const TargetBox& target, const PasswordKey& key,
                     const PasswordKey* new_key = nullptr);
// The result of an answer other than None from the box at `host`.
platform::Error answer_result(BoxAnswer answer, const std::string& host);
