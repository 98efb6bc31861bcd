// A minimal USB/IP client for the simulator's tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace boxsim_test {

using Bytes = std::vector<uint8_t>;

uint16_t be16(const uint8_t* p);
uint32_t be32(const uint8_t* p);
Bytes op_request(uint16_t code, const std::string& busid_or_empty);

class UsbipConnection {
  public:
    UsbipConnection() = default;
    ~UsbipConnection();
    UsbipConnection(const UsbipConnection&) = delete;
    UsbipConnection& operator=(const UsbipConnection&) = delete;

    bool connect_to(const std::string& ip, uint16_t port = 3240);
    bool send_all(const Bytes& data);
    // Exactly n bytes, or nullopt when the peer closes or the guard time passes first.
    std::optional<Bytes> read_exact(size_t n);
    // Everything up to the peer's end of stream; nullopt if it never ends.
    std::optional<Bytes> read_to_end();

  private:
    int fd_ = -1;
};

}  // namespace boxsim_test
