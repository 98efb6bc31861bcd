/*
 * Carries out the device menu's commands by starting the rules helper, one run at a time, and
 * tells the user about its failures and about rule events. ShowFor hands argument lists to Run,
 * which queues them; StartNext starts the front one, and FollowHelper collects the finished run
 * and starts the next. helper_ tells whether a run is in progress, and a failed or dismissed run
 * empties the queue.
 */
#include "app/rule_menu.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "attach/attach_manager.h"
#include "platform/desktop_notice.h"

namespace ui = platform::ui;

namespace {

// What the helper may print that is worth a message box.
constexpr std::size_t kHelperOutput = 2048;
// The user's answer to the password prompt fits in it.
constexpr std::chrono::milliseconds kHelperWait{120000};

std::string helper_path() {
    // module_dir brings its own trailing slash, so none is added here; attach_manager_start must
    // have set it first.
    return module_dir + "talverinoksum-rules-helper";
}

}  // namespace

void RuleMenu::ShowFor(ui::Dialog* owner, const RuleBoxView& box, const RuleDeviceView& device) {
    // Taken before the menu opens, so a removal works on the same names that decided which items
    // are enabled.
    const std::vector<std::string> wanting = marks_.wanting(box, device);
    const std::vector<ui::MenuItem> items = {
        {ID_RULE_ALWAYS_THIS_BOX, ui::tr("总是连接此设备"), wanting.empty()},
        {ID_RULE_ALWAYS_ANY_BOX, ui::tr("总是连接此类设备（任意设备上）"), true},
        {0, {}, true},
        {ID_RULE_STOP, ui::tr("不再自动连接"), !wanting.empty()},
    };
    switch (ui::TrackPopupMenu(owner, items)) {
        case ID_RULE_ALWAYS_THIS_BOX:
            Run(helper_add_arguments(rule_for_device(box, device, false)));
            break;
        case ID_RULE_ALWAYS_ANY_BOX:
            Run(helper_add_arguments(rule_for_device(box, device, true)));
            break;
        case ID_RULE_STOP:
            // Each name is a helper run of its own: with two names and an idle helper, the first
            // starts now and the second waits in the queue.
            for (const std::string& name : wanting) Run(helper_remove_arguments(name));
            break;
        default:
            break;
    }
}

void RuleMenu::Run(std::vector<std::string> helper_args) {
    queued_.push_back(std::move(helper_args));
    if (!helper_.watching()) StartNext();
}

void RuleMenu::StartNext() {
    while (!queued_.empty() && !helper_.watching()) {
        const std::vector<std::string> args = std::move(queued_.front());
        queued_.pop_front();
        platform::shell::WatchLimits limits;
        limits.max_output = kHelperOutput;
        limits.max_wait = kHelperWait;
        // Elevated through the desktop's prompt unless this is root: polkit decides by
        // the helper's own action who may change the rules.
        if (platform::shell::execute_watched(platform::shell::Verb::RunAs, helper_path(), args, "/",
                                             limits, helper_) != 0) {
            // Saved at once because later calls may change errno; FollowHelper shows it. Emptying
            // the queue also ends the loop, so a helper that cannot start gives one message
            // instead of one for each waiting command.
            start_error_ = errno;
            queued_.clear();
        }
    }
}

void RuleMenu::FollowHelper(ui::Dialog* owner) {
    if (start_error_ != 0) {
        ui::MessageBox(owner, ui::tr("操作失败！"),
                       ui::tr("无法启动自动连接规则助手。") + "\n" + helper_path() + ": " +
                           std::strerror(start_error_),
                       ui::MB_OK | ui::MB_ICONWARNING);
        start_error_ = 0;
    }
    platform::shell::WatchOutcome outcome;
    // Until the run has ended there is nothing to report and the queue stays as it is.
    if (!helper_.poll(outcome)) return;
    const bool failed = !outcome.elevation_dismissed && outcome.exit_status != 0;
    if (failed) {
        queued_.clear();
        std::string said = outcome.output;
        while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
        if (outcome.timed_out) said = ui::tr("没有按时结束。");
        ui::MessageBox(owner, ui::tr("操作失败！"), said, ui::MB_OK | ui::MB_ICONWARNING);
        return;
    }
    // A dismissed prompt is the user's own answer: no message is shown, and the waiting commands
    // are dropped so that they do not ask again.
    if (outcome.elevation_dismissed) queued_.clear();
    StartNext();
}

void RuleMenu::Notify(const std::vector<RuleMarks::Event>& events) {
    for (const RuleMarks::Event& e : events) {
        const char* text = e.change == RuleMarks::Change::AttachedByRule ? "已按规则连接 %s"
                           : e.change == RuleMarks::Change::Lost         ? "%s 已断开"
                                                                         : "已重新连接 %s";
        const std::string app = ui::app_name().empty() ? "talverinoksum" : ui::app_name();
        platform::desktop::notify(app, ui::tr("自动连接"), ui::tr_arg(text, e.what));
    }
}
