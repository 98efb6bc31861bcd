#include "platform/ui/text_fit.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionGroupBox>

namespace platform::ui::detail {

namespace {

// Set on a widget whose tooltip this module wrote, so that a tooltip set otherwise is
// left alone.
const char* const kOfferedProperty = "talv_offered_tooltip";

int advance(QWidget* widget, const QString& text) {
    // A mnemonic's ampersand is not drawn.
    QString drawn = text;
    drawn.remove(QRegularExpression(QStringLiteral("&(?=[^&])")));
    return widget->fontMetrics().horizontalAdvance(drawn);
}

int button_room(QPushButton* button) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    option.features =
        button->isDefault() ? QStyleOptionButton::DefaultButton : QStyleOptionButton::None;
    const QRect contents =
        button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    // Qt's own drawing keeps the button margin inside the contents.
    return contents.width() -
           2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin, &option, button) / 2;
}

int combo_room(QComboBox* combo) {
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.editable = false;
    const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                       QStyle::SC_ComboBoxEditField, combo);
    return field.width() - 4;
}

int group_room(QGroupBox* box) {
    QStyleOptionGroupBox option;
    option.initFrom(box);
    option.text = QString();
    option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
    // The title is drawn from the box's indent to its right edge less the same indent.
    const QRect empty_title =
        box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
    return box->width() - 2 * std::max(empty_title.left(), 6);
}

int edit_room(QLineEdit* edit) {
    const QMargins margins = edit->textMargins();
    // A framed edit keeps 2 pixels each side inside its frame, plus the frame itself.
    const int frame =
        edit->hasFrame()
            ? 2 * (edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit) + 2)
            : 4;
    return edit->width() - frame - margins.left() - margins.right();
}

}  // namespace

QString shown_text(QWidget* widget) {
    if (auto* button = qobject_cast<QPushButton*>(widget)) return button->text();
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
    if (auto* box = qobject_cast<QGroupBox*>(widget)) return box->title();
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        return edit->echoMode() == QLineEdit::Normal ? edit->text() : QString();
    }
    if (auto* combo = qobject_cast<QComboBox*>(widget)) return combo->currentText();
    return {};
}

bool text_fits(QWidget* widget, const QString& text) {
    if (text.isEmpty()) return true;
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        const QRect room = label->contentsRect();
        if (!label->wordWrap()) return advance(label, text) <= room.width();
        // A wrapped label must hold all its lines, and no word may be wider than it.
        const QFontMetrics metrics = label->fontMetrics();
        const QRect needed = metrics.boundingRect(QRect(0, 0, room.width(), 100000),
                                                  Qt::TextWordWrap | Qt::AlignLeft, text);
        // Templates size a one-line label to the font's height, which the toolkit may
        // round a pixel or two below the line it lays out; the glyphs still show whole.
        const int lines = std::max(1, (needed.height() + metrics.height() / 2) / metrics.height());
        const int glyphs =
            (lines - 1) * metrics.lineSpacing() + metrics.ascent() + metrics.descent();
        return glyphs <= room.height() + 2 && needed.width() <= room.width();
    }
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
        return advance(button, text) <= button_room(button);
    }
    if (auto* box = qobject_cast<QGroupBox*>(widget)) return advance(box, text) <= group_room(box);
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        return advance(edit, text) <= edit_room(edit);
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        return advance(combo, text) <= combo_room(combo);
    }
    return true;
}

void offer_whole_text(QWidget* widget) {
    if (!widget) return;
    // What the user types is in front of them; only what the program writes is offered.
    if (auto* edit = qobject_cast<QLineEdit*>(widget); edit && !edit->isReadOnly()) return;
    const bool offered = widget->property(kOfferedProperty).toBool();
    if (!widget->toolTip().isEmpty() && !offered) return;
    const QString text = shown_text(widget);
    if (text_fits(widget, text)) {
        if (offered) widget->setToolTip(QString());
        widget->setProperty(kOfferedProperty, false);
        return;
    }
    widget->setToolTip(text);
    widget->setProperty(kOfferedProperty, true);
}

bool heading_fits(QWidget* list, const QString& text, int width) {
    // The header keeps a margin each side of its text.
    const int margin = list->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, list);
    return advance(list, text) + 2 * margin <= width;
}

}  // namespace platform::ui::detail
