// Loaded into the installed window program with LD_PRELOAD: once the main window is on
// screen it writes every text a user reads on it to $TALV_WINDOW_PROBE_OUT, one a line,
// and closes the window the way the close box does, so that the program ends by itself.
// The installed program carries no test hooks; this reads its widgets from the inside.
#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kPollMs = 100;
// A window that never shows is reported by the script's own bounded wait.
constexpr int kSettleMs = 300;

void add(QStringList& texts, const QString& text) {
    if (!text.isEmpty()) texts << text;
}

void add_widget_texts(QStringList& texts, QWidget* widget) {
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
        add(texts, button->text());
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        add(texts, label->text());
    } else if (auto* box = qobject_cast<QGroupBox*>(widget)) {
        add(texts, box->title());
    } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        for (int i = 0; i < combo->count(); ++i) add(texts, combo->itemText(i));
    } else if (auto* tree = qobject_cast<QTreeWidget*>(widget)) {
        QAbstractItemModel* model = tree->model();
        for (int i = 0; i < model->columnCount(); ++i) {
            add(texts, model->headerData(i, Qt::Horizontal).toString());
        }
    }
}

QWidget* shown_main_window() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && window->windowTitle() == QLatin1String("talverinoksum")) {
            return window;
        }
    }
    return nullptr;
}

bool write_texts(QWidget* window, const char* path) {
    QStringList texts{window->windowTitle()};
    for (QWidget* widget : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (widget->isVisible()) add_widget_texts(texts, widget);
    }
    QFile out(QString::fromLocal8Bit(path));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    out.write((texts.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    return true;
}

void start_probe() {
    const char* path = std::getenv("TALV_WINDOW_PROBE_OUT");
    if (!path || !*path) return;
    auto* poll = new QTimer(QCoreApplication::instance());
    poll->setInterval(kPollMs);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, path] {
        QWidget* window = shown_main_window();
        if (!window) return;
        poll->stop();
        // The window fills its lists right after it shows; the texts are read once it
        // has settled.
        QTimer::singleShot(kSettleMs, poll, [path] {
            QWidget* window = shown_main_window();
            if (!window || !write_texts(window, path)) {
                std::fprintf(stderr, "window probe: no texts written to %s\n", path);
            }
            if (window) window->close();
        });
    });
    poll->start();
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(start_probe)
