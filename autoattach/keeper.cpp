/*
 * Keeps the devices that the rules name attached, and lets go of them when no rule wants them any
 * more. run repeats a turn each period: it reloads the rules, takes in the boxes found by
 * discovery, asks the newer driver what it holds and matches rules to box addresses. Each address
 * has a Watcher with its own thread, which lists the box's devices, attaches the wanted ones and
 * retries failures with a growing wait. The keeper hands down rules through set_rules and a driver
 * snapshot through driver_view, and reads back only counts. Calls into the older driver from the
 * watchers are serialised by vbus_lock_.
 */
#include "autoattach/keeper.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "attach/attach_manager.h"
#include "devio/client/devio.h"
#include "platform/net/tcp.h"
#include "platform/text.h"
#include "usbip/usbip_network.h"

namespace autoattach {

using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kService = "3240";
constexpr int kConnectMs = 300;
// A box that shows many wanted devices at once gets this many plug-ins a turn; the rest
// wait for the next turn, so one box never holds its watcher for long.
constexpr int kMaxAttachesPerTurn = 8;
constexpr std::size_t kMaxKnownBoxes = 256;
// At this bound a further address gets no watcher until another one is retired; update_watchers
// tries again every turn.
constexpr std::size_t kMaxWatchers = 256;

std::string mac_words(const std::array<std::uint8_t, 6>& mac) {
    // Six pairs of digits, five colons and the terminating null: 12 + 5 + 1 = 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

// Outside text (a box's bus id or alias, a host) as one log line may carry it.
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would compare as negative and be
        // escaped. As unsigned it passes through, while a newline becomes the four characters
        // \x0a.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

bool same_text(const std::string& field, const std::string& text) {
    return field == text;
}

}  // namespace

bool rule_wants(const AutoRule& rule, const ExportedDevice& device) {
    // A bus id must match exactly, and vendor and product play no part. For the other kind,
    // list_box leaves the device's serial empty, so the comparison below holds only for rules
    // without one.
    if (rule.device.kind == DeviceKind::BusId) return rule.device.busid == device.busid;
    // A box's device list carries no serial number: a rule that names one never takes a
    // device of the right kind but of another serial on trust.
    return rule.device.vendor == device.vendor && rule.device.product == device.product &&
           rule.device.serial == device.serial;
}

bool rule_names_box(const AutoRule& rule, const std::string& address,
                    const std::array<std::uint8_t, 6>* mac, const std::string& alias) {
    // `mac` is null when discovery knows no box at this address; MAC and alias rules then cannot
    // match, but an Any rule still does. A host is compared as text, without a name lookup.
    switch (rule.box.kind) {
        case BoxKind::Any:
            return true;
        case BoxKind::Host:
            return rule.box.text == address;
        case BoxKind::Mac:
            return mac != nullptr && *mac == rule.box.mac;
        case BoxKind::Alias:
            return mac != nullptr && alias == rule.box.text;
    }
    return false;
}

std::string status_text(const KeeperStatus& status) {
    return std::to_string(status.rules) + (status.rules == 1 ? " rule, " : " rules, ") +
           std::to_string(status.attached) + " attached, " + std::to_string(status.waiting) +
           " waiting";
}

// ---------------------------------------------------------------------------------------
// What the drivers hold, read once a turn for every watcher.

struct Keeper::DriverView {
    // False when the listing failed or no rule uses the newer driver. An empty `ude` then proves
    // nothing, so check_held must test this before it calls a device lost.
    bool ude_listed = false;
    std::vector<AttachedRow> ude;
    Clock::time_point taken{};

    bool ude_holds(const std::string& host, const std::string& busid) const {
        return std::any_of(ude.begin(), ude.end(), [&](const AttachedRow& r) {
            return same_text(r.host, host) && same_text(r.busid, busid);
        });
    }
    bool ude_has_port(std::int32_t port, const std::string& busid) const {
        return std::any_of(ude.begin(), ude.end(), [&](const AttachedRow& r) {
            // Port and bus id must both match, so a different device found on the same port number
            // does not pass for the one that was attached.
            return r.item == port && r.busid == busid;
        });
    }
};

// ---------------------------------------------------------------------------------------
// One box, watched by a thread of its own.

class Keeper::Watcher {
  public:
    // The thread starts with no rules, so a turn that runs before set_rules attaches nothing. The
    // poke from set_rules then brings on the next turn without waiting for the period.
    Watcher(Keeper& keeper, std::string address)
        : keeper_(keeper), address_(std::move(address)), thread_([this] { loop(); }) {}
    ~Watcher() { retire(false); }

