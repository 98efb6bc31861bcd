/*
 * Plays a device driver for tests: it publishes an interface on a devio server, records each
 * control request that reaches it and replies through a replaceable answer function. Requests
 * arrive in handle(), which logs them, waits while the driver is set to hang and then calls the
 * current answer. One mutex guards the answer, the log and the hang flag, so a test can change
 * them while a request is held. The helpers at the end build common answers and give the process a
 * registry folder of its own.
 */
#include "tests/attach/scripted_driver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace talv_test {

namespace devio = platform::devio;

ScriptedDriver::ScriptedDriver(std::string class_guid, std::string hardware_id,
                               std::string name, std::vector<std::uint32_t> codes,
                               DriverAnswer answer)
    : answer_(std::move(answer)) {
    devio::ServerConfig config;
    config.class_guid = std::move(class_guid);
    config.hardware_id = std::move(hardware_id);
    config.name = std::move(name);
    for (std::uint32_t code : codes) {
        devio::ControlEntry entry;
        entry.code = code;
        entry.in_min = 0;
        entry.in_max = 64 * 1024;
        entry.out_min = 0;
        // The handler keeps a pointer to this object, so the object must stay where it is until
        // the server has stopped.
        entry.handler = [this, code](devio::HandleId, std::span<const std::uint8_t> in,
                                     std::span<std::uint8_t> out, std::size_t& returned) {
            return handle(code, in, out, returned);
        };
        config.controls.push_back(std::move(entry));
    }
    // The server is started only if publishing worked; a failure of either is kept in published_
    // for the test to check.
    published_ = server_.publish(std::move(config)) == 0 && server_.start() == 0;
}

ScriptedDriver::~ScriptedDriver() {
    // Requests held by hang() are let go first, as stopping the server could otherwise wait on
    // them.
    release();
    server_.stop();
    server_.withdraw();
}

void ScriptedDriver::set_answer(DriverAnswer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

void ScriptedDriver::hang() {
    std::lock_guard lock(mutex_);
    hanging_ = true;
}

void ScriptedDriver::release() {
    {
        std::lock_guard lock(mutex_);
        hanging_ = false;
    }
    released_.notify_all();
}

std::vector<DriverRequest> ScriptedDriver::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptedDriver::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

int ScriptedDriver::handle(std::uint32_t code, std::span<const std::uint8_t> in,
                           std::span<std::uint8_t> out, std::size_t& returned) {
    std::unique_lock lock(mutex_);
    DriverRequest request{code, {in.begin(), in.end()}, out.size()};
    // Logged before the wait, so a test can see a request that is still hanging. The wait gives up
    // the mutex, and the answer is read afterwards, so one set meanwhile is used. It runs under
    // the lock and must not call this object's locking methods.
    requests_.push_back(request);
    released_.wait(lock, [this] { return !hanging_; });
    returned = 0;
    return answer_ ? answer_(request, out, returned) : EINVAL;
}

DriverAnswer answer_bytes(std::size_t n) {
    return [n](const DriverRequest&, std::span<std::uint8_t> out, std::size_t& returned) {
        // Reports a length without writing to the buffer: 8 asked for with room for 4 reports 4.
        returned = std::min(n, out.size());
        return 0;
    };
}

DriverAnswer answer_with(std::vector<std::uint8_t> bytes) {
    return [bytes = std::move(bytes)](const DriverRequest&, std::span<std::uint8_t> out,
                                      std::size_t& returned) {
        returned = std::min(bytes.size(), out.size());
        std::memcpy(out.data(), bytes.data(), returned);
        return 0;
    };
}

DriverAnswer refuse(int error) {
    return [error](const DriverRequest&, std::span<std::uint8_t>, std::size_t&) { return error; };
}

namespace {

// Removed with everything in it when the process ends.
struct PrivateRegistry {
    std::string dir;
    PrivateRegistry() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char name[] = "/tmp/talv-attach-test-XXXXXX";
        if (mkdtemp(name) == nullptr) return;
        dir = name;
        setenv("TALV_DEVIO_DIR", dir.c_str(), 1);
    }
    ~PrivateRegistry() {
        std::error_code ignored;
        // The error_code form reports failure without throwing, which a destructor must not do.
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
};

}  // namespace

void use_private_registry() {
    // Built on the first call; later calls change nothing.
    static PrivateRegistry registry;
}

}  // namespace talv_test
