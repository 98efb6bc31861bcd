// A driver played by the test: it publishes one device interface in the registry folder
// through the real device I/O server, records every control request byte for byte and
// answers what the case needs. It can also hang: a request then stays unanswered until
// the test releases it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "attach/attach_manager.h"
#include "devio/server/devio_server.h"

namespace talv_test {

struct DriverRequest {
    std::uint32_t code = 0;
    std::vector<std::uint8_t> in;
    std::size_t out_size = 0;  // the output buffer the program offered
    // The handle's greeting allowed an agent to ask the user for a password.
    bool interactive = false;
};

// Writes the answer into `out` and sets `returned`; 0 accepts, an errno value refuses.
using DriverAnswer = std::function<int(const DriverRequest& request, std::span<std::uint8_t> out,
                                       std::size_t& returned)>;

class ScriptedDriver {
  public:
    ScriptedDriver(std::string class_guid, std::string hardware_id, std::string name,
                   std::vector<std::uint32_t> codes, DriverAnswer answer);
    ~ScriptedDriver();
    ScriptedDriver(const ScriptedDriver&) = delete;
    ScriptedDriver& operator=(const ScriptedDriver&) = delete;

    bool published() const { return published_; }
    const std::string& path() const { return server_.path(); }

    void set_answer(DriverAnswer answer);
    // While hanging, every request waits (holding the driver's loop) until release().
    void hang();
    void release();

    std::vector<DriverRequest> requests();
    void clear_requests();

  private:
    int handle(devio::HandleId id, std::uint32_t code, std::span<const std::uint8_t> in,
               std::span<std::uint8_t> out, std::size_t& returned);

    devio::Server server_;
    bool published_ = false;
    std::mutex mutex_;
    std::condition_variable released_;
    bool hanging_ = false;
    DriverAnswer answer_;
    std::vector<DriverRequest> requests_;
    std::map<devio::HandleId, std::uint32_t> hello_flags_;
};

// Answers: accept with `n` zero bytes (or the whole buffer when n is larger), refuse.
DriverAnswer answer_bytes(std::size_t n);
DriverAnswer answer_with(std::vector<std::uint8_t> bytes);
DriverAnswer refuse(int error);

// The newer driver's listing reply: header, then one 1108-byte record per device.
struct ImportedSpec {
    std::int32_t port = 0;
    std::string busid;
    std::string host;
    std::uint32_t speed = 2;
    std::uint16_t vendor = 0x1234;
    std::uint16_t product = 0x5678;
};
std::vector<std::uint8_t> ude_listing_reply(const std::vector<ImportedSpec>& specs);

// A newer driver that keeps what it is told: a plug-in adds a device (ports from 1),
// an unplug of a held port removes it, the listing reports them. No box is contacted.
class FakeUdeDriver {
  public:
    FakeUdeDriver();
    bool published() const { return driver_.published(); }
    ScriptedDriver& driver() { return driver_; }
    std::vector<ImportedSpec> held();
    void set_speed(std::uint32_t speed);

  private:
    int answer(const DriverRequest& request, std::span<std::uint8_t> out, std::size_t& returned);

    std::mutex mutex_;
    std::vector<ImportedSpec> held_;
    std::int32_t next_port_ = 1;
    std::uint32_t speed_ = 2;
    ScriptedDriver driver_;
};

// A registry folder of this process's own (TALV_DEVIO_DIR), made once.
void use_private_registry();

}  // namespace talv_test
