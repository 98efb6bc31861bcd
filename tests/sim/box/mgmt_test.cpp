// The simulator's management agent, seen by an independent client on the pc side of a
// test network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/sim/box/mgmt_client.h"
#include "tests/support/box_sim_process.h"

namespace boxsim_test {
namespace {

// The number i + 1 goes high byte first into the last two bytes, so box 0 ends in 00 01 and box
// 256 in 01 01.
Mac6 box_mac(int i) {
    return {0x02, 0, 0, 0, static_cast<uint8_t>((i + 1) >> 8), static_cast<uint8_t>(i + 1)};
}
Mac6 box_device_id(int i) {
    return {
        0x10, 0x20, 0x30, 0x40, static_cast<uint8_t>((i + 1) >> 8), static_cast<uint8_t>(i + 1)};
}
std::string box_ip(int i) {
    return "10.77." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}
// inet_ntoa writes into a static buffer that its next call overwrites, so the text is copied into
// a string at once.
std::string ip_text(in_addr a) {
    return inet_ntoa(a);
}
std::string ip_at(const Packet& p, size_t offset) {
    return std::to_string(p[offset]) + "." + std::to_string(p[offset + 1]) + "." +
           std::to_string(p[offset + 2]) + "." + std::to_string(p[offset + 3]);
}
bool payload_is_zero(const Packet& p) {
    for (size_t i = 32; i < p.size(); ++i)
        if (p[i] != 0) return false;
    return true;
}

// Holds one simulator, a socket on port 60000 and a seal for one test. The members are built
// before SetUp runs, so pc is already open when a test starts its boxes. After start, a test uses
// ask for a sealed exchange with one box, or pc directly for discovery.
class MgmtTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // This check comes first so that a machine without the test network skips instead of
        // failing on a socket that could not be opened.
        if (!std::getenv("TALV_LAN_NS")) GTEST_SKIP() << "needs a test network (scripts/lan run)";
        ASSERT_TRUE(pc.ok());
    }

    void start(const std::vector<std::string>& args) { ASSERT_TRUE(sim.start(args)); }

    // Seals and sends a request to box i; returns the first reply carrying box i's mac.
    std::optional<Received> ask(int box, uint16_t command, uint16_t param,
                                const std::string& password, const uint8_t* payload = nullptr) {
        Packet p = make_request(command, param, box_mac(box), box_device_id(box));
        // The payload must be in place before sealing. Exactly 256 bytes are read from the
        // pointer, so a caller passes a full page even for a short record; null leaves the payload
        // as make_request built it.
        if (payload) std::memcpy(p.data() + 32, payload, 256);
        seal.seal(p, password);
        if (!pc.broadcast(p)) return std::nullopt;
        return receive_from(pc, box);
    }

    // Replies from other boxes are taken off the socket and dropped, so a test that needs them
    // must read pc directly. A timeout in receive ends the loop with nullopt.
    static std::optional<Received> receive_from(MgmtSocket& socket, int box) {
        while (auto r = socket.receive())
            if (mac_of(r->packet) == box_mac(box)) return r;
        return std::nullopt;
    }

    talv_test::BoxSimProcess sim;
    MgmtSocket pc{60000};
    // These must equal the values the simulator uses when no seal options are given, or its boxes
    // would refuse what ask sends.
    PacketSeal seal{hex_block(TALV_SEAL_DERIVATION_BLOCK), hex_block(TALV_SEAL_INITIAL_CHAIN)};
};

// In this example the key block is also the plaintext. Without the fixture the test needs no
// network, so a broken block cipher can be told from a seal failure in the simulator.
TEST(TestCipher, MatchesTheStandardExample) {
    Block16 key = hex_block("0123456789abcdeffedcba9876543210");
    Block16 out{};
    ASSERT_TRUE(sm4_encrypt_block(key, key.data(), out.data()));
    EXPECT_EQ(out, hex_block("681edf34d206965e86b3e94f536e4246"));
}

