/*
 * Drives live dialogs with key and mouse events and reads back the texts they show. Actions on a
 * control look it up by id and quietly do nothing when it is missing or hidden. Mouse actions turn
 * a point in a widget into window coordinates and go through the native window, so ensure_app()
 * and a shown dialog must come first. pump() and pump_until() run the event loop for work still
 * pending. The text readers walk the window's direct children, and the search for cut texts
 * changes combo selections for a moment and puts them back.
 */
#include "platform/ui/testing.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>
#include <algorithm>
#include <cstdlib>

#include "platform/ui/controls.h"
#include "platform/ui/ip_address.h"
#include "platform/ui/text_fit.h"

// Under LeakSanitizer: the font configuration library keeps caches for the life of the
// process that it never frees; they are not ours to release. Living in the same object
// as ensure_app() makes every widget test link it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace platform::ui::testing {

namespace {

using detail::Access;

// A user reaches only what is on the screen.
QWidget* reachable(Dialog& dialog, int id) {
    // isVisible() is also false while a parent is hidden, so nothing can be reached in a dialog
    // not yet shown. Whether the control is enabled is left to the callers.
    QWidget* widget = Access::widget(dialog, id);
    return widget && widget->isVisible() ? widget : nullptr;
}

// The cast passes null through, so one null test covers a missing, a hidden and a wrong kind of
// control.
QTreeWidget* list_of(Dialog& dialog, int id) {
    return dynamic_cast<QTreeWidget*>(reachable(dialog, id));
}

// Where to aim at a row: inside its first column; row -1 aims below the last row.
QPoint row_point(QTreeWidget* list, int row) {
    const int count = list->topLevelItemCount();
    if (row >= 0 && row < count) {
        QTreeWidgetItem* item = list->topLevelItem(row);
        // Scrolling comes first because the rectangle read next depends on the scroll position.
        list->scrollToItem(item);
        const QRect r = list->visualItemRect(item);
        const int first = list->columnWidth(0);
        // A third of the way into the column or the row, whichever is narrower, and at least one
        // pixel in: a 120 pixel column in a 300 pixel row gives 40.
        return QPoint(r.left() + std::max(1, std::min(first, r.width()) / 3), r.center().y());
    }
    // Row numbers outside the list end up here, not just -1. The aim is half a row below the last
    // one: a row 20 high whose bottom is 59 gives 69. An empty list has no row to measure, so 4 is
    // used.
    QRect below = count > 0 ? list->visualItemRect(list->topLevelItem(count - 1)) : QRect();
    const int y = count > 0 ? below.bottom() + std::max(2, below.height() / 2) : 4;
    return QPoint(4, std::min(y, list->viewport()->height() - 2));
}

// sendEvent() delivers at once and does not take ownership, so the events can live on the stack.
// They go straight to the target, whether or not its window is active.
void send_key(QWidget* target, int key, const QString& text, Qt::KeyboardModifiers mods = {}) {
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QApplication::sendEvent(target, &release);
}

// Mouse input goes to the window, which finds the widget under the pointer, as it does
// for the system's own events.
void mouse(QTest::MouseAction action, QWidget* widget, QPoint local) {
    QWidget* top = widget->window();
    const QPoint at = widget->mapTo(top, local);
    QWindow* handle = top->windowHandle();
    // A window that was never created has no native handle, and the click is dropped.
    if (!handle) return;
    switch (action) {
        case QTest::MouseClick:
            QTest::mouseClick(handle, Qt::LeftButton, {}, at);
            break;
        case QTest::MouseDClick:
            QTest::mouseDClick(handle, Qt::LeftButton, {}, at);
            break;
        default:
            break;
    }
}

QWidget* focus_widget(Dialog& dialog) {
    QWidget* window = Access::window(dialog);
    if (!window) return nullptr;
    // The window remembers its focus child even while inactive; with none, the window itself takes
    // the keys.
    QWidget* focused = window->focusWidget();
    return focused ? focused : window;
}

}  // namespace

