/*
 * Builds, seals, opens and exchanges fixed-size management packets over UDP, as the peer of the
 * box simulator in its tests. A request is filled in as plain bytes, sealed in place with a key
 * derived from a password, and broadcast; an answer is received, opened in place and then read
 * through the small accessors. Bytes 0 to 15 hold the seal's tag, 16 to 31 a header that stays
 * readable, and the 256 bytes from 32 on are encrypted. Sealing and opening must use the same
 * password, derivation block and starting chain.
 */
#include "tests/sim/box/mgmt_client.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace boxsim_test {
namespace {

constexpr char kAdapter[] = "talv-pc";
// Limits a single wait in receive(), so that a missing answer fails a test instead of hanging it.
constexpr int kReceiveGuardMs = 5000;

// Takes at most 16 bytes, stops at the first NUL and leaves the rest of the key zero: "abc" gives
// 61 62 63 followed by thirteen zero bytes.
Block16 password_key(const std::string& password) {
    Block16 key{};
    size_t n = strnlen(password.c_str(), 16);
    std::memcpy(key.data(), password.data(), n);
    return key;
}

// Reads the low byte first: 34 12 gives 0x1234.
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

// Expects at least 32 hex digits without separators. Two digits make one byte, so "0a1f..." starts
// with 0x0a, 0x1f.
Block16 hex_block(const char* hex) {
    Block16 b{};
    for (size_t i = 0; i < 16; ++i) {
        unsigned v = 0;
        std::sscanf(hex + 2 * i, "%2x", &v);
        b[i] = static_cast<uint8_t>(v);
    }
    return b;
}

// Encrypts exactly one 16-byte block. Callers pass the same pointer for input and output, which
// OpenSSL allows when the two coincide exactly. The context is freed on each return path, and a
// failed allocation gives false.
bool sm4_encrypt_block(const Block16& key, const uint8_t* in, uint8_t* out) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    int len = 0;
    return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
           EVP_EncryptUpdate(ctx.get(), out, &len, in, 16) == 1 && len == 16;
}

static bool sm4_decrypt_block(const Block16& key, const uint8_t* in, uint8_t* out) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    // Padding has to be off here: otherwise OpenSSL holds the last block back for the final call,
    // len stays 0 and the function reports failure.
    int len = 0;
    return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
           EVP_DecryptUpdate(ctx.get(), out, &len, in, 16) == 1 && len == 16;
}

// The password's own key never touches a packet. It only encrypts the derivation block, and the
// result is the key for both the body and the tag.
Block16 PacketSeal::working_key(const std::string& password) const {
    Block16 w{};
    sm4_encrypt_block(password_key(password), derivation_.data(), w.data());
    return w;
}

// Chaining is done block by block here, apart from the simulator's own cipher mode.
void PacketSeal::seal(Packet& p, const std::string& password) const {
    Block16 w = working_key(password);
    Block16 chain = chain_;
    for (size_t i = 0; i < 16; ++i) {
        // XORs the plaintext with the previous ciphertext block, or with chain_ for the first one,
        // and encrypts it in place. The 16 rounds cover bytes 32 to 287, so a packet must be at
        // least 288 bytes long.
        uint8_t* block = p.data() + 32 + 16 * i;
        for (size_t j = 0; j < 16; ++j) block[j] ^= chain[j];
        sm4_encrypt_block(w, block, block);
        std::memcpy(chain.data(), block, 16);
    }
    // The tag comes last, as it needs the final ciphertext block. That block is XORed with header
    // bytes 16 to 31 and encrypted into bytes 0 to 15, so the header must be complete before
    // sealing.
    for (size_t j = 0; j < 16; ++j) chain[j] ^= p[16 + j];
    sm4_encrypt_block(w, chain.data(), p.data());
}

