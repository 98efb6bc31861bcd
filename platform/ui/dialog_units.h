// The dialog font and the conversion of dialog units to pixels.
#pragma once

#include <QFont>
#include <QRect>

#include "platform/ui/ui.h"

namespace platform::ui::detail {

// Horizontal base unit: the average width of the letters A-Z a-z, rounded; vertical
// base unit: the font's height. Four horizontal and eight vertical dialog units make
// one base unit.
struct BaseUnits {
    int x = 8;
    int y = 16;
};

// a * b / c rounded half away from zero; 0 when c is 0.
int mul_div(int a, int b, int c);

// The template's font when the system has that face, otherwise a sans face that covers
// Chinese, otherwise the application's default; at the template's size (9 points when
// it gives none). Needs the toolkit's application object.
QFont dialog_font(const DialogTemplate& tmpl);

BaseUnits base_units(const QFont& font);

QRect map_dialog_rect(const BaseUnits& units, const Rect& dialog_units);

}  // namespace platform::ui::detail
