/*
 * Runs a device server that plays the bus driver, with callbacks that share their state under
 * mutex_. Queued requests and waiting reads meet in hand_out(), which is called whenever either
 * one arrives, and accepted replies go into a queue that next_reply() drains. Control requests
 * read or change the port table, and the refusal setters change how later requests are answered.
 * The registry folder must be set before the server publishes, and the server must stop and
 * withdraw while the queues still exist.
 */
#include "tests/support/scripted_vbus_driver.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "contract/vbus_contract.h"
#include "devio/wire/frame.h"
#include "platform/byte_order.h"

namespace forward_test {

// The function-local static does its work on the first call and nothing on later ones, so the
// drivers of one process share a folder. If mkdtemp() fails, path stays empty, the environment is
// left as it was and nothing is removed at exit.
void use_private_registry() {
    // One folder for the whole test program, removed with what is left in it at exit.
    struct PrivateRegistry {
        std::string path;
        PrivateRegistry() {
            // A writable array, because mkdtemp() replaces the X characters in place.
            char folder[] = "/tmp/talv-forward-XXXXXX";
            if (mkdtemp(folder) == nullptr) return;
            path = folder;
            setenv("TALV_DEVIO_DIR", folder, 1);
        }
        ~PrivateRegistry() {
            // With an error_code, remove_all() reports a filesystem error instead of throwing it
            // out of a destructor.
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove_all(path, ignored);
        }
    };
    static const PrivateRegistry registry;
}

namespace {

constexpr std::uint32_t kPlugin = IOCTL_USBVBUS_PLUGIN_HARDWARE;
constexpr std::uint32_t kUnplug = IOCTL_USBVBUS_UNPLUG_HARDWARE;
constexpr std::uint32_t kPortStatus = IOCTL_USBVBUS_GET_PORTS_STATUS;

// The seqnum is the big-endian word at bytes 4 to 7. A message too short to hold it yields 0
// instead of a read past its end.
std::uint32_t wire_seqnum(const std::vector<std::uint8_t>& message) {
    return message.size() >= 8 ? platform::load_be32(message.data() + 4) : 0;
}

}  // namespace

ScriptedVbusDriver::ScriptedVbusDriver() {
    use_private_registry();
    static int instance = 0;
    devio::ServerConfig config;
    config.class_guid = kVbusClass;
    config.hardware_id = "root\\usbipenum";
    // The process id and the counter keep names apart between programs and between drivers in one
    // program: process 4711 publishes vbus-test-4711-0, then vbus-test-4711-1.
    config.name = "vbus-test-" + std::to_string(getpid()) + "-" + std::to_string(instance++);
    config.controls.push_back({kPortStatus, 0, 0, 128, 128,
                               [this](devio::HandleId, std::span<const std::uint8_t>,
                                      std::span<std::uint8_t> out, std::size_t& returned) {
                                   std::lock_guard lock(mutex_);
                                   // Counted before the refusal is looked at, so refused requests
                                   // show up in status_requests() too.
                                   ++status_requests_;
                                   if (status_refusal_ != 0) {
                                       // EACCES alone does not say which permission is lacking, so
                                       // the action is passed to the server before the handler
                                       // returns.
                                       server_.refuse_action(status_refusal_);
                                       return EACCES;
                                   }
                                   // The whole table goes out, one byte per port, so out must have
                                   // room for 128 bytes. Entry 0 stays 0, as no port has that
                                   // number.
                                   std::memcpy(out.data(), ports_, 128);
                                   returned = 128;
                                   return 0;
                               }});
    config.controls.push_back({kPlugin, 16, 16, 0, 0,
                               [this](devio::HandleId, std::span<const std::uint8_t> in,
                                      std::span<std::uint8_t>, std::size_t& returned) {
                                   returned = 0;
                                   PluginRecord r;
                                   // Fields are little-endian at fixed offsets: devid at 0, vendor
                                   // at 4, product at 6, then single bytes for speed at 10,
                                   // interfaces at 11 and port at 15.
                                   r.devid = platform::load_le32(in.data());
                                   r.vendor = platform::load_le16(in.data() + 4);
                                   r.product = platform::load_le16(in.data() + 6);
                                   r.speed = in[10];
                                   r.interfaces = in[11];
                                   r.port = in[15];
                                   std::lock_guard lock(mutex_);
                                   // Comes before the port is marked, so a refused plug-in leaves
                                   // neither a busy port nor a record in plugins().
                                   if (plugin_refusal_ != 0) return plugin_refusal_;
                                   // The range test must precede the lookup: a port byte of 200
                                   // would index past the 128 entries. A port that is already busy
                                   // is refused until an unplug or fill_ports(false) frees it.
                                   if (r.port == 0 || r.port > 127 || ports_[r.port] != 0)
                                       return EBUSY;
                                   ports_[r.port] = 1;
                                   plugins_.push_back(r);
                                   changed_.notify_all();
                                   return 0;
                               }});
    config.controls.push_back({kUnplug, 4, 4, 0, 0,
                               [this](devio::HandleId, std::span<const std::uint8_t> in,
                                      std::span<std::uint8_t>, std::size_t& returned) {
                                   returned = 0;
                                   std::uint32_t port = platform::load_le32(in.data());
                                   std::lock_guard lock(mutex_);
                                   // Recorded before the range check and even when the port was
                                   // free, so a test can detect a second unplug of the same port.
                                   unplugs_.push_back(static_cast<int>(port));
                                   if (port < 128) ports_[port] = 0;
                                   changed_.notify_all();
                                   return 0;
                               }});
    config.callbacks.on_read = [this](devio::HandleId handle, devio::ReadId read,
                                      std::size_t capacity) {
        std::lock_guard lock(mutex_);
        // The read is parked first and then matched: it completes at once if a request is waiting,
        // otherwise it stays until push_request() or a cancel.
        reads_.push_back({handle, read, capacity});
        hand_out();
    };
    config.callbacks.on_write = [this](devio::HandleId, const devio::WrittenMessage& message) {
        std::lock_guard lock(mutex_);
        std::vector<std::uint8_t> reply = message.copy();
        if (refuse_unknown_) {
            // Replies arrive in host order.
            std::uint32_t seqnum = reply.size() >= 8 ? platform::load_le32(reply.data() + 4) : 0;
            bool known = false;
            // Seqnums are not removed once answered, so a second reply to the same request is
            // accepted as well.
            for (std::uint32_t s : handed_seqnums_) known = known || s == seqnum;
            if (!known) return EINVAL;
        }
        replies_.push_back(std::move(reply));
        // A running total that next_reply() does not lower, unlike the length of replies_.
        ++replies_taken_;
        changed_.notify_all();
        return 0;
    };
    config.callbacks.on_cancel = [this](devio::HandleId, devio::ReadId read) {
        std::lock_guard lock(mutex_);
        // Removing the read keeps hand_out() from completing it later. A read that is no longer
        // listed changes nothing here, but the cancel is still counted.
        for (auto it = reads_.begin(); it != reads_.end(); ++it) {
            if (it->read == read) {
                reads_.erase(it);
                break;
            }
        }
        ++cancels_;
        changed_.notify_all();
    };
    config.callbacks.on_hello = [this](devio::HandleId, std::uint32_t flags) {
        std::lock_guard lock(mutex_);
        // Both lists grow together, so the same index in greetings() and hello_flags() means the
        // same handle.
        greetings_.push_back((flags & devio::frame::kHelloAllowInteraction) != 0);
        hello_flags_.push_back(flags);
    };
    config.callbacks.on_open = [this](devio::HandleId) {
        std::lock_guard lock(mutex_);
        ++open_;
    };
    config.callbacks.on_closed = [this](devio::HandleId) {
        std::lock_guard lock(mutex_);
        --open_;
        changed_.notify_all();
    };
    // start() runs only if publish() returned 0. A failure of either leaves running_ false, which
    // the fixtures check before anything else.
    running_ = server_.publish(std::move(config)) == 0 && server_.start() == 0;
}

ScriptedVbusDriver::~ScriptedVbusDriver() {
    server_.stop();
    // Withdrawing cancels the pending reads through the callbacks, which need the
    // queues that are destroyed before the server.
    server_.withdraw();
}

// Call with mutex_ held. Pairs the oldest read with the oldest request until one of the queues is
// empty.
void ScriptedVbusDriver::hand_out() {
    while (!reads_.empty() && !requests_.empty()) {
        PendingRead r = reads_.front();
        reads_.pop_front();
        if (requests_.front().size() > r.capacity) {
            server_.complete_read(r.handle, r.read, {}, EMSGSIZE);
            // The read is spent but the request is still at the front, so the loop condition must
            // check again that another read is waiting.
            continue;
        }
        std::vector<std::uint8_t> message = std::move(requests_.front());
        requests_.pop_front();
        // Noted before the read completes and under the lock, so on_write already knows the seqnum
        // when its reply comes in.
        handed_seqnums_.push_back(wire_seqnum(message));
        server_.complete_read(r.handle, r.read, message);
    }
}

// Passing false also frees ports that were taken by plug-ins, not just those filled here.
void ScriptedVbusDriver::fill_ports(bool busy) {
    std::lock_guard lock(mutex_);
    for (int i = 1; i < 128; ++i) ports_[i] = busy ? 1 : 0;
}

void ScriptedVbusDriver::refuse_unknown_replies(bool on) {
    std::lock_guard lock(mutex_);
    refuse_unknown_ = on;
}

void ScriptedVbusDriver::refuse_plugins(int error) {
    std::lock_guard lock(mutex_);
    plugin_refusal_ = error;
}

void ScriptedVbusDriver::refuse_status_for(std::uint32_t action) {
    std::lock_guard lock(mutex_);
    status_refusal_ = action;
}

std::vector<std::uint32_t> ScriptedVbusDriver::hello_flags() const {
    std::lock_guard lock(mutex_);
    return hello_flags_;
}

void ScriptedVbusDriver::push_request(std::vector<std::uint8_t> message) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(message));
    hand_out();
}

