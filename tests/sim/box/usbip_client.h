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

struct UrbRequest {
    uint32_t command = 1;  // 1 submit, 2 unlink
    uint32_t seqnum = 0;
    uint32_t direction = 1;  // 1 IN, 0 OUT
    uint32_t ep = 0;
    uint32_t length = 0;  // transfer_buffer_length, or the seqnum to unlink
    uint32_t packets = 0xFFFFFFFF;
    uint8_t setup[8] = {};
    Bytes out_data;
    Bytes iso;  // descriptors, already big-endian
};
Bytes urb_request(const UrbRequest& r);

class UsbipConnection {
  public:
    UsbipConnection() = default;
    ~UsbipConnection();
    UsbipConnection(const UsbipConnection&) = delete;
    UsbipConnection& operator=(const UsbipConnection&) = delete;

    bool connect_to(const std::string& ip, uint16_t port = 3240);
    bool send_all(const Bytes& data);
    void shutdown_write();
    // Exactly n bytes, or nullopt when the peer closes or the guard time passes first.
    std::optional<Bytes> read_exact(size_t n);
    // Everything up to the peer's end of stream; nullopt if it never ends.
    std::optional<Bytes> read_to_end();

  private:
    int fd_ = -1;
};

}  // namespace boxsim_test