void ensure_app() {
    // An application object the test made itself is kept as it is.
    if (QCoreApplication::instance()) return;
    // The platform is picked while QApplication is constructed, so the variable must be set before
    // that; a value already present wins.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps referring to argc and argv for as long as it lives, so they are static.
    static int argc = 1;
    static char name[] = "talv_ui_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    // By default closing the last window asks the application to quit; a test may close a dialog
    // and go on with another.
    QGuiApplication::setQuitOnLastWindowClosed(false);
}

// A real event loop for the whole time, so that what runs meanwhile costs what it costs
// in the program, not a polling loop's wake-ups.
void pump(int ms) {
    QEventLoop loop;
    QTimer::singleShot(std::max(ms, 0), &loop, &QEventLoop::quit);
    loop.exec();
    // Widgets released with deleteLater() are destroyed before pump() returns, without waiting for
    // an outer event loop, which a test may not have.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool pump_until(const std::function<bool()>& pred, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    while (!pred()) {
        // The predicate gets a last look at the deadline. With a timeout of 0 no events are
        // processed at all, and a wait can overrun by about one step of pump(5).
        if (clock.elapsed() >= timeout_ms) return pred();
        pump(5);
    }
    return true;
}

void click(Dialog& dialog, int id) {
    if (QWidget* button = reachable(dialog, id))
        mouse(QTest::MouseClick, button, button->rect().center());
}

void click_row(Dialog& dialog, int list_id, int row) {
    QTreeWidget* list = list_of(dialog, list_id);
    if (!list) return;
    mouse(QTest::MouseClick, list->viewport(), row_point(list, row));
}

void right_click_row(Dialog& dialog, int list_id, int row) {
    QTreeWidget* list = list_of(dialog, list_id);
    if (!list) return;
    QWidget* top = list->viewport()->window();
    QWindow* handle = top->windowHandle();
    if (!handle) return;
    // Sent directly because mouse() presses the left button only.
    QTest::mouseClick(handle, Qt::RightButton, {},
                      list->viewport()->mapTo(top, row_point(list, row)));
}

void double_click_row(Dialog& dialog, int list_id, int row) {
    QTreeWidget* list = list_of(dialog, list_id);
    if (!list) return;
    mouse(QTest::MouseDClick, list->viewport(), row_point(list, row));
}

namespace {

void on_header(Dialog& dialog, int list_id, int column, QTest::MouseAction action) {
    QTreeWidget* list = list_of(dialog, list_id);
    if (!list || column < 0 || column >= list->header()->count()) return;
    QHeaderView* header = list->header();
    // The position already allows for horizontal scrolling. A column starting at 100 and 60 wide
    // is hit at 130, well away from the edges that resize it.
    const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
    mouse(action, header->viewport(), QPoint(x, header->height() / 2));
}

}  // namespace

void click_header(Dialog& dialog, int list_id, int column) {
    on_header(dialog, list_id, column, QTest::MouseClick);
}

void double_click_header(Dialog& dialog, int list_id, int column) {
    on_header(dialog, list_id, column, QTest::MouseDClick);
}

void choose_combo_item(Dialog& dialog, int id, int index) {
    auto* combo = dynamic_cast<QComboBox*>(reachable(dialog, id));
    if (!combo || !combo->isEnabled() || index < 0 || index >= combo->count()) return;
    combo->setFocus(Qt::MouseFocusReason);
    // Drop the list down and click the item in it, as the user does.
    combo->showPopup();
    QAbstractItemView* view = combo->view();
    if (view && view->isVisible()) {
        bool activated = false;
        // Notes whether the click really picked the item, which decides below if the signal must
        // still be sent by hand.
        const QMetaObject::Connection seen = QObject::connect(combo, &QComboBox::activated, combo,
                                                              [&activated] { activated = true; });
        const QModelIndex item = combo->model()->index(index, combo->modelColumn());
        view->scrollTo(item);
        mouse(QTest::MouseClick, view->viewport(), view->visualRect(item).center());
        // The list may close a little after the click, so events are processed for up to a second.
        pump_until([view] { return !view->isVisible(); }, 1000);
        // The lambda refers to a local variable, so the connection must not outlive this block.
        QObject::disconnect(seen);
        if (view->isVisible()) combo->hidePopup();
        if (activated) return;
    }
    // No list to click in: the same notification through the toolkit's own signal.
    combo->setCurrentIndex(index);
    // setCurrentIndex() does not emit activated(), which stands for a user's choice, so it is
    // emitted here, even when the item was already current.
    emit combo->activated(index);
}

