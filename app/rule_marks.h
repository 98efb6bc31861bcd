// The window's view of the auto-attach rules: which devices a rule holds (their rows are
// marked), the rule the window adds for a device and the names of the rules that want
// one (for "不再自动连接"), and what changed among the rule-held devices attached to this
// PC since the last look (for the desktop's notifications). Plain C++: the window
// writes the marks, starts the rules helper and shows the notifications.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "autoattach/auto_rules.h"

// A box as the window knows it.
struct RuleBoxView {
    std::string ip;                                    // the address it is listed at
    const std::array<std::uint8_t, 6>* mac = nullptr;  // null when not found by discovery
    std::string alias;                                 // UTF-8
};

struct RuleDeviceView {
    std::string busid;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
};

// The rules folder the service reads: $TALV_AUTOATTACH_RULES when set, else the system's.
std::string rule_folder();

// The rule "总是连接此设备" adds: this box (by its MAC when discovery found it, so a new
// address does not lose it; else by its address) and this bus id, or this kind of device
// (vendor:product) on any box. The name is the one the command line would suggest.
autoattach::AutoRule rule_for_device(const RuleBoxView& box, const RuleDeviceView& device,
                                     bool any_box);
// The rules helper's arguments that write `rule`, and that remove the rule `name`.
std::vector<std::string> helper_add_arguments(const autoattach::AutoRule& rule);
std::vector<std::string> helper_remove_arguments(const std::string& name);

class RuleMarks {
  public:
    // Reads the folder again (the rules only: files that do not read are the service's to
    // report).
    void reload(const std::string& dir);
    const std::vector<autoattach::AutoRule>& rules() const { return rules_; }
    // The names of the rules that want `device` on `box`, in name order.
    std::vector<std::string> wanting(const RuleBoxView& box, const RuleDeviceView& device) const;

    enum class Change { AttachedByRule, Lost, AttachedAgain };
    struct Event {
        Change change;
        std::string what;  // "BUSID (HOST)"
    };
    // (host, bus id) of devices attached to this PC.
    using Keys = std::set<std::pair<std::string, std::string>>;
    // Takes the rule-held devices attached now: what changed since the last call. The
    // first call only takes note, and so do changes of the `quiet` devices (the user's
    // own attach or detach in this window).
    std::vector<Event> track(const Keys& held, const Keys& quiet = {});

  private:
    std::vector<autoattach::AutoRule> rules_;
    bool tracking_ = false;
    Keys held_;
    Keys lost_;
};