// Reverses seal() in place and returns whether the tag matches. The body is decrypted before the
// comparison, so the packet is changed even when the result is false, and its content should be
// used only after true.
bool PacketSeal::open(Packet& p, const std::string& password) const {
    Block16 w = working_key(password);
    Block16 chain = chain_;
    for (size_t i = 0; i < 16; ++i) {
        uint8_t* block = p.data() + 32 + 16 * i;
        // The ciphertext is saved before decryption overwrites it, because the next block, and
        // after the last round the tag, are chained to it.
        Block16 kept;
        std::memcpy(kept.data(), block, 16);
        sm4_decrypt_block(w, block, block);
        for (size_t j = 0; j < 16; ++j) block[j] ^= chain[j];
        chain = kept;
    }
    for (size_t j = 0; j < 16; ++j) chain[j] ^= p[16 + j];
    Block16 expected;
    sm4_encrypt_block(w, chain.data(), expected.data());
    return std::memcmp(expected.data(), p.data(), 16) == 0;
}

uint16_t command_of(const Packet& p) {
    return le16(p.data() + 22);
}
uint16_t param_of(const Packet& p) {
    return le16(p.data() + 24);
}

Mac6 mac_of(const Packet& p) {
    Mac6 m;
    std::memcpy(m.data(), p.data() + 16, 6);
    return m;
}

Mac6 device_id_of(const Packet& p) {
    Mac6 m;
    std::memcpy(m.data(), p.data() + 26, 6);
    return m;
}

// Starts from a zeroed packet, so the body and the tag stay zero until they are filled in. The two
// numbers are stored low byte first, as command_of and param_of read them: command 0x0102 becomes
// 02 01 at bytes 22 and 23.
Packet make_request(uint16_t command, uint16_t param, const Mac6& mac, const Mac6& device_id) {
    Packet p{};
    std::memcpy(p.data() + 16, mac.data(), 6);
    p[22] = static_cast<uint8_t>(command), p[23] = static_cast<uint8_t>(command >> 8);
    p[24] = static_cast<uint8_t>(param), p[25] = static_cast<uint8_t>(param >> 8);
    std::memcpy(p.data() + 26, device_id.data(), 6);
    return p;
}

// Carries a 13-character text in the bytes where a sealed packet has its tag, so sealing it would
// overwrite that text. Command_of reads 4 from it.
Packet make_discovery() {
    Packet p{};
    std::memcpy(p.data(), "TALVERINOKSUM", 13);
    p[22] = 4;
    return p;
}

// On failure fd_ is left at -1 and nothing is thrown. The options are set before bind, because
// address reuse has to be in place by then.
MgmtSocket::MgmtSocket(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int one = 1;
    // Bound to the adapter, not its address, so the socket hears broadcasts too and its
    // limited broadcasts leave through that adapter.
    bool ok = setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == 0 &&
              setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0 &&
              setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, kAdapter, sizeof kAdapter) == 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (!ok || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

MgmtSocket::~MgmtSocket() {
    if (fd_ >= 0) close(fd_);
}

// True only if the whole packet was handed over. With a failed socket sendto returns -1, which
// gives false.
bool MgmtSocket::broadcast(const Packet& p) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(50000);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    return sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(p.size());
}

// Returns the next datagram of exactly the packet size and skips others. The guard time starts
// again after a skipped datagram, so it limits the silence between datagrams and not the whole
// call. A timeout or a poll error gives nullopt.
std::optional<Received> MgmtSocket::receive() {
    while (true) {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, kReceiveGuardMs) <= 0) return std::nullopt;
        Received r{};
        uint8_t buf[2048];
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_name = &r.from;
        msg.msg_namelen = sizeof r.from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd_, &msg, 0);
        if (n != static_cast<ssize_t>(r.packet.size())) continue;
        std::memcpy(r.packet.data(), buf, r.packet.size());
        // Looks for the address the datagram was sent to, which tells a broadcast from a unicast
        // answer. It stays zero if the kernel supplied none.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                r.destination = info.ipi_addr;
            }
        }
        return r;
    }
}

}  // namespace boxsim_test
