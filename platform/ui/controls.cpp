/*
 * Builds the toolkit widget for each control of a dialog template and implements the handles that
 * read and change it. create_control_widget() picks a maker by kind, places the widget and links
 * it with its ControlImpl in both directions: the widget carries the control's address as a
 * property, the control keeps a guarded pointer to the widget. User actions travel out through
 * notify() to the dialog's SendMessage(); calls on Control, Edit and ComboBox travel in through
 * impl_. The handles accept a missing control or widget, so they can be used before the window is
 * built and after it is deleted.
 */
#include "platform/ui/controls.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVariant>
#include <algorithm>

#include "platform/ui/ip_address.h"
#include "platform/ui/list_view.h"
#include "platform/ui/text_fit.h"

namespace platform::ui {

namespace detail {

namespace {

const char* const kControlProperty = "talv_control";

QString from_utf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A caption from a template, in the window's language.
QString caption_of(const ControlTemplate& tmpl) {
    return QString::fromStdString(tr(tmpl.text ? tmpl.text : ""));
}

QWidget* make_button(ControlImpl& control, const ControlTemplate& tmpl, QWidget* parent) {
    auto* button = new QPushButton(caption_of(tmpl), parent);
    // Enter is the dialog's business: it sends the default button's command itself.
    button->setAutoDefault(false);
    button->setDefault(tmpl.kind == ControlKind::DefPushButton);
    // The handler keeps this plain pointer, so the ControlImpl must outlive the button. It does,
    // because the dialog deletes its window before its controls.
    ControlImpl* target = &control;
    QObject::connect(button, &QPushButton::clicked, button,
                     [target] { target->notify(WM_COMMAND, BN_CLICKED); });
    return button;
}

QWidget* make_label(const ControlTemplate& tmpl, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Texts are shown as they are, never interpreted as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(caption_of(tmpl));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (tmpl.style & kBorder) label->setFrameStyle(QFrame::Box | QFrame::Plain);
    return label;
}

QWidget* make_group_box(const ControlTemplate& tmpl, QWidget* parent) {
    auto* box = new QGroupBox(caption_of(tmpl), parent);
    // A frame drawn behind its neighbours: the controls inside stay the dialog's
    // children and keep their clicks.
    box->setAttribute(Qt::WA_TransparentForMouseEvents);
    box->setFocusPolicy(Qt::NoFocus);
    return box;
}

// A read-only edit shows the dialog's background, so it reads as a value, not a field.
void set_read_only(QLineEdit* edit, bool read_only) {
    edit->setReadOnly(read_only);
    // Starting from the parent's palette each time means that a switch back to writable drops the
    // background set for read-only.
    QPalette palette = edit->parentWidget() ? edit->parentWidget()->palette() : edit->palette();
    if (read_only) palette.setBrush(QPalette::Base, palette.brush(QPalette::Window));
    edit->setPalette(palette);
}

QWidget* make_edit(const ControlTemplate& tmpl, QWidget* parent) {
    // The initial text of an edit is data and is taken as it stands; captions go through tr().
    auto* edit = new QLineEdit(QString::fromUtf8(tmpl.text ? tmpl.text : ""), parent);
    edit->setFrame((tmpl.style & kBorder) != 0);
    set_read_only(edit, (tmpl.style & kReadOnly) != 0);
    if (tmpl.style & kPassword) edit->setEchoMode(QLineEdit::Password);
    return edit;
}

// `placed` is changed here: the widget gets only the closed height of the box, while `rect` keeps
// the template's full height.
QWidget* make_combo(ControlImpl& control, QWidget* parent, const QRect& rect, QRect& placed) {
    auto* combo = new QComboBox(parent);
    combo->setEditable(false);
    ControlImpl* target = &control;
    // activated() comes from the user only; programmatic selection changes are silent.
    QObject::connect(combo, &QComboBox::activated, combo,
                     [target](int) { target->notify(WM_COMMAND, CBN_SELCHANGE); });
    // Unlike activated(), this signal also follows changes made by the program, so
    // offer_whole_text() is called again whenever the current item changes.
    QObject::connect(combo, &QComboBox::currentIndexChanged, combo,
                     [combo](int) { offer_whole_text(combo); });
    // The template's height includes the dropped-down list.
    const int closed = combo->sizeHint().height();
    // With a rect 120 high, a closed box of 24 and rows of 16, the list shows (120 - 24) / 16 = 6
    // items. A rect lower than the closed box still gives one item.
    const int row = QFontMetrics(parent->font()).height() + 2;
    combo->setMaxVisibleItems(std::max(1, (rect.height() - closed) / std::max(1, row)));
    placed.setHeight(std::min(rect.height(), closed));
    return combo;
}

}  // namespace

// Calls the dialog directly instead of queueing, so the handler has finished when this returns. A
// control without an owner drops the notification.
void ControlImpl::notify(unsigned message, int code) const {
    if (owner) owner->SendMessage(Message{message, id, code, 0, 0});
}

QWidget* create_control_widget(ControlImpl& control, const ControlTemplate& tmpl, QWidget* parent,
                               const QRect& rect) {
    QRect placed = rect;
    QWidget* widget = nullptr;
    switch (tmpl.kind) {
        case ControlKind::DefPushButton:
        case ControlKind::PushButton:
            widget = make_button(control, tmpl, parent);
            break;
        case ControlKind::Label:
            widget = make_label(tmpl, parent);
            break;
        case ControlKind::GroupBox:
            widget = make_group_box(tmpl, parent);
            break;
        case ControlKind::Edit:
            widget = make_edit(tmpl, parent);
            break;
        case ControlKind::IpAddress:
            widget = create_ip_address(parent);
            break;
        case ControlKind::ListView:
            widget = create_list_view(control, parent);
            break;
        case ControlKind::ComboBox:
            widget = make_combo(control, parent, rect, placed);
            break;
    }
    widget->setGeometry(placed);
    // Stored as void* because control_of_widget() reads it back with value<void*>(); the two types
    // must stay the same.
    widget->setProperty(kControlProperty, QVariant::fromValue(static_cast<void*>(&control)));
    if (tmpl.style & kDisabled) widget->setEnabled(false);
    // An explicit hide lasts when the window is shown; children that were not hidden this way
    // appear together with their parent.
    if (tmpl.style & kHidden) widget->setVisible(false);
    // Goes to the bottom of the sibling stack; otherwise a group box created after the controls it
    // frames would be drawn over them.
    if (tmpl.kind == ControlKind::GroupBox) widget->lower();
    offer_whole_text(widget);
    control.widget = widget;
    return widget;
}

bool is_tab_stop(ControlKind kind) {
    return kind != ControlKind::Label && kind != ControlKind::GroupBox;
}

// An address control is made of several fields, so the focus goes to its first one; for the other
// kinds the control's own widget takes it. Null while the control has no widget.
QWidget* focus_target(const ControlImpl& control) {
    QWidget* widget = control.widget;
    if (!widget) return nullptr;
    if (auto* ip = dynamic_cast<IpAddressWidget*>(widget)) return ip->first_field();
    return widget;
}

// The focus can sit on an inner widget that does not carry the property, so the search climbs
// through the parents to the first one that does. It stops at the window, so a control of another
// dialog is not found.
ControlImpl* control_of_widget(QWidget* widget) {
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant v = w->property(kControlProperty);
        if (v.isValid()) return static_cast<ControlImpl*>(v.value<void*>());
        if (w->isWindow()) break;
    }
    return nullptr;
}

}  // namespace detail

