// A box's USB/IP server on loopback for the attach tests: answers device-list and
// import requests as scripted, and hands each imported connection to the test, which
// then plays the box's side of the URB traffic on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace forward_test {

struct BoxDevice {
    std::string busid;
    int interfaces = 1;
    std::uint32_t busnum = 1;
    std::uint32_t devnum = 3;
    std::uint32_t speed = 2;
    std::uint16_t vendor = 0x1234;
    std::uint16_t product = 0x5678;
    std::uint8_t int0_class = 3;  // interface 0: class, subclass, protocol
    std::uint8_t int0_subclass = 1;
    std::uint8_t int0_protocol = 2;
};

enum class ImportAnswer {
    Accept,       // the device as listed, connection handed to the test
    Refuse,       // status 1
    OtherBusid,   // a device record naming another bus id
    CloseAtOnce,  // the connection closes without a reply
};

class ScriptedBox {
  public:
    // Listens on 127.0.0.1 at `port` (0: a free one the system chooses).
    explicit ScriptedBox(std::uint16_t port = 0);
    ~ScriptedBox();
    ScriptedBox(const ScriptedBox&) = delete;
    ScriptedBox& operator=(const ScriptedBox&) = delete;

    std::string port_text() const { return std::to_string(port_); }
    void set_devices(std::vector<BoxDevice> devices);
    void set_import_answer(ImportAnswer answer);

    int devlist_requests() const { return devlist_requests_; }
    int import_requests() const { return import_requests_; }
    std::string last_import_busid() const;
    // The next imported connection within timeout_ms (the test owns it), or -1.
    int take_imported(int timeout_ms);

  private:
    void serve();
    void serve_one(int conn);

    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> devlist_requests_{0};
    std::atomic<int> import_requests_{0};
    mutable std::mutex mutex_;
    std::condition_variable imported_ready_;
    std::vector<BoxDevice> devices_;
    ImportAnswer answer_ = ImportAnswer::Accept;
    std::string last_busid_;
    std::deque<int> imported_;
    std::thread thread_;
};

}  // namespace forward_test
