/*
 * Builds an IPv4 address editor from four frameless line edits inside one painted frame. Typing
 * reaches the fields first: the event filter takes the keys that move between fields, and what is
 * left edits the text, after which on_edited() caps the value and may move the focus on. The line
 * edits' text is the only copy of the address, so reading it parses the fields and setting it
 * rewrites them. The IpAddress methods at the end forward to the widget when there is one.
 */
#include "platform/ui/ip_address.h"

#include <QKeyEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QStyleOptionFrame>
#include <algorithm>

#include "platform/ui/controls.h"

namespace platform::ui::detail {

namespace {

constexpr int kMaxField = 255;

// A blank field fails to parse and counts as 0. The clamp keeps the result within a byte even
// while a field still holds a larger number.
int field_value(const QLineEdit* field) {
    bool ok = false;
    const int value = field->text().toInt(&ok);
    return ok ? std::clamp(value, 0, kMaxField) : 0;
}

}  // namespace

IpAddressWidget::IpAddressWidget(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_StyledBackground, false);
    // The four fields share this validator, which the widget owns. It limits a field to digits but
    // lets 256 to 999 through; clamp() deals with those.
    auto* validator =
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")), this);
    for (int i = 0; i < 4; ++i) {
        auto* field = new QLineEdit(this);
        field->setFrame(false);
        field->setAlignment(Qt::AlignCenter);
        field->setValidator(validator);
        field->setMaxLength(3);
        // Tab moves between controls, not between the fields of one control.
        field->setFocusPolicy(i == 0 ? Qt::StrongFocus : Qt::ClickFocus);
        field->installEventFilter(this);
        connect(field, &QLineEdit::textEdited, this, [this, i] { on_edited(i); });
        connect(field, &QLineEdit::editingFinished, this, [this, i] { clamp(i); });
        fields_[static_cast<std::size_t>(i)] = field;
    }
    // Focus given to the control as a whole lands in the leftmost field.
    setFocusProxy(fields_[0]);
}

std::array<std::uint8_t, 4> IpAddressWidget::address() const {
    std::array<std::uint8_t, 4> bytes{};
    for (std::size_t i = 0; i < 4; ++i)
        bytes[i] = static_cast<std::uint8_t>(field_value(fields_[i]));
    return bytes;
}

void IpAddressWidget::set_address(const std::array<std::uint8_t, 4>& bytes) {
    // setText() does not emit textEdited, so filling the fields from code never moves the focus.
    for (std::size_t i = 0; i < 4; ++i) fields_[i]->setText(QString::number(bytes[i]));
}

QString IpAddressWidget::text() const {
    const auto bytes = address();
    return QStringLiteral("%1.%2.%3.%4").arg(bytes[0]).arg(bytes[1]).arg(bytes[2]).arg(bytes[3]);
}

// Each part is judged alone, and parts after the fourth are ignored. "10.300.x" gives 10, 255,
// blank, blank: 300 is capped, x does not parse, and the fourth part is absent.
void IpAddressWidget::set_text(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    for (int i = 0; i < 4; ++i) {
        QString value;
        if (i < parts.size()) {
            bool ok = false;
            const int number = parts[i].trimmed().toInt(&ok);
            if (ok && number >= 0) value = QString::number(std::min(number, kMaxField));
        }
        fields_[static_cast<std::size_t>(i)]->setText(value);
    }
}

int IpAddressWidget::index_of(QObject* watched) const {
    for (int i = 0; i < 4; ++i)
        if (fields_[static_cast<std::size_t>(i)] == watched) return i;
    return -1;
}

// Going forward selects the whole field so that typing replaces it; going back puts the cursor
// after the last digit so that editing continues there.
void IpAddressWidget::focus_field(int index, bool at_start) {
    QLineEdit* field = fields_[static_cast<std::size_t>(index)];
    field->setFocus(Qt::OtherFocusReason);
    if (at_start)
        field->selectAll();
    else
        field->end(false);
}

// Leaves blank text and values in range untouched, so leading zeros survive. Its setText() does
// not emit textEdited and so does not re-enter on_edited().
void IpAddressWidget::clamp(int index) {
    QLineEdit* field = fields_[static_cast<std::size_t>(index)];
    bool ok = false;
    const int value = field->text().toInt(&ok);
    if (ok && value > kMaxField) field->setText(QString::number(kMaxField));
}