TEST_F(MgmtTest, DiscoveryReplyCarriesEachBoxsIdentity) {
    start({"--boxes", "3", "--box", "1:alias=ABCDEFGHIJKLMNOPQRSTUVWXYZ", "--box",
           "2:version=255.255"});
    ASSERT_TRUE(pc.broadcast(make_discovery()));
    std::map<int, Received> replies;
    // Keying by box number makes arrival order and repeated replies irrelevant; a box that stays
    // silent ends the loop through the timeout of receive.
    while (replies.size() < 3) {
        auto r = pc.receive();
        ASSERT_TRUE(r) << "only " << replies.size() << " boxes answered";
        for (int i = 0; i < 3; ++i)
            if (mac_of(r->packet) == box_mac(i)) replies[i] = *r;
    }
    const char* aliases[] = {"BOX-0", "ABCDEFGHIJKLMNOPQRSTUV", "BOX-2"};
    const uint8_t versions[][2] = {{0, 3}, {0, 3}, {255, 255}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Packet& p = replies[i].packet;
        EXPECT_EQ(command_of(p), 0x0084);
        EXPECT_EQ(device_id_of(p), box_device_id(i));
        EXPECT_EQ(ip_at(p, 44), box_ip(i));
        EXPECT_EQ(ip_text(replies[i].from.sin_addr), box_ip(i));
        EXPECT_EQ(ntohs(replies[i].from.sin_port), 50000);
        // The alias field is bytes 48 to 69. The 26 letters given to box 1 are cut after V and
        // fill it without a terminator, so the field size bounds the length.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 48),
                              strnlen(reinterpret_cast<const char*>(p.data() + 48), 22)),
                  aliases[i]);
        EXPECT_EQ(p[70], versions[i][0]);
        EXPECT_EQ(p[71], versions[i][1]);
    }
}

// The receiving socket keeps the system's default buffer, which one back-to-back burst
// of 257 replies would overflow.
TEST_F(MgmtTest, EveryOneOfManyBoxesAnswersDiscovery) {
    // With 257 boxes the numbering needs both low mac bytes: box 256 ends in 01 01, and without
    // the high byte it would pass for box 0 and the set would stop at 256 entries.
    const int boxes = 257;
    start({"--boxes", std::to_string(boxes)});
    ASSERT_TRUE(pc.broadcast(make_discovery()));
    std::set<Mac6> seen;
    while (seen.size() < boxes) {
        auto r = pc.receive();
        ASSERT_TRUE(r) << "only " << seen.size() << " boxes answered";
        seen.insert(mac_of(r->packet));
    }
    EXPECT_TRUE(seen.count(box_mac(256)));
}

// An accepted command n is answered with 0x0080 + n and a refused one with 0x00C0 + n, so command
// 2 gives 0x0082 or 0x00C2.
TEST_F(MgmtTest, SealedQueryOpensOnlyUnderTheBoxsPassword) {
    struct Case {
        std::string box_password, request_password;
        uint16_t reply;
    };
    const std::vector<Case> cases = {
        {"secret", "secret", 0x0082},
        {"secret", "wrong", 0x00C2},
        {"secret", "secre", 0x00C2},
        {"", "", 0x0082},
        // Only the first 16 bytes key the seal.
        {"0123456789abcdefX", "0123456789abcdefY", 0x0082},
    };
    // Each case gets a box of its own, so the case index doubles as the box number.
    std::vector<std::string> args = {"--boxes", std::to_string(cases.size())};
    for (size_t i = 0; i < cases.size(); ++i)
        args.insert(args.end(),
                    {"--box", std::to_string(i) + ":password=" + cases[i].box_password});
    start(args);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        int box = static_cast<int>(i);
        auto r = ask(box, 2, 17, c.request_password);
        ASSERT_TRUE(r);
        Packet p = r->packet;
        // Command, param and device id are compared before open is called, so a reply has to carry
        // them in the clear even when its payload is sealed.
        EXPECT_EQ(command_of(p), c.reply);
        EXPECT_EQ(param_of(p), 17);
        EXPECT_EQ(device_id_of(p), box_device_id(box));
        if (c.reply == 0x00C2) {
            EXPECT_TRUE(payload_is_zero(p));
            continue;
        }
        // open takes the packet by reference, so the attempt under the wrong password runs on a
        // copy and leaves p for the right one.
        Packet wrong = p;
        EXPECT_FALSE(seal.open(wrong, "other"));
        ASSERT_TRUE(seal.open(p, c.box_password));
        EXPECT_STREQ(reinterpret_cast<const char*>(p.data() + 32),
                     ("BOX-" + std::to_string(i)).c_str());
        // The record starts at byte 32 with a 21-byte alias field. The dhcp flag follows at 53,
        // then address, mask and gateway of four bytes each, and at 66 the port, low byte first:
        // A8 0C is 0x0CA8, or 3240.
        EXPECT_EQ(p[53], 1);
        EXPECT_EQ(ip_at(p, 54), box_ip(box));
        EXPECT_EQ(ip_at(p, 58), "255.255.0.0");
        EXPECT_EQ(ip_at(p, 62), "10.77.0.254");
        EXPECT_EQ(p[66], 0xA8);
        EXPECT_EQ(p[67], 0x0C);
    }
    // The count covers accepted requests: box 1 answered a packet under the wrong password and
    // still reports zero.
    EXPECT_NE(sim.control("get 0").find(" requests=1"), std::string::npos);
    EXPECT_NE(sim.control("get 1").find(" requests=0"), std::string::npos);
}