using detail::from_utf8;

// ---- Control ----------------------------------------------------------------------

int Control::id() const {
    return impl_ ? impl_->id : 0;
}

// Tells what is really on screen: false for a control without the hidden style too, as long as its
// dialog is not shown.
bool Control::IsWindowVisible() const {
    return impl_ && impl_->widget && impl_->widget->isVisible();
}

bool Control::IsWindowEnabled() const {
    return impl_ && impl_->widget && impl_->widget->isEnabled();
}

void Control::ShowWindow(bool show) {
    if (!impl_) return;
    // The style bit follows even when there is no widget. It does not last into a new window,
    // since create_window() copies the template's style over it.
    impl_->style = show ? (impl_->style & ~kHidden) : (impl_->style | kHidden);
    if (impl_->widget) impl_->widget->setVisible(show);
}

void Control::EnableWindow(bool enable) {
    if (!impl_) return;
    impl_->style = enable ? (impl_->style & ~kDisabled) : (impl_->style | kDisabled);
    if (impl_->widget) impl_->widget->setEnabled(enable);
}

// A combo box gives the stored text of its current item, with its line breaks, not the one-line
// form on display. With no selection, or for a list view, the result is empty.
std::string Control::GetWindowText() const {
    if (!impl_ || !impl_->widget) return {};
    QWidget* w = impl_->widget;
    QString text;
    if (auto* b = dynamic_cast<QPushButton*>(w))
        text = b->text();
    else if (auto* l = dynamic_cast<QLabel*>(w))
        text = l->text();
    else if (auto* g = dynamic_cast<QGroupBox*>(w))
        text = g->title();
    else if (auto* e = dynamic_cast<QLineEdit*>(w))
        text = e->text();
    else if (auto* c = dynamic_cast<QComboBox*>(w))
        text = c->currentData().toString();
    else if (auto* ip = dynamic_cast<detail::IpAddressWidget*>(w))
        text = ip->text();
    return text.toStdString();
}