void type_text(Dialog& dialog, int id, std::string_view text) {
    QWidget* widget = reachable(dialog, id);
    if (!widget || !widget->isEnabled()) return;
    QWidget* target = widget;
    if (auto* ip = dynamic_cast<detail::IpAddressWidget*>(widget)) {
        // Select all below reaches just the field that has the focus, so the four fields are
        // emptied one by one first.
        for (int i = 3; i >= 0; --i) ip->field(i)->clear();
        target = ip->first_field();
    }
    target->setFocus(Qt::MouseFocusReason);
    // Select all and delete, so that typing nothing leaves the field empty too.
    send_key(target, Qt::Key_A, QString(), Qt::ControlModifier);
    send_key(target, Qt::Key_Delete, QString());
    const QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    // Going by code point keeps a character outside the basic plane, two units in a QString,
    // together in one key event.
    for (const uint code_point : value.toUcs4()) {
        // The focus is read again for each character because typing may move it, as between the
        // fields of an address.
        QWidget* focused = widget->window()->focusWidget();
        send_key(focused ? focused : target, Qt::Key_unknown,
                 QString::fromUcs4(reinterpret_cast<const char32_t*>(&code_point), 1));
    }
}

void press_key(Dialog& dialog, Key key) {
    QWidget* target = focus_widget(dialog);
    if (!target) return;
    // Keys the focused widget leaves unhandled pass on to its parents, so the dialog can still act
    // on Enter or Escape.
    switch (key) {
        case Key::Enter:
            QTest::keyClick(target, Qt::Key_Return);
            break;
        case Key::Escape:
            QTest::keyClick(target, Qt::Key_Escape);
            break;
        case Key::Tab:
            QTest::keyClick(target, Qt::Key_Tab);
            break;
    }
}

void close_window(Dialog& dialog) {
    QWidget* window = Access::window(dialog);
    if (!window || !window->isVisible()) return;
    // Closing the native window takes the route of the system's close box; the widget is closed
    // directly only when it has no native window.
    if (QWindow* handle = window->windowHandle())
        handle->close();
    else
        window->close();
}

namespace {

void add_text(std::vector<std::string>& texts, const QString& text) {
    if (!text.isEmpty()) texts.push_back(text.toStdString());
}

void add_widget_texts(std::vector<std::string>& texts, QWidget* widget) {
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
        add_text(texts, button->text());
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        add_text(texts, label->text());
    } else if (auto* box = qobject_cast<QGroupBox*>(widget)) {
        add_text(texts, box->title());
    } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        // Every item is listed, not just the chosen one, since the user can drop the list down and
        // read them all.
        for (int i = 0; i < combo->count(); ++i) add_text(texts, combo->itemText(i));
    } else if (auto* tree = qobject_cast<QTreeWidget*>(widget)) {
        QAbstractItemModel* model = tree->model();
        for (int i = 0; i < model->columnCount(); ++i) {
            add_text(texts, model->headerData(i, Qt::Horizontal).toString());
        }
    }
}

}  // namespace

std::vector<std::string> visible_texts(Dialog& dialog) {
    std::vector<std::string> texts;
    QWidget* window = Access::window(dialog);
    if (!window) return texts;
    // Only direct children are taken, so the inner widgets of a control, such as a list's header,
    // are not read as controls of their own.
    for (QWidget* widget : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (widget->isVisible()) add_widget_texts(texts, widget);
    }
    return texts;
}

