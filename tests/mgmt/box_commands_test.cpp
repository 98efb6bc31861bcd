/*
 * Checks how a box's replies are told apart and how requests to it are laid out and sealed.
 * Packets are built in clear by packet_from and, where a case needs it, sealed by a separate
 * implementation, so the expected bytes do not come from the code under test. The replies go
 * through classify_reply, which sorts by header alone, and box_answer, which also takes the
 * outstanding request and the keys. The request builders share one packet, one after the other.
 * The key buffer is state shared by the process, so the test that fills it empties it again.
 */
#include "mgmt/box_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/mgmt/reference_seal.h"

namespace {

// Near misses are made from this box by changing the last byte of either the MAC or the device_id.
const TargetBox kTarget{{2, 0, 0, 0, 0, 1}, {9, 9, 9, 9, 9, 1}};

// Builds a packet in clear, with zeros wherever no field is set. By default it carries the
// target's identity, so a case passes only what makes it differ.
MgmtPacket packet_from(std::uint16_t command, const TargetBox& box = kTarget,
                       std::uint16_t param = 0) {
    MgmtPacket packet{};
    std::memcpy(packet_mac(packet.data()), box.mac.data(), MAC_SIZE);
    std::memcpy(packet_device_id(packet.data()), box.device_id.data(), DEVICE_ID_SIZE);
    set_packet_command(packet.data(), command);
    set_packet_param(packet.data(), param);
    // Payload byte i holds i, which lets a later check tell an opened payload from a sealed one by
    // a single byte.
    for (std::size_t i = 0; i < PAYLOAD_SIZE; ++i)
        packet_payload(packet.data())[i] = static_cast<std::uint8_t>(i);
    return packet;
}

// Sealed as the box seals, computed apart from the code under test.
MgmtPacket sealed(MgmtPacket packet, std::string_view password) {
    // The packet came in by value, so the caller's clear copy survives and can be sealed again
    // under another password.
    const PasswordKey key = password_key_from_text(password);
    Block16 block{};
    // The key goes to the front of a zeroed block, so the bytes it does not cover stay zero. It
    // must not be longer than the block.
    std::memcpy(block.data(), key.data(), key.size());
    openssl_seal(block, packet.data());
    return packet;
}

TEST(ReplyClassifier, FiltersByBoxAndTellsConfigDoneAndRefusal) {
    // Each of these two boxes differs from the target in one field only, so a filter that compared
    // just the MAC or just the device_id would let one of them through.
    const TargetBox other_mac{{2, 0, 0, 0, 0, 2}, kTarget.device_id};
    const TargetBox other_id{kTarget.mac, {9, 9, 9, 9, 9, 2}};
    struct Case {
        const char* what;
        MgmtPacket packet;
        ReplyKind kind;
    };
    // Bit 7 of the low byte marks a reply and bit 6 a refusal: 0x82 answers command 2, and 0xC2
    // refuses it. 0x45 has bit 6 without bit 7 and is ignored. Settings need the whole 16-bit
    // value, so 0x0182 is merely Done. 0x84 is ignored although bit 7 is set.
    const Case cases[] = {
        {"settings", packet_from(0x0082), ReplyKind::Config},
        {"write confirmed", packet_from(0x0081), ReplyKind::Done},
        {"reboot confirmed", packet_from(0x0083), ReplyKind::Done},
        {"page echo", packet_from(0x0085, kTarget, PASSWORD_PAGE), ReplyKind::Done},
        {"0x82 with a high byte is no settings reply", packet_from(0x0182), ReplyKind::Done},
        {"refused query", packet_from(0x00C2), ReplyKind::Refused},
        {"refused write", packet_from(0x00C1), ReplyKind::Refused},
        {"a request", packet_from(0x0002), ReplyKind::Ignore},
        {"bit 7 clear", packet_from(0x0045), ReplyKind::Ignore},
        {"discovery reply", packet_from(0x0084), ReplyKind::Ignore},
        {"another box's mac", packet_from(0x0082, other_mac), ReplyKind::Ignore},
        {"the same mac with another device_id", packet_from(0x00C2, other_id), ReplyKind::Ignore},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify_reply(c.packet.data(), kTarget), c.kind) << c.what;
    }
    using platform::error_part_text;
    using platform::error_token;
    // Config and Done read the same to the user; only Refused has a text of its own.
    EXPECT_STREQ(error_part_text(reply_result(ReplyKind::Config)), "操作成功");
    EXPECT_STREQ(error_part_text(reply_result(ReplyKind::Done)), "操作成功");
    EXPECT_STREQ(error_part_text(reply_result(ReplyKind::Refused)), "操作失败，可能密码错误");
    EXPECT_STREQ(error_token(reply_result(ReplyKind::Done)), "ok");
    EXPECT_STREQ(error_token(reply_result(ReplyKind::Refused)), "refused");
    // A reply that cannot be opened still counts as success for one pair, command 0x85 with
    // parameter 16. Changing either half, to parameter 17 or to command 0x82, makes it a receive
    // failure.
    EXPECT_STREQ(error_part_text(open_failure_result(0x0085, 16)), "密码修改成功!");
    EXPECT_STREQ(error_token(open_failure_result(0x0085, 16)), "password-changed");
    EXPECT_FALSE(open_failure_result(0x0085, 16).failed());
    EXPECT_STREQ(error_part_text(open_failure_result(0x0085, 17)), "接受数据失败!");
    EXPECT_STREQ(error_part_text(open_failure_result(0x0082, 16)), "接受数据失败!");
    EXPECT_STREQ(error_token(open_failure_result(0x0082, 16)), "unreadable-reply");
}