TEST_F(MgmtTest, WriteConfigIsStoredReportedAndAnswered) {
    start({"--boxes", "2"});
    uint8_t payload[256] = {};
    const char alias[] = "NEW ALIAS 1234567890XYZ";  // longer than the 20 the record keeps
    // Copies 21 of the 23 characters, so the X lands in the last byte of the field, where the box
    // must put a terminator instead.
    std::memcpy(payload, alias, 21);
    payload[21] = 0;
    const uint8_t rest[] = {10, 77, 200, 9, 255, 255, 255, 0, 10, 77, 0, 1, 0xA9, 0x0C};
    std::memcpy(payload + 22, rest, sizeof rest);
    auto r = ask(1, 1, 0, "", payload);
    ASSERT_TRUE(r);
    EXPECT_EQ(command_of(r->packet), 0x0081);
    EXPECT_TRUE(seal.open(r->packet, ""));
    EXPECT_EQ(sim.control("get 1"),
              "ok alias=NEW ALIAS 1234567890 dhcp=0 ip=10.77.200.9 mask=255.255.255.0 "
              "gateway=10.77.0.1 port=3241 password= requests=1");

    auto q = ask(1, 2, 17, "");
    ASSERT_TRUE(q);
    ASSERT_TRUE(seal.open(q->packet, ""));
    // The record must come back as written except for packet byte 52, where the X was sent. The
    // last 15 bytes are the dhcp flag, three addresses and the port: 1 + 12 + 2.
    EXPECT_EQ(std::memcmp(q->packet.data() + 32, payload, 20), 0);
    EXPECT_EQ(q->packet[52], 0);
    EXPECT_EQ(std::memcmp(q->packet.data() + 53, payload + 21, 15), 0);

    // The box keeps answering on its own address under the new alias.
    ASSERT_TRUE(pc.broadcast(make_discovery()));
    auto d = receive_from(pc, 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(ip_at(d->packet, 44), box_ip(1));
    EXPECT_EQ(ip_text(d->from.sin_addr), box_ip(1));
    EXPECT_STREQ(reinterpret_cast<const char*>(d->packet.data() + 48), "NEW ALIAS 1234567890");
}

TEST_F(MgmtTest, PasswordPageEchoIsSealedUnderTheNewPassword) {
    start({"--boxes", "1", "--password", "old"});
    uint8_t payload[256] = {};
    std::memcpy(payload, "new-pw", 6);
    auto r = ask(0, 5, 16, "old", payload);
    ASSERT_TRUE(r);
    EXPECT_EQ(command_of(r->packet), 0x0085);
    EXPECT_EQ(param_of(r->packet), 16);
    // The box has to switch to the new password before it seals the echo, so the old one must fail
    // here. The copy keeps the reply usable for the second attempt.
    Packet under_old = r->packet;
    EXPECT_FALSE(seal.open(under_old, "old"));
    ASSERT_TRUE(seal.open(r->packet, "new-pw"));
    EXPECT_EQ(std::memcmp(r->packet.data() + 32, payload, 256), 0);
    // The space after the value stops a longer password with the same beginning from matching.
    EXPECT_NE(sim.control("get 0").find(" password=new-pw "), std::string::npos);

    auto refused = ask(0, 2, 17, "old");
    ASSERT_TRUE(refused);
    EXPECT_EQ(command_of(refused->packet), 0x00C2);
    auto accepted = ask(0, 2, 17, "new-pw");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(command_of(accepted->packet), 0x0082);
}

TEST_F(MgmtTest, PagesAreEchoedAsWrittenWithinTheFileAreaOnly) {
    start({"--boxes", "1"});
    uint8_t payload[256];
    // The values run from 255 down to 0 without a repeat, so a shifted echo cannot match.
    for (int i = 0; i < 256; ++i) payload[i] = static_cast<uint8_t>(255 - i);
    struct Case {
        uint16_t page, reply;
    } cases[] = {{31, 0x0085}, {1407, 0x0085}, {1408, 0x00C5}, {0xFFFF, 0x00C5}};
    // The param is the page number. Page 1407 is still taken and 1408 is refused; 0xFFFF is the
    // largest number the field can hold.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        auto r = ask(0, 5, c.page, "", payload);
        ASSERT_TRUE(r);
        EXPECT_EQ(command_of(r->packet), c.reply);
        EXPECT_EQ(param_of(r->packet), c.page);
        if (c.reply == 0x0085) {
            ASSERT_TRUE(seal.open(r->packet, ""));
            EXPECT_EQ(std::memcmp(r->packet.data() + 32, payload, 256), 0);
        }
    }
    EXPECT_NE(sim.control("get 0").find(" password= "), std::string::npos);
}