    // The rules that name this box now; wakes the watcher for a turn.
    void set_rules(std::vector<AutoRule> rules) {
        {
            std::lock_guard lock(lock_);
            rules_ = std::move(rules);
            // The flag outlives the notification: if the watcher is busy with a turn, the wait
            // that follows sees it and returns at once.
            poked_ = true;
        }
        wake_.notify_all();
    }
    // Ends the thread; `let_go` detaches what this watcher attached first.
    void retire(bool let_go) {
        {
            std::lock_guard lock(lock_);
            // The first call decides whether devices are let go. A later one, such as the
            // destructor's after retire(true), does nothing.
            if (retired_) return;
            retired_ = true;
            let_go_ = let_go;
        }
        // stop_ is also handed to the connect and the device query, so a retirement can reach a
        // turn that is busy with the box. The join comes after lock_ is released, because the
        // thread needs that lock to see retired_ and leave.
        stop_.store(1);
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    std::pair<std::size_t, std::size_t> counts() const {
        // These are the figures of the last publish, so they can trail the running turn; held_
        // itself belongs to the watcher's thread and is not read from here.
        std::lock_guard lock(lock_);
        return {attached_, waiting_};
    }

  private:
    struct Held {
        RuleDriver driver = RuleDriver::Ude;
        std::int32_t item = -1;  // the newer driver's port, or the older driver's slot
        ExportedDevice device;
        // Set only for the newer driver, whose loss is judged from a timed listing; the older
        // driver's slot is asked directly.
        Clock::time_point since{};
    };
    struct Pending {
        Backoff backoff;
        bool said = false;   // its wait was logged
        bool again = false;  // it was attached before and lost
    };

    void loop() {
        for (;;) {
            std::vector<AutoRule> rules;
            {
                std::unique_lock lock(lock_);
                if (retired_) break;
                // Working on a copy lets the turn talk to the box without lock_, so set_rules and
                // counts are not held up by a slow network.
                rules = rules_;
                poked_ = false;
            }
            one_turn(rules);
            std::unique_lock lock(lock_);
            wake_.wait_for(lock, keeper_.options_.period, [&] { return retired_ || poked_; });
        }
        // Detaching happens on this thread because held_ is its own; retire waits for it in join.
        if (let_go_) let_go_all("its rule was removed");
    }

    bool list_box(std::vector<ExportedDevice>& out) {
        const int sock = tcp_connect(address_, kService, kConnectMs, &stop_);
        if (sock < 0) return false;
        platform::net::set_nonblocking(sock, false);
        usbip_devlist list;
        const int rc = usbip_query_devlist(sock, stop_, list);
        platform::net::close_socket(sock);
        if (rc != 0) return false;
        for (const usbip_exported_device& d : list.devices) {
            out.push_back(
                {platform::text::field_text(d.udev.busid), d.udev.idVendor, d.udev.idProduct, {}});
        }
        // False can come with entries in `out`, when the list broke off at some device. one_turn
        // still uses those entries and gives up only if there are none.
        return list.failed_device < 0;
    }

    const AutoRule* first_wanting(const std::vector<AutoRule>& rules, const ExportedDevice& d) {
        for (const AutoRule& r : rules) {
            // The earliest rule wins, and rules arrive in name order: if "a" asks for ude and "b"
            // for vhci on the same device, ude is used. The pointer leads into `rules` and is good
            // only while that vector lives.
            if (rule_wants(r, d)) return &r;
        }
        return nullptr;
    }

    void detach(const Held& h) {
        platform::Error why;
        if (h.driver == RuleDriver::Ude) {
            ude_unplug_device(h.item, why);
        } else {
            std::lock_guard lock(keeper_.vbus_lock_);
            detach_device(AttachDriver::Vbus, h.item, why);
        }
    }

    void let_go_all(const std::string& because) {
        for (const auto& [busid, h] : held_) {
            detach(h);
            keeper_.log("let go of " + printable(busid) + " from " + printable(address_) + " (" +
                        because + ")");
        }
        held_.clear();
    }

    // Devices this watcher attached: let go of those no rule wants, forget those lost.
    void check_held(const std::vector<AutoRule>& rules, const DriverView& view) {
        for (auto it = held_.begin(); it != held_.end();) {
            const Held& h = it->second;
            bool lost = false;
            // Judged by the device as it was recorded at attach time, so a dropped rule takes
            // effect even when the box no longer answers.
            if (first_wanting(rules, h.device) == nullptr) {
                detach(h);
                keeper_.log("let go of " + printable(it->first) + " from " + printable(address_) +
                            " (no rule wants it any more)");
                it = held_.erase(it);
                continue;
            }
            if (h.driver == RuleDriver::Ude) {
                // Only a listing taken after the plug-in can tell that it is gone.
                lost = view.ude_listed && view.taken > h.since &&
                       !view.ude_has_port(h.item, it->first);
            } else {
                lost = !slot_state(h.item).active;
            }
            if (!lost) {
                ++it;
                continue;
            }
            keeper_.log("lost " + printable(it->first) + " from " + printable(address_) +
                        "; attaching it again when the box lists it");
            // The mark keeps this entry through the clean-up at the end of one_turn while the
            // device is unlisted, so that its return is logged as "attached again".
            pending_[it->first].again = true;
            it = held_.erase(it);
        }
    }

    bool attach(const AutoRule& rule, const ExportedDevice& d, Held& out, platform::Error& why) {
        out = Held{rule.driver, -1, d, {}};
        if (rule.driver == RuleDriver::Ude) {
            std::int32_t port = -1;
            if (ude_plugin_device(address_, kService, d.busid, port, why) != 0) return false;
            out.item = port;
            // Taken after the plug-in returns. If a view was stamped at second 10 and the plug-in
            // finished at second 11, that view may lack the device, and check_held waits for a
            // newer one.
            out.since = Clock::now();
            return true;
        }
        // Held for the whole booking, so watchers of different boxes book and detach the older
        // driver's slots one at a time.
        std::lock_guard lock(keeper_.vbus_lock_);
        const int slot = book_vbus_slot(address_, kService, d.busid, why);
        out.item = slot;
        return slot >= 0;
    }

    void one_turn(const std::vector<AutoRule>& rules) {
        // The shared pointer keeps this snapshot alive for the whole turn, even if the keeper
        // swaps in a newer one meanwhile.
        const std::shared_ptr<const DriverView> view = keeper_.driver_view();
        // Comes before the box is contacted, so removed rules and lost devices are dealt with even
        // if the box is unreachable.
        check_held(rules, *view);
        std::vector<ExportedDevice> listed;
        if (!list_box(listed) && listed.empty()) {
            // An unreachable box shows nothing waiting, but its held devices still count as
            // attached and the pending entries keep their backoff.
            publish(0);
            return;
        }
        std::size_t waiting = 0;
        int attaches = 0;
        std::set<std::string> seen;
        for (const ExportedDevice& d : listed) {
            const AutoRule* rule = first_wanting(rules, d);
            // Only wanted bus ids enter `seen`, and a repeated one is passed over. A device that
            // no rule wants thus counts as unlisted in the clean-up below.
            if (rule == nullptr || !seen.insert(d.busid).second) continue;
            if (held_.count(d.busid) != 0) continue;
            // Attached already, by this keeper before a restart or by someone else.
            if (view->ude_holds(address_, d.busid)) continue;
            Pending& p = pending_[d.busid];
            const Clock::time_point now = Clock::now();
            // Failed tries use up the allowance too: of ten new devices, eight are tried this turn
            // and two are counted as waiting, with no failure charged to their backoff.
            if (!p.backoff.due(now) || attaches >= kMaxAttachesPerTurn) {
                ++waiting;
                continue;
            }
            ++attaches;
            Held h;
            platform::Error why;
            if (attach(*rule, d, h, why)) {
                keeper_.log(std::string(p.again ? "attached again " : "attached ") +
                            printable(d.busid) + " from " + printable(address_) + " (rule " +
                            rule->name + ", " + driver_text(rule->driver) + ")");
                held_[d.busid] = h;
                pending_.erase(d.busid);
                continue;
            }
            ++waiting;
            // The driver's import workers all busy: a moment's wait, tried next turn.
            if (why.step == platform::ErrorStep::DriverPlugin && why.code == EBUSY) continue;
            p.backoff.failed(now);
            // One log line per wait: later failures lengthen the backoff silently until the entry
            // is erased.
            if (!p.said) {
                keeper_.log("waiting for " + printable(d.busid) + " from " + printable(address_) +
                            " (rule " + rule->name + "): " + platform::error_sentence(why) +
                            "; trying again with a growing wait");
                p.said = true;
            }
        }
        // A device that is no longer listed starts afresh when it comes back.
        std::erase_if(pending_, [&](const auto& entry) {
            return seen.count(entry.first) == 0 && !entry.second.again;
        });
        publish(waiting);
    }

    void publish(std::size_t waiting) {
        std::lock_guard lock(lock_);
        attached_ = held_.size();
        waiting_ = waiting;
    }

    Keeper& keeper_;
    const std::string address_;
    // Guards the fields from rules_ to waiting_, which the keeper's thread and the watcher's
    // thread share.
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::vector<AutoRule> rules_;
    bool poked_ = false;
    bool retired_ = false;
    bool let_go_ = false;
    std::size_t attached_ = 0;
    std::size_t waiting_ = 0;
    std::atomic<std::int32_t> stop_{0};
    // The thread's own.
    std::map<std::string, Held> held_;
    std::map<std::string, Pending> pending_;
    std::thread thread_;  // last: starts once everything above is there
};

// ---------------------------------------------------------------------------------------

Keeper::Keeper(KeeperOptions options)
    : options_(std::move(options)),
      finder_(options_.adapter),
      view_(std::make_shared<DriverView>()) {}

Keeper::~Keeper() {
    // Devices stay attached when the keeper ends: the newer driver keeps them, and the
    // older driver's go with the attach manager.
    for (auto& [address, watcher] : watchers_) watcher->retire(false);
    // The threads have been joined by now, so no watcher can still be using the attach manager
    // when it is stopped below.
    watchers_.clear();
    if (vbus_started_) attach_manager_stop();
}

void Keeper::log(const std::string& line) const {
    if (options_.log) options_.log(line);
}

std::shared_ptr<const Keeper::DriverView> Keeper::driver_view() const {
    std::lock_guard lock(view_lock_);
    return view_;
}

void Keeper::reload_rules() {
    RuleSet set = load_rules(options_.rules_dir);
    std::vector<std::string> errors;
    for (const RuleError& e : set.errors) errors.push_back(error_text(e));
    // Files are read again every turn, so only a message that was absent last time is logged; a
    // file that stays faulty is reported once.
    if (errors != rule_errors_) {
        for (const std::string& e : errors) {
            if (std::find(rule_errors_.begin(), rule_errors_.end(), e) == rule_errors_.end())
                log("rule skipped: " + printable(e));
        }
        rule_errors_ = std::move(errors);
    }
    if (set.rules == rules_) return;
    for (const AutoRule& r : set.rules) {
        // New rules are found by comparing them whole, removed ones by name alone. An edited rule
        // is therefore announced again with its new words but never reported as removed.
        if (std::find(rules_.begin(), rules_.end(), r) != rules_.end()) continue;
        log("rule " + r.name + ": box " + printable(box_text(r.box)) + ", device " +
            printable(device_text(r.device)) + ", driver " + driver_text(r.driver));
        if (!r.device.serial.empty())
            log("rule " + r.name +
                " names a serial number, which boxes do not list: it "
                "attaches nothing (name the device by bus id, or by vendor and product alone)");
    }
    for (const AutoRule& r : rules_) {
        const bool kept = std::any_of(set.rules.begin(), set.rules.end(),
                                      [&](const AutoRule& n) { return n.name == r.name; });
        if (!kept) log("rule " + r.name + " removed");
    }
    rules_ = std::move(set.rules);
    const bool wants_vbus = std::any_of(rules_.begin(), rules_.end(), [](const AutoRule& r) {
        return r.driver == RuleDriver::Vhci;
    });
    // Started with the first vhci rule and kept until the destructor, even if that rule goes,
    // since watchers may still have slots to detach.
    if (wants_vbus && !vbus_started_) {
        attach_manager_start();
        vbus_started_ = true;
    }
}

void Keeper::refresh_driver_view() {
    auto view = std::make_shared<DriverView>();
    // Stamped before it is asked for: a device plugged in before this stamp is listed.
    view->taken = Clock::now();
    const bool wants_ude = std::any_of(rules_.begin(), rules_.end(), [](const AutoRule& r) {
        return r.driver == RuleDriver::Ude;
    });
    if (wants_ude) {
        platform::Error why;
        view->ude_listed = ude_attached_rows_all(view->ude, why) == 0;
    }
    // The driver was asked before this lock is taken, so watchers fetching a view wait only for
    // the pointer swap.
    std::lock_guard lock(view_lock_);
    view_ = std::move(view);
}

void Keeper::take_found_boxes() {
    // known_ outlasts the finder's own list: a box that misses its answers keeps its last address
    // here, so its watcher is not retired just for being quiet in discovery.
    for (const FoundBox& b : finder_.boxes()) {
        auto it = known_.find(b.mac);
        if (it == known_.end()) {
            if (known_.size() >= kMaxKnownBoxes) {
                // The box heard least lately makes room.
                auto oldest = std::min_element(known_.begin(), known_.end(), [](auto& x, auto& y) {
                    return x.second.seen < y.second.seen;
                });
                known_.erase(oldest);
            }
            known_[b.mac] = KnownBox{b.ip, b.alias, b.seen};
            continue;
        }
        if (it->second.ip != b.ip) {
            log("box " + mac_words(b.mac) + " moved from " + printable(it->second.ip) + " to " +
                printable(b.ip));
        }
        it->second = KnownBox{b.ip, b.alias, b.seen};
    }
}

void Keeper::update_watchers() {
    // Every address a rule names, with the rules that name it.
    std::map<std::string, std::vector<AutoRule>> wanted;
    for (const AutoRule& r : rules_) {
        // Indexing alone creates the entry, with an empty rule list; the lists are filled further
        // down, once all addresses are known.
        if (r.box.kind == BoxKind::Host) wanted[r.box.text];
    }
    for (const auto& [mac, box] : known_) {
        for (const AutoRule& r : rules_) {
            if (r.box.kind != BoxKind::Host && rule_names_box(r, box.ip, &mac, box.alias)) {
                wanted[box.ip];
                break;
            }
        }
    }
    for (auto& [address, rules] : wanted) {
        const std::array<std::uint8_t, 6>* mac = nullptr;
        std::string alias;
        for (const auto& [m, box] : known_) {
            if (box.ip != address) continue;
            mac = &m;
            alias = box.alias;
            break;
        }
        for (const AutoRule& r : rules_) {
            // Each address gathers every rule that names it, in name order. With "a" naming one
            // host and "b" any box, that host gets both and another found box gets only "b".
            if (rule_names_box(r, address, mac, alias)) rules.push_back(r);
        }
    }
    for (auto it = watchers_.begin(); it != watchers_.end();) {
        if (wanted.count(it->first) != 0) {
            ++it;
            continue;
        }
        // Joins the thread after it has detached its devices, so the erase destroys an idle
        // watcher. When a box moves, its old address is let go here before the new one gets a
        // watcher below, which also frees a place under kMaxWatchers.
        it->second->retire(true);
        it = watchers_.erase(it);
    }
    for (auto& [address, rules] : wanted) {
        auto it = watchers_.find(address);
        if (it == watchers_.end()) {
            if (watchers_.size() >= kMaxWatchers) continue;
            it = watchers_.emplace(address, std::make_unique<Watcher>(*this, address)).first;
        }
        // Sent every turn even if nothing changed, so this also wakes each watcher to look at its
        // box again.
        it->second->set_rules(std::move(rules));
    }
}

void Keeper::turn() {
    reload_rules();
    take_found_boxes();
    const bool discovers = std::any_of(rules_.begin(), rules_.end(), [](const AutoRule& r) {
        return r.box.kind != BoxKind::Host;
    });
    if (discovers) finder_.send_discovery();
    // Refreshed before update_watchers wakes the watchers, so the turns it sets off see this view
    // and not the previous one.
    refresh_driver_view();
    update_watchers();
}

KeeperStatus Keeper::status() const {
    KeeperStatus s;
    s.rules = rules_.size();
    s.boxes = watchers_.size();
    for (const auto& [address, watcher] : watchers_) {
        const auto [attached, waiting] = watcher->counts();
        s.attached += attached;
        s.waiting += waiting;
    }
    return s;
}

void Keeper::run(const std::atomic<bool>& stop,
                 const std::function<void(const KeeperStatus&)>& status_changed) {
    bool first = true;
    KeeperStatus last;
    while (!stop.load()) {
        // Fixed before the turn, so the turn's own time counts towards the period; a turn that
        // takes longer is followed by the next without a wait.
        const Clock::time_point next = Clock::now() + options_.period;
        turn();
        const KeeperStatus now = status();
        // The first status is reported even if all its counts are zero and so equal to `last`.
        if (status_changed && (first || now.rules != last.rules || now.attached != last.attached ||
                               now.waiting != last.waiting || now.boxes != last.boxes)) {
            status_changed(now);
        }
        first = false;
        last = now;
        // The replies to this turn's discovery arrive while the turn waits.
        while (!stop.load() && Clock::now() < next) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
            // Short slices let `stop` be noticed soon: 250 ms left gives waits of about 100, 100
            // and 50. The lower bound covers a remainder under a millisecond, which the cast turns
            // into 0.
            const int slice = static_cast<int>(std::clamp<long>(left.count(), 1, 100));
            if (finder_.adapter_count() != 0) {
                finder_.receive(slice);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(slice));
            }
        }
    }
}

}  // namespace autoattach