TEST(ReplyClassifier, AnswersToOneRequestUnderExplicitKeys) {
    // The old key is passed in every case. The new one is passed only where a case is changing the
    // password.
    const PasswordKey old_key = password_key_from_text("secret");
    const PasswordKey new_key = password_key_from_text("fresh");
    const TargetBox other{{2, 0, 0, 0, 0, 2}, kTarget.device_id};
    struct Case {
        const char* what;
        MgmtPacket packet;
        std::uint16_t request;
        bool changing_password;
        BoxAnswer answer;
    };
    // A reply from another box or to another command gives None even when its seal would not open,
    // so Unopenable is kept for answers to this very request. A refusal is accepted unsealed.
    // During a password change the key that opens the echo decides: the new one means
    // PasswordChanged, the old one Done.
    const Case cases[] = {
        {"settings under the key", sealed(packet_from(0x0082), "secret"), CMD_QUERY_CONFIG, false,
         BoxAnswer::Config},
        {"settings under another key", sealed(packet_from(0x0082), "other"), CMD_QUERY_CONFIG,
         false, BoxAnswer::Unopenable},
        {"a damaged seal",
         [] {
             // One flipped bit in the last byte is enough to make the reply unopenable, though the
             // key is right.
             MgmtPacket p = sealed(packet_from(0x0081), "secret");
             p[MGMT_PACKET_SIZE - 1] ^= 1;
             return p;
         }(),
         CMD_WRITE_CONFIG, false, BoxAnswer::Unopenable},
        {"a refusal travels in clear", packet_from(0x00C3), CMD_REBOOT, false, BoxAnswer::Refused},
        {"reboot confirmed", sealed(packet_from(0x0083), "secret"), CMD_REBOOT, false,
         BoxAnswer::Done},
        {"a reply to another command", sealed(packet_from(0x0082), "secret"), CMD_REBOOT, false,
         BoxAnswer::None},
        {"a refusal of another command", packet_from(0x00C1), CMD_REBOOT, false, BoxAnswer::None},
        {"another box's unopenable reply", sealed(packet_from(0x0083, other), "other"), CMD_REBOOT,
         false, BoxAnswer::None},
        {"our own request heard back", sealed(packet_from(0x0003), "secret"), CMD_REBOOT, false,
         BoxAnswer::None},
        {"password echo under the new password",
         sealed(packet_from(0x0085, kTarget, PASSWORD_PAGE), "fresh"), CMD_WRITE_PAGE, true,
         BoxAnswer::PasswordChanged},
        {"password echo under the old one (unchanged)",
         sealed(packet_from(0x0085, kTarget, PASSWORD_PAGE), "secret"), CMD_WRITE_PAGE, true,
         BoxAnswer::Done},
        {"password echo under neither", sealed(packet_from(0x0085, kTarget, PASSWORD_PAGE), "x"),
         CMD_WRITE_PAGE, true, BoxAnswer::Unopenable},
        {"without a new key the echo does not open", sealed(packet_from(0x0085), "fresh"),
         CMD_WRITE_PAGE, false, BoxAnswer::Unopenable},
    };
    for (const Case& c : cases) {
        // box_answer writes into the buffer it is given, so each case works on a copy and the
        // table stays as built.
        std::uint8_t buffer[2048] = {};
        std::memcpy(buffer, c.packet.data(), MGMT_PACKET_SIZE);
        EXPECT_EQ(box_answer(buffer, MGMT_PACKET_SIZE, c.request, kTarget, old_key,
                             c.changing_password ? &new_key : nullptr),
                  c.answer)
            << c.what;
        // Byte 5 was 5 before sealing, so finding 5 again shows that the caller can read the
        // payload straight from its own buffer.
        if (c.answer == BoxAnswer::Config || c.answer == BoxAnswer::PasswordChanged) {
            // Opened in place.
            EXPECT_EQ(packet_payload(buffer)[5], 5) << c.what;
        }
    }
}

