// Packets per second of SealPacket and OpenPacket, and of the same seal computed with
// OpenSSL's SM4 through EVP. Every packet derives its own working key, so each OpenSSL
// call sets a fresh key too; its contexts and cipher objects are made once and reused.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mgmt/mgmt_packet.h"
#include "mgmt/packet_seal.h"
#include "mgmt/sm4.h"

namespace {

using Block = std::array<std::uint8_t, 16>;

// Takes two digits a byte, first pair first: "1f" becomes 0x1f. The text must hold at least 32 hex
// digits.
Block hex_block(const char* hex) {
    Block block{};
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    }
    return block;
}

// Both blocks come from the build and must equal those SealPacket works with; otherwise
// check_agreement() aborts before anything is timed.
const Block DERIVATION_BLOCK = hex_block(TALV_BENCH_DERIVATION_BLOCK_HEX);
const Block INITIAL_CHAIN = hex_block(TALV_BENCH_INITIAL_CHAIN_HEX);
constexpr char PASSWORD[] = "bench-password";

// Aborts in every build type, unlike assert, which NDEBUG removes.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench_seal: %s failed\n", what);
        std::abort();
    }
}

// Yields the same bytes on each call, which the comparisons in check_agreement() rely on. The
// pattern wraps at 256: byte 20 is 260, stored as 4. The command and parameter are set last, over
// the pattern.
MgmtPacket sample_packet() {
    MgmtPacket packet{};
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 13);
    set_packet_command(packet.data(), CMD_WRITE_PAGE);
    set_packet_param(packet.data(), 31);
    return packet;
}

// The seal through EVP: SM4-ECB for the working key and the open side's tag block,
// SM4-CBC for the payload; on the seal side the tag is simply the CBC step after the
// payload, with the header as its input.
class OpenSslSeal {
  public:
    OpenSslSeal()
        : ecb_(EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr)),
          cbc_(EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr)),
          derive_(EVP_CIPHER_CTX_new()),
          chain_(EVP_CIPHER_CTX_new()),
          tag_(EVP_CIPHER_CTX_new()) {
        check(ecb_ && cbc_ && derive_ && chain_ && tag_, "OpenSSL set-up");
        // Binds the cipher without a key, so that later calls pass only the key. chain_ is left
        // out because it switches between encrypting and decrypting and gets its cipher each time.
        check(EVP_EncryptInit_ex2(derive_, ecb_, nullptr, nullptr, nullptr) == 1, "init");
        check(EVP_EncryptInit_ex2(tag_, ecb_, nullptr, nullptr, nullptr) == 1, "init");
    }
    ~OpenSslSeal() {
        EVP_CIPHER_CTX_free(tag_);
        EVP_CIPHER_CTX_free(chain_);
        EVP_CIPHER_CTX_free(derive_);
        EVP_CIPHER_free(cbc_);
        EVP_CIPHER_free(ecb_);
    }
    // A copy would free the same contexts and ciphers twice.
    OpenSslSeal(const OpenSslSeal&) = delete;
    OpenSslSeal& operator=(const OpenSslSeal&) = delete;

    // Seals in place. No final call is made: it would add a padding block, and since payload and
    // header are whole blocks, the updates already give out everything.
    void seal(const PasswordKey& key, std::uint8_t* packet) {
        Block working = working_key(key);
        int n = 0;
        EVP_EncryptInit_ex2(chain_, cbc_, working.data(), INITIAL_CHAIN.data(), nullptr);
        EVP_EncryptUpdate(chain_, packet + PAYLOAD_OFFSET, &n, packet + PAYLOAD_OFFSET,
                          static_cast<int>(PAYLOAD_SIZE));
        // The context still holds the last payload ciphertext block, so this step yields the
        // encryption of header XOR that block, which is the tag. It has to follow the payload on
        // the same context.
        EVP_EncryptUpdate(chain_, packet + TAG_OFFSET, &n, packet + HEADER_OFFSET,
                          static_cast<int>(HEADER_SIZE));
    }

    // Returns 0 when the tag matches and -1 when it does not. The payload is decrypted in place in
    // both cases, so the sealed bytes are gone after the call.
    int open(const PasswordKey& key, std::uint8_t* packet) {
        Block working = working_key(key);
        Block tag_input;
        const std::uint8_t* last = packet + MGMT_PACKET_SIZE - 16;
        // Must come before the decryption, which overwrites the last ciphertext block that the tag
        // depends on.
        for (std::size_t i = 0; i < 16; ++i) tag_input[i] = last[i] ^ packet[HEADER_OFFSET + i];
        int n = 0;
        EVP_DecryptInit_ex2(chain_, cbc_, working.data(), INITIAL_CHAIN.data(), nullptr);
        // With padding on, OpenSSL holds back the last decrypted block until a final call, and the
        // payload would come out 16 bytes short.
        EVP_CIPHER_CTX_set_padding(chain_, 0);
        EVP_DecryptUpdate(chain_, packet + PAYLOAD_OFFSET, &n, packet + PAYLOAD_OFFSET,
                          static_cast<int>(PAYLOAD_SIZE));
        Block expected;
        // The null cipher keeps the SM4-ECB bound in the constructor. The tag is recomputed by
        // encrypting, even on the open side.
        EVP_EncryptInit_ex2(tag_, nullptr, working.data(), nullptr, nullptr);
        EVP_EncryptUpdate(tag_, expected.data(), &n, tag_input.data(), 16);
        // Compares in a time that does not depend on where the blocks differ.
        return CRYPTO_memcmp(expected.data(), packet + TAG_OFFSET, 16) == 0 ? 0 : -1;
    }

  private:
    // Encrypts the fixed derivation block under the password key. The result is the same for the
    // same key, but it is computed anew for each packet to match the work being compared.
    Block working_key(const PasswordKey& key) {
        Block working;
        int n = 0;
        EVP_EncryptInit_ex2(derive_, nullptr, key.data(), nullptr, nullptr);
        EVP_EncryptUpdate(derive_, working.data(), &n, DERIVATION_BLOCK.data(), 16);
        return working;
    }

    EVP_CIPHER* ecb_;
    EVP_CIPHER* cbc_;
    EVP_CIPHER_CTX* derive_;
    EVP_CIPHER_CTX* chain_;
    EVP_CIPHER_CTX* tag_;
};

