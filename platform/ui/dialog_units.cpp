/*
 * Picks the font for a dialog template and turns the template's dialog units into pixels. The font
 * from dialog_font() is measured by base_units(), and map_dialog_rect() scales a rectangle by that
 * measure through mul_div(), so the font must be settled before rectangles are mapped.
 */
#include "platform/ui/dialog_units.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <cstdint>

namespace platform::ui::detail {

namespace {

constexpr int kDefaultPoints = 9;
constexpr const char* kCjkFallbackFaces[] = {"Noto Sans CJK SC", "Noto Sans SC",
                                             "WenQuanYi Micro Hei", "Droid Sans Fallback"};

bool has_family(const QString& face) {
    return !face.isEmpty() && QFontDatabase::families().contains(face, Qt::CaseInsensitive);
}

}  // namespace

// The product is formed in 64 bits so it cannot overflow. Rounding works on magnitudes and the
// sign is put back last: -6 * 7 / 4 gives (42 + 2) / 4 = 11, then -11.
int mul_div(int a, int b, int c) {
    if (c == 0) return 0;
    const std::int64_t product = static_cast<std::int64_t>(a) * b;
    const bool negative = (product < 0) != (c < 0);
    const std::int64_t num = product < 0 ? -product : product;
    const std::int64_t den = c < 0 ? -static_cast<std::int64_t>(c) : c;
    const std::int64_t q = (num + den / 2) / den;
    return static_cast<int>(negative ? -q : q);
}

QFont dialog_font(const DialogTemplate& tmpl) {
    QFont font = QGuiApplication::font();
    const QString face = QString::fromUtf8(tmpl.font_face ? tmpl.font_face : "");
    if (has_family(face)) {
        font.setFamily(face);
    } else {
        // The first installed face in list order wins; with none of them, the application font
        // keeps its family.
        for (const char* fallback : kCjkFallbackFaces) {
            if (has_family(QString::fromLatin1(fallback))) {
                font.setFamily(QString::fromLatin1(fallback));
                break;
            }
        }
    }
    font.setPointSize(tmpl.font_points > 0 ? tmpl.font_points : kDefaultPoints);
    return font;
}

BaseUnits base_units(const QFont& font) {
    const QFontMetrics metrics(font);
    static const QString letters =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const int total = metrics.horizontalAdvance(letters);
    BaseUnits units;
    // The + 1 rounds the half up when total / 26 is odd: a total of 390 gives 15, then 16 / 2 = 8.
    units.x = (total / 26 + 1) / 2;
    units.y = metrics.height();
    if (units.x <= 0) units.x = 1;
    if (units.y <= 0) units.y = 1;
    return units;
}

QRect map_dialog_rect(const BaseUnits& units, const Rect& du) {
    return QRect(mul_div(du.x, units.x, 4), mul_div(du.y, units.y, 8), mul_div(du.cx, units.x, 4),
                 mul_div(du.cy, units.y, 8));
}

}  // namespace platform::ui::detail