namespace {

// Gives lines such as "12: Settings (needs 90 px, has 75 px)"; the id is 0 for a widget that
// belongs to no control.
std::string describe_cut(QWidget* widget, const QString& text, int needed, int room) {
    const detail::ControlImpl* control = detail::control_of_widget(widget);
    return std::to_string(control ? control->id : 0) + ": " + text.toStdString() + " (needs " +
           std::to_string(needed) + " px, has " + std::to_string(room) + " px)";
}

void add_cut_caption(std::vector<std::string>& cut, QWidget* widget, bool tooltips_count) {
    const QString text = detail::shown_text(widget);
    // An empty text counts as fitting. A tooltip excuses a cut text only when it holds exactly
    // that text.
    if (detail::text_fits(widget, text) || (tooltips_count && widget->toolTip() == text)) return;
    // The figures are the plain text width and the full widget width. The verdict above comes from
    // text_fits(), which leaves out mnemonic ampersands and the room taken by margins, so the two
    // need not agree to the pixel.
    cut.push_back(
        describe_cut(widget, text, widget->fontMetrics().horizontalAdvance(text), widget->width()));
}

void add_cut_items(std::vector<std::string>& cut, QComboBox* combo, bool tooltips_count) {
    const int chosen = combo->currentIndex();
    for (int i = 0; i < combo->count(); ++i) {
        const QSignalBlocker quiet(combo);  // no CBN_SELCHANGE: only the display changes
        // Each item is made current in turn because the text and the tooltip are read from the
        // combo as it stands.
        combo->setCurrentIndex(i);
        // With signals blocked nothing else brings the tooltip up to date, and the previous item's
        // would be compared.
        detail::offer_whole_text(combo);
        add_cut_caption(cut, combo, tooltips_count);
    }
    // The loop's blocker ends with each pass, so restoring the choice needs its own. A combo with
    // no choice has -1 here, which setCurrentIndex() accepts.
    const QSignalBlocker quiet(combo);
    combo->setCurrentIndex(chosen);
    detail::offer_whole_text(combo);
}

void add_cut_headings(std::vector<std::string>& cut, QTreeWidget* tree, bool tooltips_count) {
    QTreeWidgetItem* head = tree->headerItem();
    for (int c = 0; c < tree->columnCount(); ++c) {
        const QString text = head->text(c);
        const int width = tree->columnWidth(c);
        // The column's present width is what counts, so a heading can be cut after its column is
        // narrowed.
        if (text.isEmpty() || detail::heading_fits(tree, text, width)) continue;
        if (tooltips_count && head->toolTip(c) == text) continue;
        cut.push_back(describe_cut(tree, text, tree->fontMetrics().horizontalAdvance(text), width));
    }
}

}  // namespace

std::vector<std::string> clipped_texts(Dialog& dialog, bool tooltips_count) {
    std::vector<std::string> cut;
    QWidget* window = Access::window(dialog);
    if (!window) return cut;
    for (QWidget* widget : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!widget->isVisible()) continue;
        if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            add_cut_items(cut, combo, tooltips_count);
        } else if (auto* tree = qobject_cast<QTreeWidget*>(widget)) {
            // Only the headings of a list are checked, not its cells.
            add_cut_headings(cut, tree, tooltips_count);
        } else {
            // Widgets that show no caption come through here too: shown_text() is empty for them,
            // which counts as fitting.
            add_cut_caption(cut, widget, tooltips_count);
        }
    }
    return cut;
}

bool save_screenshot(Dialog& dialog, const std::string& path) {
    QWidget* window = Access::window(dialog);
    if (!window) return false;
    // grab() renders the widgets themselves instead of copying the screen, so it works offscreen
    // as well. The format is PNG whatever the path's extension.
    const QPixmap picture = window->grab();
    return !picture.isNull() && picture.save(QString::fromStdString(path), "PNG");
}

}  // namespace platform::ui::testing
