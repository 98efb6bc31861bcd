// A minimal management-protocol client for the simulator's tests: builds, seals and
// opens 288-byte packets on its own (SM4 block operations from libcrypto) and sends
// them over the test network.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace boxsim_test {

using Packet = std::array<uint8_t, 288>;
using Block16 = std::array<uint8_t, 16>;
using Mac6 = std::array<uint8_t, 6>;

Block16 hex_block(const char* hex);
bool sm4_encrypt_block(const Block16& key, const uint8_t* in, uint8_t* out);

class PacketSeal {
  public:
    PacketSeal(const Block16& derivation, const Block16& chain)
        : derivation_(derivation), chain_(chain) {}
    void seal(Packet& p, const std::string& password) const;
    bool open(Packet& p, const std::string& password) const;

  private:
    Block16 working_key(const std::string& password) const;
    Block16 derivation_, chain_;
};

uint16_t command_of(const Packet& p);
uint16_t param_of(const Packet& p);
Mac6 mac_of(const Packet& p);
Mac6 device_id_of(const Packet& p);
Packet make_request(uint16_t command, uint16_t param, const Mac6& mac, const Mac6& device_id);
Packet make_discovery();

struct Received {
    Packet packet;
    sockaddr_in from;
    in_addr destination;  // the address the datagram was sent to
};

// A UDP endpoint on the pc side of the test network, bound to its adapter.
class MgmtSocket {
  public:
    // port 0 takes any free port.
    explicit MgmtSocket(uint16_t port);
    ~MgmtSocket();
    MgmtSocket(const MgmtSocket&) = delete;
    MgmtSocket& operator=(const MgmtSocket&) = delete;

    bool ok() const { return fd_ >= 0; }
    bool broadcast(const Packet& p);
    // Next 288-byte datagram; nullopt when none arrives within the guard time.
    std::optional<Received> receive();

  private:
    int fd_ = -1;
};

}  // namespace boxsim_test