void IpAddressWidget::on_edited(int index) {
    // The cap comes before the length test: typing 999 becomes 255, still three digits, and the
    // focus moves on. A value such as 25 stays put until a separator or arrow key is pressed.
    clamp(index);
    // A full field moves on to the next one, as typing an address expects.
    if (fields_[static_cast<std::size_t>(index)]->text().size() == 3 && index < 3)
        focus_field(index + 1, true);
}

// Sees key presses before the line edit does. Returning true swallows the key; the rest goes on to
// the field as usual.
bool IpAddressWidget::eventFilter(QObject* watched, QEvent* event) {
    const int index = index_of(watched);
    if (index < 0 || event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    QLineEdit* field = fields_[static_cast<std::size_t>(index)];
    const bool dot = key->text() == QStringLiteral(".") || key->key() == Qt::Key_Space;
    if (dot) {
        // The separator is swallowed even when it moves nothing, in a blank field or in the last
        // one, so it never reaches the text.
        if (index < 3 && !field->text().isEmpty()) focus_field(index + 1, true);
        return true;
    }
    // With text selected, Backspace must delete the selection, so it crosses to the previous field
    // only when there is none.
    if (key->key() == Qt::Key_Backspace && field->cursorPosition() == 0 &&
        !field->hasSelectedText() && index > 0) {
        focus_field(index - 1, false);
        return true;
    }
    if (key->key() == Qt::Key_Left && field->cursorPosition() == 0 && index > 0) {
        focus_field(index - 1, false);
        return true;
    }
    if (key->key() == Qt::Key_Right && field->cursorPosition() == field->text().size() &&
        index < 3) {
        // Unlike focus_field(), this selects nothing: the cursor steps to the front of the next
        // field as if the text ran on.
        fields_[static_cast<std::size_t>(index + 1)]->setFocus(Qt::OtherFocusReason);
        fields_[static_cast<std::size_t>(index + 1)]->setCursorPosition(0);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void IpAddressWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
    const QRect inner = rect().adjusted(frame, frame, -frame, -frame);
    const int dot = fontMetrics().horizontalAdvance(QLatin1Char('.')) + 2;
    // Three dot gaps are taken off before dividing. An inner width of 160 with 6-pixel gaps gives
    // (160 - 18) / 4 = 35, and the 2 pixels left over stay at the right edge.
    const int width = (inner.width() - 3 * dot) / 4;
    for (int i = 0; i < 4; ++i)
        fields_[static_cast<std::size_t>(i)]->setGeometry(inner.x() + i * (width + dot), inner.y(),
                                                          width, inner.height());
}

void IpAddressWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOptionFrame frame;
    frame.initFrom(this);
    frame.lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, this);
    frame.midLineWidth = 0;
    frame.state |= QStyle::State_Sunken;
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &frame, &painter, this);
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    for (int i = 0; i < 3; ++i) {
        const QRect left = fields_[static_cast<std::size_t>(i)]->geometry();
        const QRect right = fields_[static_cast<std::size_t>(i + 1)]->geometry();
        // QRect::right() is the last pixel inside the rectangle, hence the + 1 and - 1. A field
        // covering 1 to 35 followed by one at 42 leaves a gap starting at 36, 6 wide.
        const QRect gap(left.right() + 1, left.top(), right.left() - left.right() - 1,
                        left.height());
        painter.drawText(gap, Qt::AlignCenter, QStringLiteral("."));
    }
}

void IpAddressWidget::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The dots are painted here with the enabled or disabled text colour, so a change of state
    // needs a repaint.
    if (event->type() == QEvent::EnabledChange) update();
}

QWidget* create_ip_address(QWidget* parent) {
    return new IpAddressWidget(parent);
}

}  // namespace platform::ui::detail

namespace platform::ui {

namespace {
// Gives null when there is no control, no widget or a widget of another class; the callers then do
// nothing or return zeros.
detail::IpAddressWidget* ip_widget(detail::ControlImpl* impl) {
    return impl ? dynamic_cast<detail::IpAddressWidget*>(impl->widget.data()) : nullptr;
}
}  // namespace

void IpAddress::SetAddress(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
    if (auto* w = ip_widget(impl_)) w->set_address({b0, b1, b2, b3});
}

std::array<std::uint8_t, 4> IpAddress::GetAddress() const {
    auto* w = ip_widget(impl_);
    return w ? w->address() : std::array<std::uint8_t, 4>{};
}

}  // namespace platform::ui
