/*
 * Matches boxes and devices against the loaded auto-attach rules, builds new rules and the helper
 * arguments that write them, and turns successive sets of held devices into events. wanting reads
 * what the latest reload left in rules_, so before a reload it finds nothing. track keeps its own
 * state between calls, the devices held last time and those reported lost, and does not look at
 * the rules.
 */
#include "app/rule_marks.h"

#include <cstdlib>

namespace aa = autoattach;

namespace {

bool names_box(const aa::AutoRule& rule, const RuleBoxView& box) {
    switch (rule.box.kind) {
        case aa::BoxKind::Any:
            return true;
        case aa::BoxKind::Host:
            return rule.box.text == box.ip;
        case aa::BoxKind::Mac:
            // Without a discovered MAC neither a Mac rule nor an Alias rule matches, even when
            // box.alias has the same text.
            return box.mac != nullptr && *box.mac == rule.box.mac;
        case aa::BoxKind::Alias:
            return box.mac != nullptr && rule.box.text == box.alias;
    }
    return false;
}

// A rule with a serial needs the device's serial, which the listing does not carry: the
// window does not claim to know such a rule holds the device.
bool wants_device(const aa::AutoRule& rule, const RuleDeviceView& device) {
    if (rule.device.kind == aa::DeviceKind::BusId) return rule.device.busid == device.busid;
    return rule.device.serial.empty() && rule.device.vendor == device.vendor &&
           rule.device.product == device.product;
}

std::string what(const RuleMarks::Keys::value_type& key) {
    return key.second + " (" + key.first + ")";
}

}  // namespace

std::string rule_folder() {
    const char* dir = std::getenv("TALV_AUTOATTACH_RULES");
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(aa::kRulesDir);
}

aa::AutoRule rule_for_device(const RuleBoxView& box, const RuleDeviceView& device, bool any_box) {
    aa::AutoRule rule;
    if (any_box) {
        rule.box.kind = aa::BoxKind::Any;
        rule.device.kind = aa::DeviceKind::Ids;
        rule.device.vendor = device.vendor;
        rule.device.product = device.product;
    } else {
        if (box.mac != nullptr) {
            rule.box.kind = aa::BoxKind::Mac;
            rule.box.mac = *box.mac;
        } else {
            rule.box.kind = aa::BoxKind::Host;
            rule.box.text = box.ip;
        }
        rule.device.kind = aa::DeviceKind::BusId;
        rule.device.busid = device.busid;
    }
    // Comes last because the suggested name is made from the finished box and device parts.
    rule.name = aa::suggested_rule_name(rule);
    return rule;
}

std::vector<std::string> helper_add_arguments(const aa::AutoRule& rule) {
    return {"add", rule.name, aa::box_text(rule.box), aa::device_text(rule.device),
            aa::driver_text(rule.driver)};
}

std::vector<std::string> helper_remove_arguments(const std::string& name) {
    return {"remove", name};
}

void RuleMarks::reload(const std::string& dir) {
    // The new list replaces the old one whole, so a rule no longer in the folder stops matching.
    rules_ = aa::load_rules(dir).rules;
}

std::vector<std::string> RuleMarks::wanting(const RuleBoxView& box,
                                            const RuleDeviceView& device) const {
    std::vector<std::string> names;
    for (const aa::AutoRule& r : rules_)
        if (names_box(r, box) && wants_device(r, device)) names.push_back(r.name);
    return names;
}

// A first call holding A, a second without it and a third with it again give no event, then Lost,
// then AttachedAgain.
std::vector<RuleMarks::Event> RuleMarks::track(const Keys& held, const Keys& quiet) {
    std::vector<Event> events;
    if (!tracking_) {
        tracking_ = true;
        held_ = held;
        return events;
    }
    for (const auto& key : held) {
        if (held_.count(key) != 0) continue;
        // Erased before the quiet check, so the user's own attach also ends the lost state.
        const bool again = lost_.erase(key) != 0;
        if (quiet.count(key) != 0) continue;
        events.push_back({again ? Change::AttachedAgain : Change::AttachedByRule, what(key)});
    }
    for (const auto& key : held_) {
        // A quiet loss does not enter lost_, so a rule attaching the device later is reported as
        // AttachedByRule.
        if (held.count(key) != 0 || quiet.count(key) != 0) continue;
        lost_.insert(key);
        events.push_back({Change::Lost, what(key)});
    }
    held_ = held;
    return events;
}