TEST_F(MgmtTest, ReplyModeDecidesWhereTheAnswerGoes) {
    start({"--boxes", "3", "--box", "1:reply=broadcast"});
    // Asking from a port other than 60000 separates the two modes: a unicast reply follows the
    // asker, while a broadcast one goes to the port that pc holds.
    MgmtSocket asker(0);
    ASSERT_TRUE(asker.ok());
    ASSERT_TRUE(asker.broadcast(make_discovery()));
    // Unicast replies come back to the asking socket, box by box in order.
    auto first = asker.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(mac_of(first->packet), box_mac(0));
    auto second = asker.receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(mac_of(second->packet), box_mac(2));
    // The broadcasting box reaches port 60000 through the limited broadcast address.
    auto b = receive_from(pc, 1);
    ASSERT_TRUE(b);
    EXPECT_EQ(ip_text(b->destination), "255.255.255.255");
    EXPECT_EQ(ip_text(b->from.sin_addr), box_ip(1));
    EXPECT_EQ(ntohs(b->from.sin_port), 50000);
}

TEST_F(MgmtTest, RefusingAndSilentBoxes) {
    start({"--boxes", "3", "--box", "0:refuse=1", "--box", "1:silent=1"});
    // The empty password is the right one for this box, so the refusal comes from the refuse
    // setting.
    auto refused = ask(0, 2, 17, "");
    ASSERT_TRUE(refused);
    EXPECT_EQ(command_of(refused->packet), 0x00C2);
    EXPECT_TRUE(payload_is_zero(refused->packet));

    // Boxes answer in order, so box 2's reply arriving first shows box 1 kept quiet; a
    // request with box 2's mac but another device id is nobody's.
    Packet to_silent = make_request(2, 17, box_mac(1), box_device_id(1));
    seal.seal(to_silent, "");
    ASSERT_TRUE(pc.broadcast(to_silent));
    Packet to_nobody = make_request(2, 17, box_mac(2), box_device_id(0));
    seal.seal(to_nobody, "");
    ASSERT_TRUE(pc.broadcast(to_nobody));
    // Discovery goes last: a reply to either earlier packet would arrive ahead of it and break the
    // order checked below, so the test need not wait for silence.
    ASSERT_TRUE(pc.broadcast(make_discovery()));
    std::vector<Mac6> order;
    while (order.size() < 2) {
        auto r = pc.receive();
        ASSERT_TRUE(r);
        order.push_back(mac_of(r->packet));
    }
    EXPECT_EQ(order[0], box_mac(0));
    EXPECT_EQ(order[1], box_mac(2));

    EXPECT_EQ(sim.control("set 1 silent 0"), "ok");
    EXPECT_EQ(sim.control("set 0 refuse 0"), "ok");
    auto answered = ask(1, 2, 17, "");
    ASSERT_TRUE(answered);
    EXPECT_EQ(command_of(answered->packet), 0x0082);
}

