// A USB/IP server on a loopback address, port 3240, that answers every device-list
// request with a reply the test scripted byte by byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace listing_test {

struct DeviceSpec {
    std::string busid;
    std::uint32_t speed = 2;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    int interfaces = 1;        // bNumInterfaces as announced
    int interfaces_sent = -1;  // interface records actually sent; -1: as announced
};

// Reply builders (wire order).
std::vector<unsigned char> reply_header(std::uint16_t version = 0x0111, std::uint16_t code = 5,
                                        std::uint32_t status = 0);
void append_u32(std::vector<unsigned char>& out, std::uint32_t value);
void append_device(std::vector<unsigned char>& out, const DeviceSpec& device);
std::vector<unsigned char> devlist_reply(const std::vector<DeviceSpec>& devices);

enum class Ending {
    Close,    // close the connection after the reply
    Hold,     // keep it open, sending nothing more, until the client closes
    Trickle,  // keep sending the trickle record, one every period, until the client
              // closes or 10 s have passed
};

class FakeUsbipServer {
  public:
    explicit FakeUsbipServer(const std::string& address);
    ~FakeUsbipServer();
    FakeUsbipServer(const FakeUsbipServer&) = delete;
    FakeUsbipServer& operator=(const FakeUsbipServer&) = delete;

    bool listening() const { return fd_ >= 0; }
    // What the next connections get after their request.
    void script(std::vector<unsigned char> reply, Ending ending = Ending::Close);
    // Ending::Trickle: `record` goes out again and again, `period_ms` apart.
    void trickle(std::vector<unsigned char> record, int period_ms);
    int connections() const { return connections_; }
    // The request bytes of the latest connection.
    std::vector<unsigned char> last_request() const;

  private:
    void serve();
    void serve_one(int conn);

    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<unsigned char> reply_;
    Ending ending_ = Ending::Close;
    std::vector<unsigned char> trickle_record_;
    int trickle_period_ms_ = 0;
    std::vector<unsigned char> last_request_;
    std::thread thread_;
};

}  // namespace listing_test