// Has no branch for combo boxes and list views, so their contents stay unchanged; a combo box is
// set through SetCurSel().
void Control::SetWindowText(std::string_view text) {
    if (!impl_ || !impl_->widget) return;
    QWidget* w = impl_->widget;
    const QString value = from_utf8(text);
    if (auto* b = dynamic_cast<QPushButton*>(w))
        b->setText(value);
    else if (auto* l = dynamic_cast<QLabel*>(w))
        l->setText(value);
    else if (auto* g = dynamic_cast<QGroupBox*>(w))
        g->setTitle(value);
    else if (auto* e = dynamic_cast<QLineEdit*>(w)) {
        e->setText(value);
        // A value too long for its field shows its start, not its tail.
        if (e->isReadOnly()) e->setCursorPosition(0);
    } else if (auto* ip = dynamic_cast<detail::IpAddressWidget*>(w))
        ip->set_text(value);
    detail::offer_whole_text(w);
}

std::uint32_t Control::style() const {
    return impl_ ? impl_->style : 0;
}

Rect Control::pixel_rect() const {
    if (!impl_ || !impl_->widget) return {};
    const QRect g = impl_->widget->geometry();
    return Rect{g.x(), g.y(), g.width(), g.height()};
}

// The window remembers its focus widget while it is inactive, so this can be true while another
// window has the keyboard. Focus on a child counts as well, which covers the fields of an address
// control.
bool Control::has_focus() const {
    if (!impl_ || !impl_->widget) return false;
    QWidget* focused = impl_->widget->window()->focusWidget();
    return focused && (focused == impl_->widget.data() || impl_->widget->isAncestorOf(focused));
}

// ---- Edit -------------------------------------------------------------------------

namespace {
// Gives null for a handle that is unbound, has no widget or belongs to another kind of control;
// the callers then do nothing or return their fallback.
QLineEdit* line_edit(detail::ControlImpl* impl) {
    return impl ? dynamic_cast<QLineEdit*>(impl->widget.data()) : nullptr;
}
QComboBox* combo_box(detail::ControlImpl* impl) {
    return impl ? dynamic_cast<QComboBox*>(impl->widget.data()) : nullptr;
}
}  // namespace

void Edit::SetReadOnly(bool read_only) {
    if (!impl_) return;
    impl_->style = read_only ? (impl_->style | kReadOnly) : (impl_->style & ~kReadOnly);
    if (QLineEdit* e = line_edit(impl_)) detail::set_read_only(e, read_only);
}

bool Edit::IsReadOnly() const {
    QLineEdit* e = line_edit(impl_);
    // Without a widget the answer comes from the style bit, which SetReadOnly() keeps up to date.
    return e ? e->isReadOnly() : (impl_ && (impl_->style & kReadOnly));
}

bool Edit::IsPassword() const {
    QLineEdit* e = line_edit(impl_);
    return e ? e->echoMode() == QLineEdit::Password : (impl_ && (impl_->style & kPassword));
}

// ---- ComboBox ---------------------------------------------------------------------

int ComboBox::AddString(std::string_view text) {
    QComboBox* c = combo_box(impl_);
    if (!c) return -1;
    // A one-line list cannot show line breaks: the item shows its text without them,
    // and keeps the text as given for GetLBText.
    const QString full = from_utf8(text);
    // Trailing breaks are removed and each inner one becomes a space: "a\r\nb\r\n" is shown as
    // "a", two spaces and "b", while the item's data keeps all six characters.
    QString shown = full;
    while (shown.endsWith(QLatin1Char('\n')) || shown.endsWith(QLatin1Char('\r'))) shown.chop(1);
    shown.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    c->addItem(shown, full);
    // A drop-down list starts without a selection, whatever the toolkit prefers.
    if (c->count() == 1) c->setCurrentIndex(-1);
    return c->count() - 1;
}

int ComboBox::GetCount() const {
    QComboBox* c = combo_box(impl_);
    return c ? c->count() : 0;
}

int ComboBox::GetCurSel() const {
    QComboBox* c = combo_box(impl_);
    return c ? c->currentIndex() : -1;
}

// An index outside the list, such as -1, clears the selection and returns -1. The dialog gets no
// CBN_SELCHANGE from here, so a caller that needs the handler's effect must bring it about itself.
int ComboBox::SetCurSel(int index) {
    QComboBox* c = combo_box(impl_);
    if (!c) return -1;
    if (index < 0 || index >= c->count()) {
        c->setCurrentIndex(-1);
        return -1;
    }
    c->setCurrentIndex(index);
    return index;
}

std::string ComboBox::GetLBText(int index) const {
    QComboBox* c = combo_box(impl_);
    if (!c || index < 0 || index >= c->count()) return {};
    // Reads the item's data, not its display text, so the caller gets what was passed to
    // AddString().
    return c->itemData(index).toString().toStdString();
}

void ComboBox::ResetContent() {
    if (QComboBox* c = combo_box(impl_)) c->clear();
}

}  // namespace platform::ui