TEST_F(MgmtTest, RebootAnswersThenFallsSilent) {
    // Ten minutes of silence outlast the test. Box 0 would answer discovery ahead of box 1, so box
    // 1 arriving first shows that box 0 stayed quiet.
    start({"--boxes", "2", "--reboot-silence-ms", "600000"});
    auto r = ask(0, 3, 0, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(command_of(r->packet), 0x0083);
    EXPECT_TRUE(seal.open(r->packet, ""));
    ASSERT_TRUE(pc.broadcast(make_discovery()));
    auto next = pc.receive();
    ASSERT_TRUE(next);
    EXPECT_EQ(mac_of(next->packet), box_mac(1));
}

TEST_F(MgmtTest, ControlChannelAnswersEveryLine) {
    start({"--boxes", "2"});
    // Among the limits crossed here, two boxes end the numbering at 1, silent takes 0 or 1, and 16
    // is the largest device count.
    const char* malformed[] = {"",
                               "bogus",
                               "set",
                               "get",
                               "get 2",
                               "get x",
                               "set 0",
                               "set 9 alias y",
                               "set 0 nokey 1",
                               "set 0 silent 2",
                               "set 0 mac 00:11",
                               "set 0 version 3",
                               "set 0 usb-devices 17",
                               "set 0 reply multicast",
                               "set 0 usbip-fault close-after:x",
                               "set 0 usbip-fault status:0",
                               "set 0 echo-fault twist",
                               "page 0 x"};
    for (const char* line : malformed) EXPECT_EQ(sim.control(line).substr(0, 4), "err ") << line;
    EXPECT_EQ(sim.control(std::string(5000, 'x')).substr(0, 4), "err ");
    // The value is the rest of the line, so spaces belong to it.
    EXPECT_EQ(sim.control("set 1 alias two words"), "ok");
    EXPECT_EQ(sim.control("set 1 password p w"), "ok");
    EXPECT_EQ(sim.control("get 1"),
              "ok alias=two words dhcp=1 ip=10.77.1.2 mask=255.255.0.0 gateway=10.77.0.254 "
              "port=3240 password=p w requests=0");
    EXPECT_EQ(sim.control("quit"), "ok");
    int status = sim.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(MgmtTest, TerminationSignalEndsTheSimulatorCleanly) {
    start({"--boxes", "2"});
    int status = sim.terminate();
    // WIFEXITED is false for a process killed by the signal itself, so the simulator must handle
    // the signal and exit with 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(MgmtTest, SealValuesCanBeChosenOnTheCommandLine) {
    const char* key = "00112233445566778899aabbccddeeff";
    const char* chain = "ffeeddccbbaa99887766554433221100";
    start({"--boxes", "1", "--seal-key-hex", key, "--seal-chain-hex", chain});
    // ask seals with the fixture's default values, so the refusal shows that the options replaced
    // them.
    auto refused = ask(0, 2, 17, "");
    ASSERT_TRUE(refused);
    EXPECT_EQ(command_of(refused->packet), 0x00C2);

    PacketSeal other(hex_block(key), hex_block(chain));
    Packet p = make_request(2, 17, box_mac(0), box_device_id(0));
    other.seal(p, "");
    ASSERT_TRUE(pc.broadcast(p));
    auto r = receive_from(pc, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(command_of(r->packet), 0x0082);
    EXPECT_TRUE(other.open(r->packet, ""));
}

TEST_F(MgmtTest, AddressListWithoutCountDescribesExactlyThoseBoxes) {
    start({"--ips", "10.77.1.7,10.77.1.9"});
    EXPECT_NE(sim.control("get 1").find(" ip=10.77.1.9 "), std::string::npos);
    EXPECT_EQ(sim.control("get 2"), "err no such box");
    ASSERT_TRUE(pc.broadcast(make_discovery()));
    auto r = receive_from(pc, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(ip_text(r->from.sin_addr), "10.77.1.7");
}

TEST_F(MgmtTest, BadCommandLinesAreRefused) {
    const std::vector<std::vector<std::string>> lines = {
        {"--boxes", "x"},
        {"--boxes"},
        {"--box", "5:alias=x"},
        {"--box", "0:colour=red"},
        {"--ips", "10.77.1.300"},
        {"--reply", "sideways"},
        {"--usbip-fault", "close-after"},
        {"--usb-devices", "17"},
        {"--seal-key-hex", "0123"},
        {"--frobnicate"},
    };
    for (const auto& args : lines) {
        SCOPED_TRACE(args[0]);
        talv_test::BoxSimProcess bad;
        EXPECT_FALSE(bad.start(args));
        int status = bad.terminate();
        // Status 2 marks a refused command line, distinct from the 0 of a normal end and from
        // death by a signal.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    }
}

// Writes two lowercase digits per byte, high half first, as the page command does: 0xA8 becomes
// a8, and a 256-byte page 512 characters.
std::string hex_of(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) out += {digits[p[i] >> 4], digits[p[i] & 15]};
    return out;
}

TEST_F(MgmtTest, WrittenPagesAreKeptAndEchoFaultsShowOnTheirPagesOnly) {
    start({"--boxes", "1", "--box", "0:echo-fault=corrupt:40"});
    uint8_t payload[256];
    for (int i = 0; i < 256; ++i) payload[i] = static_cast<uint8_t>(i);
    auto good = ask(0, 5, 39, "", payload);
    ASSERT_TRUE(good);
    ASSERT_TRUE(seal.open(good->packet, ""));
    EXPECT_EQ(std::memcmp(good->packet.data() + 32, payload, 256), 0);

    auto corrupt = ask(0, 5, 40, "", payload);
    ASSERT_TRUE(corrupt);
    ASSERT_TRUE(seal.open(corrupt->packet, ""));
    // The first byte was sent as 0 and comes back as FF while the other 255 agree. The echo still
    // opens, so the fault is applied before sealing.
    EXPECT_EQ(corrupt->packet[32], 0xFF);
    EXPECT_EQ(std::memcmp(corrupt->packet.data() + 33, payload + 1, 255), 0);
    // The box stored what it was sent, whatever its echo said.
    EXPECT_EQ(sim.control("page 0 40"), "ok " + hex_of(payload, 256));
    EXPECT_EQ(sim.control("page 0 41"), "ok " + std::string(512, 'f'));
    EXPECT_EQ(sim.control("page 0 1408").substr(0, 4), "err ");

    // A dropped echo: the next reply to arrive is the later request's.
    ASSERT_EQ(sim.control("set 0 echo-fault drop"), "ok");
    // This request has an all-zero payload, which tells a stored page from an unwritten one: page
    // 41 above reads as FF bytes.
    Packet dropped = make_request(5, 50, box_mac(0), box_device_id(0));
    seal.seal(dropped, "");
    ASSERT_TRUE(pc.broadcast(dropped));
    auto after = ask(0, 2, 17, "");
    ASSERT_TRUE(after);
    EXPECT_EQ(command_of(after->packet), 0x0082);
    EXPECT_EQ(sim.control("page 0 50"), "ok " + std::string(512, '0'));
    EXPECT_EQ(sim.control("writes 0"), "ok 39 40 50");
}

TEST_F(MgmtTest, AOnceFaultSpoilsOnlyTheNextEchoItAppliesTo) {
    start({"--boxes", "1", "--box", "0:echo-fault=corrupt:41:once"});
    uint8_t payload[256] = {7};
    struct Write {
        uint16_t page;
        bool spoiled;
    };
    // The fault waits for its own page: writing page 40 leaves it armed, the first write of 41
    // uses it up and the second is echoed intact.
    for (Write w : {Write{40, false}, Write{41, true}, Write{41, false}}) {
        auto echo = ask(0, 5, w.page, "", payload);
        ASSERT_TRUE(echo) << w.page;
        ASSERT_TRUE(seal.open(echo->packet, ""));
        EXPECT_EQ(echo->packet[32] != 7, w.spoiled) << w.page;
    }
    // Dropped once: the first write of the page gets no echo, the second one does.
    ASSERT_EQ(sim.control("set 0 echo-fault drop:once"), "ok");
    // Sent without waiting for a reply. The ask below then returns the echo of the second write,
    // as the first has none.
    Packet dropped = make_request(5, 42, box_mac(0), box_device_id(0));
    seal.seal(dropped, "");
    ASSERT_TRUE(pc.broadcast(dropped));
    auto echo = ask(0, 5, 42, "", payload);
    ASSERT_TRUE(echo);
    EXPECT_EQ(command_of(echo->packet), 0x0085);
    EXPECT_EQ(sim.control("writes 0"), "ok 40 41 41 42 42");
    for (const char* bad : {"corrupt:", "corrupt:once:3", "drop:1:once:once", "drop:x", "once"}) {
        EXPECT_EQ(sim.control(std::string("set 0 echo-fault ") + bad).substr(0, 4), "err ") << bad;
    }
}

}  // namespace
}  // namespace boxsim_test
