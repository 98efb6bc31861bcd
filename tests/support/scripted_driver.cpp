/*
 * Publishes a device interface through the real device I/O server and routes its control codes
 * into one handler, which records the request, waits while the driver is hanging and then runs the
 * current answer function. The small factories build common answers. FakeUdeDriver supplies an
 * answer with state of its own: a list of held devices that plug-in and unplug requests change and
 * the listing encodes. Each class guards its state with its own mutex, and a request takes the
 * driver's first and the fake's second.
 */
#include "tests/support/scripted_driver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "devio/wire/frame.h"
#include "platform/byte_order.h"

namespace talv_test {

ScriptedDriver::ScriptedDriver(std::string class_guid, std::string hardware_id, std::string name,
                               std::vector<std::uint32_t> codes, DriverAnswer answer)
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
        entry.out_max = 64 * 1024;
        // Capturing the code lets one handle() serve all the entries and still record which one
        // was called.
        entry.handler = [this, code](devio::HandleId id, std::span<const std::uint8_t> in,
                                     std::span<std::uint8_t> out, std::size_t& returned) {
            return handle(id, code, in, out, returned);
        };
        config.controls.push_back(std::move(entry));
    }
    config.callbacks.on_hello = [this](devio::HandleId id, std::uint32_t flags) {
        std::lock_guard lock(mutex_);
        hello_flags_[id] = flags;
    };
    // Forgetting the flags on close keeps a later handle with the same id from inheriting them.
    config.callbacks.on_closed = [this](devio::HandleId id) {
        std::lock_guard lock(mutex_);
        hello_flags_.erase(id);
    };
    // The server is started only if publishing returned 0.
    published_ = server_.publish(std::move(config)) == 0 && server_.start() == 0;
}

