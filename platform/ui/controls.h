// The state behind a control handle and the widgets built for each control kind.
#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>
#include <cstdint>

#include "platform/ui/ui.h"

namespace platform::ui::detail {

// One per control of a dialog's template; lives as long as the dialog object, while
// its widget exists only between the dialog's creation and its destruction.
struct ControlImpl {
    Dialog* owner = nullptr;
    int id = 0;
    ControlKind kind = ControlKind::Label;
    std::uint32_t style = 0;
    QPointer<QWidget> widget;
    // List views only.
    long cell_writes = 0;
    std::uint32_t ex_style = 0;
    int columns = 0;

    // Sends a notification from this control to its dialog (window thread).
    void notify(unsigned message, int code) const;
};

// Builds the widget of a control as a child of `parent`, at `rect` pixels, from the
// template's style, and records it in `control`.
QWidget* create_control_widget(ControlImpl& control, const ControlTemplate& tmpl, QWidget* parent,
                               const QRect& rect);

// Every control but labels and group boxes takes part in the tab order.
bool is_tab_stop(ControlKind kind);
// The widget that takes the keyboard focus for a control.
QWidget* focus_target(const ControlImpl& control);
// The control whose widget is `widget` or contains it; null when none.
ControlImpl* control_of_widget(QWidget* widget);

// Internal access to handles and dialogs for the framework's own modules and tests.
struct Access {
    static ControlImpl* impl(const Control& control) { return control.impl_; }
    static QWidget* window(const Dialog& dialog);
    static QWidget* widget(const Dialog& dialog, int id);
};

}  // namespace platform::ui::detail
