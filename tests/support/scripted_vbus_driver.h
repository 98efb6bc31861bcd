// An older virtual bus driver for tests: publishes the driver's interface in a private
// registry folder, answers port status, plug-in and unplug, hands out the URB requests
// a test queues (one per read) and records the replies written to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devio/server/devio_server.h"
#include "tests/support/eventually.h"

namespace forward_test {

inline constexpr const char* kVbusClass = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";

// Points the registry at a fresh private folder (once per process).
void use_private_registry();

struct PluginRecord {
    std::uint32_t devid = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint8_t speed = 0;
    std::uint8_t interfaces = 0;
    std::uint8_t port = 0;
};

class ScriptedVbusDriver {
  public:
    ScriptedVbusDriver();
    ~ScriptedVbusDriver();
    ScriptedVbusDriver(const ScriptedVbusDriver&) = delete;
    ScriptedVbusDriver& operator=(const ScriptedVbusDriver&) = delete;

    bool running() const { return running_; }
    const std::string& path() const { return server_.path(); }

    // Every port from 1 to 127 reported busy.
    void fill_ports(bool busy);
    // A reply naming a seqnum this driver never handed out is refused (as the real
    // driver does); off, every reply is taken.
    void refuse_unknown_replies(bool on);
    // Every plug-in is refused with `error` (an errno value); 0 takes them again.
    void refuse_plugins(int error);
    // Every port status request is refused with EACCES naming the polkit `action`
    // (devio::frame::kAction*), as the daemon refuses what polkit did not allow; 0
    // answers them again.
    void refuse_status_for(std::uint32_t action);
    // The flags of each handle's greeting, in the order they came.
    std::vector<std::uint32_t> hello_flags() const;

    // Queues one request for the next read (wire form, handed out as it stands). A read
    // with too little room for it ends with EMSGSIZE and the request waits for the next.
    void push_request(std::vector<std::uint8_t> message);
    // The next reply written, within timeout_ms.
    std::optional<std::vector<std::uint8_t>> next_reply(int timeout_ms);
    std::size_t replies_taken() const;
    std::size_t pending_reads() const;
    int cancels() const;
    int status_requests() const;
    int handles_open() const;
    std::vector<PluginRecord> plugins() const;
    std::vector<int> unplugs() const;
    // Each handle's greeting, in order: whether it let an agent ask the user for a
    // password.
    std::vector<bool> greetings() const;

  private:
    struct PendingRead {
        devio::HandleId handle;
        devio::ReadId read;
        std::size_t capacity;
    };
    void hand_out();

    devio::Server server_;
    bool running_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> requests_;
    std::deque<PendingRead> reads_;
    std::deque<std::vector<std::uint8_t>> replies_;
    std::vector<bool> greetings_;
    std::vector<std::uint32_t> handed_seqnums_;
    std::size_t replies_taken_ = 0;
    bool refuse_unknown_ = false;
    int plugin_refusal_ = 0;
    std::uint32_t status_refusal_ = 0;
    std::vector<std::uint32_t> hello_flags_;
    std::uint8_t ports_[128] = {};
    int cancels_ = 0;
    int status_requests_ = 0;
    int open_ = 0;
    std::vector<PluginRecord> plugins_;
    std::vector<int> unplugs_;
};

using talv_test::eventually;

}  // namespace forward_test