// Both implementations must agree before either is timed.
void check_agreement() {
    const PasswordKey key = password_key_from_text(PASSWORD);
    OpenSslSeal openssl;
    MgmtPacket ours = sample_packet(), theirs = sample_packet();
    // SealPacket and OpenPacket take no key argument and use the one loaded here, so this must
    // precede them; the OpenSSL side gets the same password as key.
    load_key_text(PASSWORD);
    SealPacket(ours.data());
    openssl.seal(key, theirs.data());
    check(ours == theirs, "agreement of the seals");
    // Opening works in place, so each side gets its own copy of the sealed packet.
    MgmtPacket opened = ours;
    check(openssl.open(key, opened.data()) == 0, "OpenSSL open");
    check(OpenPacket(ours.data()) == 0, "our open");
    const MgmtPacket plain = sample_packet();
    check(opened == ours, "agreement of the opened packets");
    // Starts at the header because the tag in front of it was overwritten by sealing and is not
    // restored by opening.
    check(std::memcmp(ours.data() + HEADER_OFFSET, plain.data() + HEADER_OFFSET,
                      MGMT_PACKET_SIZE - HEADER_OFFSET) == 0,
          "round trip");
}

void BM_SealPacket(benchmark::State& state) {
    load_key_text(PASSWORD);
    MgmtPacket packet = sample_packet();
    for (auto _ : state) {
        // Each round seals the previous round's output. Any bytes will do as input, so no copy is
        // needed inside the loop.
        SealPacket(packet.data());
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OpenPacket(benchmark::State& state) {
    load_key_text(PASSWORD);
    MgmtPacket sealed = sample_packet();
    SealPacket(sealed.data());
    MgmtPacket packet;
    for (auto _ : state) {
        // Opening destroys the sealed bytes, so each round needs a fresh copy. Its cost is part of
        // the figure, equally in BM_OpenSslOpen, but not in the seal benchmarks.
        packet = sealed;
        benchmark::DoNotOptimize(OpenPacket(packet.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OpenSslSeal(benchmark::State& state) {
    OpenSslSeal openssl;
    const PasswordKey key = password_key_from_text(PASSWORD);
    MgmtPacket packet = sample_packet();
    for (auto _ : state) {
        openssl.seal(key, packet.data());
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OpenSslOpen(benchmark::State& state) {
    OpenSslSeal openssl;
    const PasswordKey key = password_key_from_text(PASSWORD);
    MgmtPacket sealed = sample_packet();
    // Sealed by the same object, so this benchmark does not depend on a key loaded elsewhere.
    openssl.seal(key, sealed.data());
    MgmtPacket packet;
    for (auto _ : state) {
        packet = sealed;
        benchmark::DoNotOptimize(openssl.open(key, packet.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// The single block and the key expansion, for reading the figures above.
void BM_Sm4EncryptBlock(benchmark::State& state) {
    Sm4RoundKeys keys;
    sm4_expand_key(DERIVATION_BLOCK.data(), keys);
    Block block = INITIAL_CHAIN;
    for (auto _ : state) {
        // The output is the next input, so blocks cannot overlap in the processor: this shows the
        // latency of one block, not the best throughput.
        sm4_encrypt_block(keys, block.data(), block.data());
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Sm4ExpandKey(benchmark::State& state) {
    Sm4RoundKeys keys;
    Block key = DERIVATION_BLOCK;
    for (auto _ : state) {
        sm4_expand_key(key.data(), keys);
        // Feeds a byte of the last round key into the next key, so each expansion waits for the
        // one before and cannot be moved out of the loop.
        key[0] = static_cast<std::uint8_t>(keys.rk[31]);
        benchmark::DoNotOptimize(key.data());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SealPacket);
BENCHMARK(BM_OpenSslSeal);
BENCHMARK(BM_OpenPacket);
BENCHMARK(BM_OpenSslOpen);
BENCHMARK(BM_Sm4EncryptBlock);
BENCHMARK(BM_Sm4ExpandKey);

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the agreement check comes first. It runs whatever
// the arguments are, even when they select no benchmark.
int main(int argc, char** argv) {
    check_agreement();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