// The predicate is needed because plug-ins, unplugs, cancels and closes signal the same condition
// variable. A reply already queued is returned without waiting.
std::optional<std::vector<std::uint8_t>> ScriptedVbusDriver::next_reply(int timeout_ms) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return !replies_.empty(); })) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
}

std::size_t ScriptedVbusDriver::replies_taken() const {
    std::lock_guard lock(mutex_);
    return replies_taken_;
}

std::size_t ScriptedVbusDriver::pending_reads() const {
    std::lock_guard lock(mutex_);
    return reads_.size();
}

int ScriptedVbusDriver::cancels() const {
    std::lock_guard lock(mutex_);
    return cancels_;
}

int ScriptedVbusDriver::status_requests() const {
    std::lock_guard lock(mutex_);
    return status_requests_;
}

int ScriptedVbusDriver::handles_open() const {
    return static_cast<int>(server_.handle_count());
}

// Returns a copy made under the lock, so the caller can examine it while callbacks go on
// appending.
std::vector<PluginRecord> ScriptedVbusDriver::plugins() const {
    std::lock_guard lock(mutex_);
    return plugins_;
}

std::vector<bool> ScriptedVbusDriver::greetings() const {
    std::lock_guard lock(mutex_);
    return greetings_;
}

std::vector<int> ScriptedVbusDriver::unplugs() const {
    std::lock_guard lock(mutex_);
    return unplugs_;
}

}  // namespace forward_test
