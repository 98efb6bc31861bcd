// The window's auto-attach rules: the context menu of a device row ("总是连接此设备",
// "不再自动连接"), the marks on rows a rule holds, and the desktop notifications when a
// rule attaches, loses or attaches again a device of this PC. The window never writes
// the rules itself: the rules helper does, started elevated (the polkit action
// org.talverinoksum.manage-rules), and followed without holding the window.
#pragma once

#include <deque>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/rule_marks.h"
#include "attach/ude_client.h"
#include "platform/shell.h"
#include "platform/ui/ui.h"

// The menu's commands.
inline constexpr int ID_RULE_ALWAYS_THIS_BOX = 32801;
inline constexpr int ID_RULE_ALWAYS_ANY_BOX = 32802;
inline constexpr int ID_RULE_STOP = 32803;

class RuleMenu {
  public:
    // The menu for `device` of `box` (an available-ports row); runs the chosen command.
    void ShowFor(platform::ui::Dialog* owner, const RuleBoxView& box, const RuleDeviceView& device);

    // Once a tick: reads the rules again, follows the helper, marks the rows rules hold
    // and tells the desktop what changed among the attached rule-held devices.
    // `available_box` is the box whose devices `available` lists; `box_of` gives the view
    // of the box at an address.
    template <typename BoxOf>
    void Tick(platform::ui::Dialog* owner, platform::ui::ListView& available,
              const RuleBoxView& available_box, const std::vector<RuleDeviceView>& available_rows,
              platform::ui::ListView& attached, const std::vector<AttachedRow>& attached_rows,
              BoxOf box_of);

    // The user attached or detached this device in the window: no notification for it
    // while the attach or detach takes effect (the older driver's worker may take a
    // few seconds).
    void NoteUserAction(const std::string& host, const std::string& busid) {
        quiet_[{host, busid}] = kQuietTicks;
    }

  private:
    void Run(std::vector<std::string> helper_args);
    void StartNext();
    void FollowHelper(platform::ui::Dialog* owner);
    void Notify(const std::vector<RuleMarks::Event>& events);

    RuleMarks marks_;
    static constexpr int kQuietTicks = 10;
    std::map<RuleMarks::Keys::value_type, int> quiet_;  // ticks left
    std::deque<std::vector<std::string>> queued_;
    platform::shell::WatchedRun helper_;
    int start_error_ = 0;  // why the helper could not be started, told at the next tick
};

template <typename BoxOf>
void RuleMenu::Tick(platform::ui::Dialog* owner, platform::ui::ListView& available,
                    const RuleBoxView& available_box,
                    const std::vector<RuleDeviceView>& available_rows,
                    platform::ui::ListView& attached, const std::vector<AttachedRow>& attached_rows,
                    BoxOf box_of) {
    FollowHelper(owner);
    marks_.reload(rule_folder());
    for (int row = 0; row < available.GetItemCount(); ++row) {
        const bool held = static_cast<std::size_t>(row) < available_rows.size() &&
                          !marks_.wanting(available_box, available_rows[row]).empty();
        available.SetItemMarked(row, held);
    }
    RuleMarks::Keys held;
    for (int row = 0; row < attached.GetItemCount(); ++row) {
        bool wanted = false;
        if (static_cast<std::size_t>(row) < attached_rows.size()) {
            const AttachedRow& a = attached_rows[row];
            const RuleBoxView box = box_of(a.host);
            wanted = !marks_.wanting(box, {a.busid, a.vendor, a.product}).empty();
            if (wanted) held.insert({a.host, a.busid});
        }
        attached.SetItemMarked(row, wanted);
    }
    RuleMarks::Keys quiet;
    for (auto it = quiet_.begin(); it != quiet_.end();) {
        quiet.insert(it->first);
        it = --it->second > 0 ? std::next(it) : quiet_.erase(it);
    }
    Notify(marks_.track(held, quiet));
}
