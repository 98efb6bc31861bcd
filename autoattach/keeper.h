// The rules kept: the boxes they name are watched, each by a thread of its own that lists
// the box's devices once a second and attaches every device a rule wants that is not
// attached, through the rule's driver. A device is attached once however many rules
// match it; one the box refuses (another client holds it) is tried again with a growing
// wait, and said once. A device this keeper attached is detached when no rule wants it
// any more; devices attached by others are never touched.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "attach/ude_client.h"
#include "autoattach/auto_rules.h"
#include "autoattach/box_finder.h"
#include "platform/thread_annotations.h"

namespace autoattach {

// A device as a box exports it.
struct ExportedDevice {
    std::string busid;  // the box's own bytes
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::string serial;  // empty: not known
};

// Whether `rule` wants `device` (its box already matched).
bool rule_wants(const AutoRule& rule, const ExportedDevice& device);
// Whether `rule` names the box at `address` (the host text watched) with this MAC and
// alias (UTF-8), as discovery found it; `mac` null when the box is watched by host.
bool rule_names_box(const AutoRule& rule, const std::string& address,
                    const std::array<std::uint8_t, 6>* mac, const std::string& alias);

// Waits after a failed attach: 1 s, doubling up to 30 s; a success starts it over.
class Backoff {
  public:
    static constexpr std::chrono::milliseconds kFirst{1000};
    static constexpr std::chrono::milliseconds kLongest{30000};
    // Whether the next try is due at `now`.
    bool due(std::chrono::steady_clock::time_point now) const { return now >= next_; }
    // A try failed at `now`: the next one waits, each time twice as long.
    void failed(std::chrono::steady_clock::time_point now) {
        next_ = now + delay_;
        delay_ = std::min(kLongest, delay_ * 2);
    }
    void reset() {
        delay_ = kFirst;
        next_ = {};
    }
    std::chrono::milliseconds delay() const { return delay_; }

  private:
    std::chrono::milliseconds delay_ = kFirst;
    std::chrono::steady_clock::time_point next_{};
};

struct KeeperStatus {
    std::size_t rules = 0;
    std::size_t attached = 0;  // devices a rule wants that are attached
    std::size_t waiting = 0;   // devices a rule wants that are listed but not attached
    std::size_t boxes = 0;     // boxes watched
};
// "N rules, N attached, N waiting".
std::string status_text(const KeeperStatus& status);

struct KeeperOptions {
    std::string rules_dir = kRulesDir;
    std::string adapter;  // discovery's adapter; empty for every usable one
    std::chrono::milliseconds period{1000};
    // Where the keeper says what it does (one line each, without newline).
    std::function<void(const std::string&)> log;
};

class Keeper {
  public:
    explicit Keeper(KeeperOptions options);
    ~Keeper();
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

    // Runs until `stop` is set (looked at at least every 100 ms); `status` is called
    // after each turn whose figures changed, and after the first.
    void run(const std::atomic<bool>& stop,
             const std::function<void(const KeeperStatus&)>& status = {});
    // One turn of the loop without its wait: rules read, discovery sent, watchers set.
    // (run() calls it; tests may drive the keeper by it.)
    void turn();
    KeeperStatus status() const;

  private:
    class Watcher;
    struct DriverView;

    void reload_rules();
    void take_found_boxes();
    void refresh_driver_view();
    void update_watchers();
    std::shared_ptr<const DriverView> driver_view() const;
    void log(const std::string& line) const;

    KeeperOptions options_;
    BoxFinder finder_;
    std::vector<AutoRule> rules_;
    std::vector<std::string> rule_errors_;
    struct KnownBox {
        std::string ip;
        std::string alias;
        std::chrono::steady_clock::time_point seen{};
    };
    std::map<std::array<std::uint8_t, 6>, KnownBox> known_;
    std::map<std::string, std::unique_ptr<Watcher>> watchers_;  // by box key
    std::shared_ptr<const DriverView> view_;                    // guarded by view_lock_
    mutable std::mutex view_lock_;
    // The older driver's slots are booked and freed by one watcher at a time.
    std::mutex vbus_lock_;
    bool vbus_started_ = false;
};

}  // namespace autoattach
