#include "mgmt/packet_seal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mgmt/mgmt_packet.h"
#include "tests/mgmt/reference_seal.h"

namespace {

// The key as it stood before any test loaded one, recorded before the first test runs.
PasswordKey key_at_start{};
struct RecordStartKey : ::testing::Environment {
    void SetUp() override { key_at_start = current_password_key(); }
};
[[maybe_unused]] const auto* const start_env =
    ::testing::AddGlobalTestEnvironment(new RecordStartKey);

// A request with something in every field.
MgmtPacket sample_packet() {
    MgmtPacket packet{};
    for (std::size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<std::uint8_t>(i * 37 + 11);
    set_packet_command(packet.data(), CMD_WRITE_PAGE);
    set_packet_param(packet.data(), PASSWORD_PAGE);
    return packet;
}

Block16 as_block(const PasswordKey& key) {
    Block16 block{};
    std::memcpy(block.data(), key.data(), key.size());
    return block;
}

MgmtPacket sealed_under(std::string_view password, MgmtPacket packet = sample_packet()) {
    load_key_text(password);
    SealPacket(packet.data());
    return packet;
}

class SealAgainstOpenSsl : public ::testing::TestWithParam<std::string> {};

TEST_P(SealAgainstOpenSsl, SealMatchesAndOpens) {
    const std::string& password = GetParam();
    const MgmtPacket plain = sample_packet();
    const MgmtPacket ours = sealed_under(password, plain);

    MgmtPacket reference = plain;
    openssl_seal(as_block(password_key_from_text(password)), reference.data());
    EXPECT_EQ(ours, reference);
    EXPECT_EQ(std::memcmp(ours.data() + 16, plain.data() + 16, 16), 0);  // header in clear

    MgmtPacket opened = reference;
    EXPECT_EQ(OpenPacket(opened.data()), 0);
    EXPECT_EQ(std::memcmp(opened.data() + 16, plain.data() + 16, MGMT_PACKET_SIZE - 16), 0);
}

INSTANTIATE_TEST_SUITE_P(Passwords, SealAgainstOpenSsl,
                         ::testing::Values(std::string(), std::string("a"), std::string("admin"),
                                           std::string("exactly16bytes!!"),
                                           std::string("rather longer than sixteen bytes"),
                                           std::string("\xC3\xDC\xC2\xEB\xB2\xE2\xCA\xD4"),
                                           std::string("ab\0cd", 5)));

TEST(PacketSeal, KeyBufferStartsEmpty) {
    EXPECT_EQ(key_at_start, PasswordKey{});
}

TEST(PacketSeal, PasswordKeyIsAStringCopyOfSixteenBytes) {
    EXPECT_EQ(password_key_from_text(""), PasswordKey{});
    PasswordKey ab{};
    ab[0] = 'a';
    ab[1] = 'b';
    EXPECT_EQ(password_key_from_text(std::string_view("ab\0cd", 5)), ab);
    load_key_text(std::string_view("ab\0cd", 5));
    EXPECT_EQ(current_password_key(), ab);

    load_key_text(std::string(300, 'k'));
    PasswordKey k16;
    k16.fill('k');
    EXPECT_EQ(current_password_key(), k16);
    load_key_text("");
    EXPECT_EQ(current_password_key(), PasswordKey{});
}

TEST(PacketSeal, EmptyPasswordIsSixteenZeroBytes) {
    MgmtPacket reference = sample_packet();
    openssl_seal(Block16{}, reference.data());
    EXPECT_EQ(sealed_under(""), reference);
}

TEST(PacketSeal, OnlyTheFirstSixteenBytesCount) {
    EXPECT_EQ(sealed_under("0123456789abcdefX"), sealed_under("0123456789abcdefYZ"));
    EXPECT_EQ(sealed_under("0123456789abcdef"), sealed_under("0123456789abcdefX"));
    EXPECT_NE(sealed_under("0123456789abcde"), sealed_under("0123456789abcdef"));
}

TEST(PacketSeal, Deterministic) {
    EXPECT_EQ(sealed_under("secret"), sealed_under("secret"));
    EXPECT_NE(sealed_under("secret"), sealed_under("Secret"));
}

// The tag is computed over the header and the last enciphered block, which depends on
// the whole payload when sealing; on receipt, though, only the last enciphered block as
// received enters the check. A change to bytes 0..31 or 272..287 is caught; a change to
// an earlier payload block garbles the deciphered payload and still opens. The boxes
// compute the same tag, so closing that gap needs a change on both sides at once.
TEST(PacketSeal, TagBindsHeaderAndLastBlock) {
    const MgmtPacket sealed = sealed_under("secret");
    MgmtPacket original = sealed;
    ASSERT_EQ(OpenPacket(original.data()), 0);

    const std::uint8_t flips[] = {0x01, 0x80, 0xFF};
    for (std::size_t offset = 0; offset < MGMT_PACKET_SIZE; ++offset) {
        const bool covered = offset < PAYLOAD_OFFSET || offset >= MGMT_PACKET_SIZE - 16;
        for (std::uint8_t flip : flips) {
            MgmtPacket damaged = sealed;
            damaged[offset] ^= flip;
            const int result = OpenPacket(damaged.data());
            ASSERT_EQ(result, covered ? -1 : 0) << "byte " << offset << " ^ " << int{flip};
            if (!covered) {
                ASSERT_NE(std::memcmp(damaged.data() + 32, original.data() + 32, 256), 0)
                    << "byte " << offset;
            }
        }
    }
}

TEST(PacketSeal, WrongPasswordFailsToOpen) {
    const MgmtPacket sealed = sealed_under("0123456789abcdef");
    for (const char* wrong : {"", "0123456789abcdeF", "0123456789abcde", "1123456789abcdef"}) {
        load_key_text(wrong);
        MgmtPacket packet = sealed;
        EXPECT_EQ(OpenPacket(packet.data()), -1) << wrong;
    }
    load_key_text("0123456789abcdef-and-more");
    MgmtPacket packet = sealed;
    EXPECT_EQ(OpenPacket(packet.data()), 0);
}

TEST(PacketSeal, OpenLeavesHeaderAndTagAndDecipheresEitherWay) {
    const MgmtPacket sealed = sealed_under("right");
    for (const char* password : {"right", "wrong"}) {
        load_key_text(password);
        MgmtPacket packet = sealed;
        const int result = OpenPacket(packet.data());
        EXPECT_EQ(result, std::string(password) == "right" ? 0 : -1);
        EXPECT_EQ(std::memcmp(packet.data(), sealed.data(), 32), 0) << password;
        EXPECT_NE(std::memcmp(packet.data() + 32, sealed.data() + 32, 256), 0) << password;
    }
}

// A 288-byte window inside a larger buffer: nothing outside it may change. The exact-size
// heap copy lets the address sanitizer catch a stray access as well.
TEST(PacketSeal, TouchesNothingBeyondThePacket) {
    constexpr std::size_t GUARD = 64;
    std::vector<std::uint8_t> buffer(GUARD + MGMT_PACKET_SIZE + GUARD, 0xA5);
    const MgmtPacket plain = sample_packet();
    std::memcpy(buffer.data() + GUARD, plain.data(), MGMT_PACKET_SIZE);

    load_key_text("guarded");
    SealPacket(buffer.data() + GUARD);
    EXPECT_EQ(OpenPacket(buffer.data() + GUARD), 0);
    for (std::size_t i = 0; i < GUARD; ++i) {
        ASSERT_EQ(buffer[i], 0xA5) << "before, " << i;
        ASSERT_EQ(buffer[GUARD + MGMT_PACKET_SIZE + i], 0xA5) << "after, " << i;
    }
    EXPECT_EQ(std::memcmp(buffer.data() + GUARD + 16, plain.data() + 16, 272), 0);

    auto exact = std::make_unique<std::uint8_t[]>(MGMT_PACKET_SIZE);
    std::memcpy(exact.get(), plain.data(), MGMT_PACKET_SIZE);
    SealPacket(exact.get());
    EXPECT_EQ(OpenPacket(exact.get()), 0);
}

// A key load racing the sealing routines must never produce a key mixed from two texts:
// every packet sealed meanwhile is sealed under one of the two passwords whole.
TEST(PacketSeal, KeyLoadsDoNotTearConcurrentSeals) {
    const std::string first = "alpha-password-1";
    const std::string second = "BETA";
    const MgmtPacket under_first = sealed_under(first);
    const MgmtPacket under_second = sealed_under(second);

    std::atomic<bool> done{false};
    std::thread loader([&] {
        for (int i = 0; !done.load(); ++i) load_key_text(i % 2 ? first : second);
    });
    int mixed = 0;
    for (int i = 0; i < 5000; ++i) {
        MgmtPacket packet = sample_packet();
        SealPacket(packet.data());
        if (packet != under_first && packet != under_second) ++mixed;
    }
    done = true;
    loader.join();
    EXPECT_EQ(mixed, 0);
}

}  // namespace
