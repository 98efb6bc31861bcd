/*
 * Shows a message box with an OK button or a Yes/No pair and returns the answer as a code. A call
 * first offers its content to an installed hook, then falls back to stderr when there is no
 * QApplication, and otherwise opens a modal QMessageBox. The hooks sit behind one mutex, are
 * copied out under it and run after it is released. On each path a question yields IDYES or IDNO,
 * and a box without a question yields kMessageBoxOk.
 */
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTextDocument>
#include <cstdio>
#include <mutex>

#include "platform/ui/controls.h"
#include "platform/ui/ui.h"

namespace platform::ui {

namespace {

std::mutex g_hook_lock;
MessageBoxHook g_hook;               // guarded by g_hook_lock
MessageBoxDetailHook g_detail_hook;  // guarded by g_hook_lock

// The icon is one number held in the second group of four bits, so the group is compared as a
// whole; the button and default-button bits are masked off first.
QMessageBox::Icon icon_of(unsigned flags) {
    switch (flags & 0xF0u) {
        case MB_ICONERROR:
            return QMessageBox::Critical;
        case MB_ICONWARNING:
            return QMessageBox::Warning;
        case MB_ICONINFORMATION:
            return QMessageBox::Information;
        case MB_ICONQUESTION:
            return QMessageBox::Question;
        default:
            return QMessageBox::NoIcon;
    }
}

// The low four bits hold the button set as one number. Sets other than MB_YESNO count as a plain
// OK box.
bool asks(unsigned flags) {
    return (flags & 0x0Fu) == MB_YESNO;
}

QString qt_text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The toolkit's own button texts follow the system's locale and its installed
// catalogues; the window's language is ours, so the buttons are named here.
void name_buttons(QMessageBox& box) {
    const bool chinese = current_language() == Language::Chinese;
    // button() gives null for a button the box was not built with, so the same steps serve both
    // the OK box and the Yes/No box.
    if (QAbstractButton* ok = box.button(QMessageBox::Ok)) {
        ok->setText(chinese ? QStringLiteral("确定") : QStringLiteral("OK"));
    }
    if (QAbstractButton* yes = box.button(QMessageBox::Yes)) {
        yes->setText(chinese ? QStringLiteral("是(&Y)") : QStringLiteral("&Yes"));
    }
    if (QAbstractButton* no = box.button(QMessageBox::No)) {
        no->setText(chinese ? QStringLiteral("否(&N)") : QStringLiteral("&No"));
    }
}

// Holds a hook to the answers a real box can give: for a question, 0 or an unknown code becomes
// IDNO.
int answer_of(unsigned flags, int hook_answer) {
    if (!asks(flags)) return kMessageBoxOk;
    return hook_answer == IDYES ? IDYES : IDNO;
}

int from_hooks(const MessageBoxContent& content, bool& handled) {
    MessageBoxHook plain;
    MessageBoxDetailHook detailed;
    {
        // The mutex is not recursive, so the hooks are called only after this block: a hook may
        // then replace itself or open another box without a deadlock.
        std::lock_guard guard(g_hook_lock);
        plain = g_hook;
        detailed = g_detail_hook;
    }
    handled = true;
    // The detail hook wins when both are set; the plain one is not given the cause.
    if (detailed) return answer_of(content.flags, detailed(content));
    if (plain) return answer_of(content.flags, plain(content.text, content.caption, content.flags));
    // The 0 below is no answer: `handled` tells the caller to ignore it.
    handled = false;
    return 0;
}

}  // namespace

void set_message_box_hook(MessageBoxHook hook) {
    std::lock_guard guard(g_hook_lock);
    g_hook = std::move(hook);
}

void set_message_box_detail_hook(MessageBoxDetailHook hook) {
    std::lock_guard guard(g_hook_lock);
    g_detail_hook = std::move(hook);
}

int MessageBox(Dialog* owner, std::string_view text, unsigned flags) {
    return MessageBox(owner, text, {}, flags);
}

int MessageBox(Dialog* owner, std::string_view text, std::string_view cause, unsigned flags) {
    const std::string caption = app_name();
    bool handled = false;
    const int hooked = from_hooks({text, cause, caption, flags}, handled);
    if (handled) return hooked;
    // The cast also fails for a bare QCoreApplication, which cannot show widgets.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        // A string_view need not end in a null byte, so the length is passed along.
        std::fprintf(stderr, "%s: %.*s\n", caption.c_str(), static_cast<int>(text.size()),
                     text.data());
        if (!cause.empty()) {
            std::fprintf(stderr, "%s: %.*s\n", caption.c_str(), static_cast<int>(cause.size()),
                         cause.data());
        }
        // Nobody can answer a question here: it is answered with No.
        return asks(flags) ? IDNO : kMessageBoxOk;
    }
    QWidget* parent = owner ? detail::Access::window(*owner) : nullptr;
    const QMessageBox::StandardButtons buttons =
        asks(flags) ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok;
    QMessageBox box(icon_of(flags), QString::fromStdString(caption), qt_text(text), buttons,
                    parent);
    // Without this Qt guesses the format and would render text that looks like HTML as markup.
    box.setTextFormat(Qt::PlainText);
    // The cause may hold what a daemon printed: shown as plain text, whatever it holds.
    if (!cause.empty()) box.setInformativeText(Qt::convertFromPlainText(qt_text(cause)));
    if (asks(flags)) {
        const bool second = (flags & MB_DEFBUTTON2) != 0;
        box.setDefaultButton(second ? QMessageBox::No : QMessageBox::Yes);
        // Escape, like closing the box, counts as No, whichever button is the default.
        box.setEscapeButton(QMessageBox::No);
    }
    name_buttons(box);
    // With an owner just its window is blocked; without one the whole application is.
    box.setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    // exec() runs a nested event loop, so timers and posted events are still handled before this
    // returns.
    const int pressed = box.exec();
    if (!asks(flags)) return kMessageBoxOk;
    return pressed == QMessageBox::Yes ? IDYES : IDNO;
}

}  // namespace platform::ui
