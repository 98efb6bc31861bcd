#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <cstdio>
#include <mutex>

#include "platform/ui/controls.h"
#include "platform/ui/ui.h"

namespace platform::ui {

namespace {

std::mutex g_hook_lock;
MessageBoxHook g_hook;  // guarded by g_hook_lock

MessageBoxHook current_hook() {
    std::lock_guard guard(g_hook_lock);
    return g_hook;
}

QMessageBox::Icon icon_of(unsigned flags) {
    switch (flags & 0xF0u) {
        case MB_ICONERROR:
            return QMessageBox::Critical;
        case MB_ICONWARNING:
            return QMessageBox::Warning;
        case MB_ICONINFORMATION:
            return QMessageBox::Information;
        case 0x20u:
            return QMessageBox::Question;
        default:
            return QMessageBox::NoIcon;
    }
}

}  // namespace

void set_message_box_hook(MessageBoxHook hook) {
    std::lock_guard guard(g_hook_lock);
    g_hook = std::move(hook);
}

int MessageBox(Dialog* owner, std::string_view text, unsigned flags) {
    const std::string caption = app_name();
    if (MessageBoxHook hook = current_hook()) {
        hook(text, caption, flags);
        return kMessageBoxOk;
    }
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        std::fprintf(stderr, "%s: %.*s\n", caption.c_str(), static_cast<int>(text.size()),
                     text.data());
        return kMessageBoxOk;
    }
    QWidget* parent = owner ? detail::Access::window(*owner) : nullptr;
    QMessageBox box(icon_of(flags), QString::fromStdString(caption),
                    QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                    QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box.exec();
    return kMessageBoxOk;
}

}  // namespace platform::ui
