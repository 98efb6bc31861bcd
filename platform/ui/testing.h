// Drives real dialogs from tests: the same widget events a user would cause.
// Link platform_ui_testing. Tests run with QT_QPA_PLATFORM=offscreen.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/ui.h"

namespace platform::ui::testing {

// Creates the toolkit's application object once (offscreen unless a platform is set).
void ensure_app();

// Processes events for `ms` milliseconds (at least once).
void pump(int ms);
// Processes events until pred() is true or timeout_ms passes; returns pred().
bool pump_until(const std::function<bool()>& pred, int timeout_ms);

// Mouse click on a button (by control id), as the user does it.
void click(Dialog& dialog, int id);
// Click / double-click on a list view row; row -1 aims at an empty area below the rows.
void click_row(Dialog& dialog, int list_id, int row);
void double_click_row(Dialog& dialog, int list_id, int row);
// The right button on a row (-1: below the rows).
void right_click_row(Dialog& dialog, int list_id, int row);
// Click / double-click on a list view's column header.
void click_header(Dialog& dialog, int list_id, int column);
void double_click_header(Dialog& dialog, int list_id, int column);
// Picks an item of a drop-down list as the user does (sends CBN_SELCHANGE).
void choose_combo_item(Dialog& dialog, int id, int index);
// Replaces an edit's text by typing it (focus, select all, type).
void type_text(Dialog& dialog, int id, std::string_view text);

enum class Key { Enter, Escape, Tab };
// Key press sent to the widget that has the focus in the dialog.
void press_key(Dialog& dialog, Key key);
// The window's close box.
void close_window(Dialog& dialog);

// What a user reads on the dialog's visible controls: the captions of labels, group
// boxes and buttons, the column headings of list views and the items of combo boxes
// (not what edits hold). Empty texts are left out.
std::vector<std::string> visible_texts(Dialog& dialog);

// The texts of the visible controls that are cut: wider than the room their control
// gives them in the font they are drawn in, and not offered whole in a tooltip. Each is
// described as "<control id>: <text> (needs N px, has M px)". Covers captions, the text
// of read-only edits, each item of a drop-down list as it would show when chosen, and
// column headings. With `tooltips_count` false a text offered in a tooltip is cut too.
std::vector<std::string> clipped_texts(Dialog& dialog, bool tooltips_count = true);

// Saves a picture of the dialog's window as PNG; false on failure.
bool save_screenshot(Dialog& dialog, const std::string& path);

}  // namespace platform::ui::testing
