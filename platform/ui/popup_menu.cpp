/*
 * Shows a menu at the mouse pointer and returns the id of the chosen item, or 0 for none. An
 * installed hook takes the menu's place, and its answer is held to what a user could have picked.
 */
#include <QAction>
#include <QCursor>
#include <QMenu>
#include <mutex>

#include "platform/ui/ui.h"

namespace platform::ui {

namespace {

std::mutex g_hook_lock;
PopupMenuHook g_hook;  // guarded by g_hook_lock

// Id 0 marks a separator and never matches; if an id occurs twice, the first item decides.
bool is_enabled_item(const std::vector<MenuItem>& items, int id) {
    for (const MenuItem& item : items)
        if (item.id != 0 && item.id == id) return item.enabled;
    return false;
}

}  // namespace

void set_popup_menu_hook(PopupMenuHook hook) {
    std::lock_guard guard(g_hook_lock);
    g_hook = std::move(hook);
}

int TrackPopupMenu(Dialog* /*owner: the menu is a window of its own at the pointer*/,
                   const std::vector<MenuItem>& items) {
    PopupMenuHook hook;
    {
        std::lock_guard guard(g_hook_lock);
        hook = g_hook;
    }
    if (hook) {
        // Called with the lock released, so the hook may set another hook.
        const int chosen = hook(items);
        return is_enabled_item(items, chosen) ? chosen : 0;
    }
    QMenu menu;
    for (const MenuItem& item : items) {
        if (item.id == 0) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(
            QString::fromUtf8(item.text.data(), static_cast<qsizetype>(item.text.size())));
        action->setData(item.id);
        action->setEnabled(item.enabled);
    }
    const QAction* chosen = menu.exec(QCursor::pos());
    // exec() gives null when the menu is dismissed without a choice.
    return chosen != nullptr ? chosen->data().toInt() : 0;
}

}  // namespace platform::ui
