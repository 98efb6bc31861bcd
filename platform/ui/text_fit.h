// Whether a control's text fits the room its template gives it, measured with the font
// it is drawn in; a text that does not fit is offered whole in the control's tooltip.
#pragma once

#include <QString>
#include <QWidget>

namespace platform::ui::detail {

// The text a control shows (a button's, label's or group box's caption, an edit's text,
// a drop-down list's current item); empty for other widgets.
QString shown_text(QWidget* widget);
// Whether `text` is shown whole in `widget` at its present size.
bool text_fits(QWidget* widget, const QString& text);
// Sets the widget's tooltip to its whole text when that does not fit, and clears a
// tooltip set this way once it fits again. Call after each change of text or size.
void offer_whole_text(QWidget* widget);

// A list-view column heading: whether `text` fits a column `width` pixels wide.
bool heading_fits(QWidget* list, const QString& text, int width);

}  // namespace platform::ui::detail