ScriptedDriver::~ScriptedDriver() {
    // A request still waiting in handle() holds the server's loop, so it has to be let go before
    // the server is stopped.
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

// The request is recorded before the wait, so a test can see it while it hangs. The wait gives up
// the mutex, and the answer is looked up afterwards, so set_answer() during a hang also affects
// the waiting request. The answer runs with the mutex held and must not call this driver's locking
// methods, or it would deadlock. With no answer set the result is EINVAL.
int ScriptedDriver::handle(devio::HandleId id, std::uint32_t code, std::span<const std::uint8_t> in,
                           std::span<std::uint8_t> out, std::size_t& returned) {
    std::unique_lock lock(mutex_);
    const auto flags = hello_flags_.find(id);
    const bool interactive =
        flags != hello_flags_.end() && (flags->second & devio::frame::kHelloAllowInteraction) != 0;
    DriverRequest request{code, {in.begin(), in.end()}, out.size(), interactive};
    requests_.push_back(request);
    released_.wait(lock, [this] { return !hanging_; });
    returned = 0;
    return answer_ ? answer_(request, out, returned) : EINVAL;
}

DriverAnswer answer_bytes(std::size_t n) {
    return [n](const DriverRequest&, std::span<std::uint8_t> out, std::size_t& returned) {
        // Capped at the buffer: n of 100 with 64 bytes offered reports 64.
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

// The first four bytes hold the size of the whole reply, header included. Records follow back to
// back, so the second starts 1108 bytes after the first. Numbers are little-endian, and the zero
// fill terminates the strings.
std::vector<std::uint8_t> ude_listing_reply(const std::vector<ImportedSpec>& specs) {
    std::vector<std::uint8_t> out(UDE_LIST_HEADER_SIZE + specs.size() * UDE_IMPORTED_RECORD_SIZE,
                                  0);
    platform::store_le32(out.data(), static_cast<std::uint32_t>(out.size()));
    for (std::size_t i = 0; i < specs.size(); ++i) {
        std::uint8_t* r = out.data() + UDE_LIST_HEADER_SIZE + i * UDE_IMPORTED_RECORD_SIZE;
        const ImportedSpec& s = specs[i];
        platform::store_le32(r, static_cast<std::uint32_t>(s.port));
        std::memcpy(r + 4, s.busid.data(), std::min<std::size_t>(s.busid.size(), 31));
        std::memcpy(r + 36, "3240", 4);
        // The host field runs from 68 to 1092; copying at most 1024 bytes leaves its last byte
        // zero.
        std::memcpy(r + 68, s.host.data(), std::min<std::size_t>(s.host.size(), 1024));
        std::memset(r + 1093, 0xEE, 7);  // bytes the program never reads
        platform::store_le32(r + 1100, s.speed);
        platform::store_le16(r + 1104, s.vendor);
        platform::store_le16(r + 1106, s.product);
    }
    return out;
}

// driver_ is the last member, so the list and mutex exist before the server can deliver a request,
// and the server stops before they are destroyed.
FakeUdeDriver::FakeUdeDriver()
    : driver_(UDE_CLASS_GUID, UDE_HARDWARE_ID, "fake-ude",
              {IOCTL_UDE_PLUGIN, IOCTL_UDE_UNPLUG, IOCTL_UDE_LIST_IMPORTED},
              [this](const DriverRequest& request, std::span<std::uint8_t> out,
                     std::size_t& returned) { return answer(request, out, returned); }) {}

std::vector<ImportedSpec> FakeUdeDriver::held() {
    std::lock_guard lock(mutex_);
    return held_;
}

// Applies to later plug-ins; devices already held keep their speed.
void FakeUdeDriver::set_speed(std::uint32_t speed) {
    std::lock_guard lock(mutex_);
    speed_ = speed;
}

int FakeUdeDriver::answer(const DriverRequest& request, std::span<std::uint8_t> out,
                          std::size_t& returned) {
    std::lock_guard lock(mutex_);
    // Reads a fixed-width string field, stopping at its end if no NUL comes first.
    auto text = [&](std::size_t offset, std::size_t size) {
        const char* p = reinterpret_cast<const char*>(request.in.data() + offset);
        return std::string(p, strnlen(p, size));
    };
    if (request.code == IOCTL_UDE_PLUGIN && request.in.size() == UDE_PLUGIN_RECORD_SIZE) {
        ImportedSpec spec;
        // Ports are not reused: plugging in, unplugging and plugging in again gives 1, then 2.
        spec.port = next_port_++;
        spec.busid = text(8, 32);
        spec.host = text(72, 1028);
        spec.speed = speed_;
        held_.push_back(spec);
        returned = std::min<std::size_t>(out.size(), UDE_PLUGIN_REPLY_SIZE);
        // The port occupies bytes 4 to 7, so it is written only when at least 8 bytes fit.
        if (returned >= 8)
            platform::store_le32(out.data() + 4, static_cast<std::uint32_t>(spec.port));
        return 0;
    }
    if (request.code == IOCTL_UDE_UNPLUG && request.in.size() == UDE_UNPLUG_RECORD_SIZE) {
        auto port = static_cast<std::int32_t>(platform::load_le32(request.in.data() + 4));
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->port == port) {
                held_.erase(it);
                return 0;
            }
        }
        return ENODEV;
    }
    if (request.code == IOCTL_UDE_LIST_IMPORTED) {
        auto reply = ude_listing_reply(held_);
        // A short buffer gets a cut-off listing whose leading size field still gives the full
        // length.
        returned = std::min(reply.size(), out.size());
        std::memcpy(out.data(), reply.data(), returned);
        return 0;
    }
    return EINVAL;
}

namespace {

// Removed with everything in it when the process ends.
struct PrivateRegistry {
    std::string dir;
    PrivateRegistry() {
        // mkdtemp writes the chosen name into this array. If it fails, dir stays empty, the
        // environment is left alone and nothing is removed at exit.
        char name[] = "/tmp/talv-attach-test-XXXXXX";
        if (mkdtemp(name) == nullptr) return;
        dir = name;
        setenv("TALV_DEVIO_DIR", dir.c_str(), 1);
    }
    ~PrivateRegistry() {
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
};

}  // namespace

// The static is built on the first call and later calls do nothing. Since setenv can race with
// getenv, make that first call before starting other threads.
void use_private_registry() {
    static PrivateRegistry registry;
}

}  // namespace talv_test