TEST(ReplyClassifier, AShortDatagramIsReadWithZerosAfterIt) {
    std::uint8_t buffer[2048];
    // The filler marks bytes nobody wrote, so the checks below can see where the zeroing ends.
    std::memset(buffer, 0xEE, sizeof buffer);
    const MgmtPacket refusal = packet_from(0x00C2);
    // Only the header arrives; the payload area still holds filler.
    std::memcpy(buffer, refusal.data(), PAYLOAD_OFFSET);
    EXPECT_EQ(box_answer(buffer, PAYLOAD_OFFSET, CMD_QUERY_CONFIG, kTarget, PasswordKey{}),
              BoxAnswer::Refused);
    // The zeros reach the last byte of a full packet and stop there. The buffer must therefore
    // have room for a full packet even when the datagram is shorter.
    EXPECT_EQ(buffer[MGMT_PACKET_SIZE - 1], 0);
    EXPECT_EQ(buffer[MGMT_PACKET_SIZE], 0xEE);
}

TEST(BoxRequests, LayoutsAndSealing) {
    MgmtPacket packet;
    // Starting from filler shows that the builder clears the payload itself and does not count on
    // a zeroed packet.
    packet.fill(0xEE);
    build_query_config(packet.data());
    EXPECT_EQ(packet_command(packet.data()), CMD_QUERY_CONFIG);
    EXPECT_EQ(packet_param(packet.data()), 17);
    for (std::size_t i = PAYLOAD_OFFSET; i < MGMT_PACKET_SIZE; ++i) ASSERT_EQ(packet[i], 0);

    build_reboot(packet.data());
    EXPECT_EQ(packet_command(packet.data()), CMD_REBOOT);
    EXPECT_EQ(packet_param(packet.data()), 0);

    ConfigRecord config;
    config.set_alias("BOX");
    config.port = USBIP_SERVICE_PORT;
    build_write_config(packet.data(), config);
    EXPECT_EQ(packet_command(packet.data()), CMD_WRITE_CONFIG);
    EXPECT_EQ(packet[32], 'B');
    // The port is stored low byte first: 3240 is 0x0CA8, so 0xA8 comes before 0x0C.
    EXPECT_EQ(packet[66], 0xA8);
    EXPECT_EQ(packet[67], 0x0C);

    build_password_change(packet.data(), "abc");
    EXPECT_EQ(packet_command(packet.data()), CMD_WRITE_PAGE);
    EXPECT_EQ(packet_param(packet.data()), PASSWORD_PAGE);
    EXPECT_EQ(std::memcmp(packet_payload(packet.data()), "abc", 3), 0);
    // The packet held a settings request just before, so zeros after the three letters show that
    // nothing of it is sent along with the password.
    for (std::size_t i = 3; i < PAYLOAD_SIZE; ++i) ASSERT_EQ(packet_payload(packet.data())[i], 0);

    // Sealed under the key given, whatever the key buffer holds.
    load_key_text("in the buffer");
    const ProductNameField product = make_product_name_field();
    MgmtPacket mine = packet;
    // The expected packet is sealed without the product name ever being put in, so equality also
    // shows that the name leaves no trace in this kind of request.
    complete_request(mine.data(), product, password_key_from_text("given"));
    EXPECT_EQ(mine, sealed(packet, "given"));
    // The window's: under the key buffer.
    MgmtPacket window = packet;
    complete_request(window.data(), product);
    EXPECT_EQ(window, sealed(packet, "in the buffer"));
    // Keeps the text loaded above from reaching tests that run later in the same process.
    load_key_text("");

    MgmtPacket discovery;
    build_discovery_request(discovery.data());
    complete_request(discovery.data(), product, password_key_from_text("given"));
    // A discovery request stays in clear although a key is given. The 13 letters and 9 zeros fill
    // the 22 bytes before the command; memcmp is needed because a string comparison would stop at
    // the first zero.
    EXPECT_EQ(std::memcmp(discovery.data(), "TALVERINOKSUM\0\0\0\0\0\0\0\0\0", 22), 0);
    EXPECT_EQ(discovery[22], 4);
}

TEST(BoxRequests, NewPasswordChecks) {
    struct Case {
        const char* fresh;
        const char* again;
        const char* refusal;
    };
    // Fifteen characters pass and sixteen do not; an empty password is allowed. The last row
    // breaks both rules and expects the mismatch text, so the comparison has to come before the
    // length check.
    const Case cases[] = {
        {"abc", "abc", nullptr},
        {"", "", nullptr},
        {"123456789012345", "123456789012345", nullptr},
        {"1234567890123456", "1234567890123456", "密码长度不能超过15！"},
        {"abc", "abcd", "两次输入的密码不相同！"},
        {"abcd", "abc", "两次输入的密码不相同！"},
        {"1234567890123456", "x", "两次输入的密码不相同！"},
    };
    for (const Case& c : cases) {
        const platform::Error refusal = password_change_refusal(c.fresh, c.again);
        // A null refusal in the table means that the password is accepted.
        if (c.refusal == nullptr) {
            EXPECT_FALSE(refusal.failed()) << c.fresh;
        } else {
            EXPECT_STREQ(platform::error_part_text(refusal), c.refusal)
                << c.fresh << " / " << c.again;
        }
    }
}

}  // namespace
