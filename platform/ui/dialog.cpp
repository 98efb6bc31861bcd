/*
 * Runs dialogs: builds a window from a template, passes its events through one message map and
 * hands back a result. Commands, painting, timers and posted messages meet in SendMessage(), which
 * tries the map in order and falls back to Default(). Creation goes through create_window(),
 * OnInitDialog() and show_and_focus(); DoModal() then runs an event loop until EndDialog() quits
 * it. EndDialog() only hides the window, so its controls stay readable until the next creation or
 * the destructor deletes it. Other threads post through the mailbox, whose lock guards the
 * receiver and the table of replaceable events.
 */
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

#include "platform/thread_annotations.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialog_units.h"
#include "platform/ui/icons.h"
#include "platform/ui/ui.h"

namespace platform::ui {

namespace {

// Registered once, on first use. The initialization of a local static is thread-safe, so a posting
// thread may be the first to ask.
QEvent::Type posted_message_type() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class PostedMessageEvent;

// The receiving end of posted messages, shared with posting threads: closed while the
// dialog is not running, so late messages are dropped instead of delivered.
struct Mailbox {
    platform::Mutex lock;
    QObject* receiver TALV_GUARDED_BY(lock) = nullptr;
    // Posted messages not yet delivered or dropped.
    std::atomic<long> pending{0};
    // For each message number posted with PostMessageReplacing, its undelivered event.
    std::map<unsigned, PostedMessageEvent*> replaceable TALV_GUARDED_BY(lock);
};

// Carries one posted message through the toolkit's queue, which owns it once posted. The pending
// count rises in the constructor and falls in the destructor, so delivered and discarded messages
// are both accounted for. The shared mailbox stays alive for an event whose handler destroys the
// dialog.
class PostedMessageEvent : public QEvent {
  public:
    PostedMessageEvent(std::shared_ptr<Mailbox> box, const Message& message, bool replaceable)
        : QEvent(posted_message_type()),
          message(message),
          replaceable(replaceable),
          box_(std::move(box)) {
        box_->pending.fetch_add(1);
    }
    ~PostedMessageEvent() override {
        if (replaceable) {
            // The lock is not recursive, so code that holds it must not destroy a replaceable
            // event.
            platform::MutexGuard guard(box_->lock);
            forget_locked();
        }
        box_->pending.fetch_sub(1);
    }

    // The message as it stands now. A replaceable one stops being replaceable here, so
    // that a post made while it is handled queues a new one.
    Message take() {
        if (!replaceable) return message;
        platform::MutexGuard guard(box_->lock);
        forget_locked();
        replaceable = false;
        return message;
    }

    Message message;  // while replaceable: guarded by the mailbox's lock
    bool replaceable;

  private:
    // The entry is erased only when it names this event, so another one registered under the same
    // number is left alone.
    void forget_locked() TALV_REQUIRES(box_->lock) {
        auto it = box_->replaceable.find(message.message);
        if (it != box_->replaceable.end() && it->second == this) box_->replaceable.erase(it);
    }

    std::shared_ptr<Mailbox> box_;
};

// Messages posted as WM_COMMAND or WM_TIMER carry the id (and code) in wparam.
Message decode_posted(unsigned message, std::intptr_t wparam, std::intptr_t lparam) {
    Message m{message, 0, 0, wparam, lparam};
    const auto w = static_cast<std::uintptr_t>(wparam);
    if (message == WM_COMMAND) {
        m.id = static_cast<int>(w & 0xFFFF);
        // The high half is read as a signed 16-bit number: a wparam of 0xFFFF03E9 gives id 1001
        // and code -1.
        m.code = static_cast<int>(static_cast<std::int16_t>((w >> 16) & 0xFFFF));
    } else if (message == WM_TIMER) {
        m.id = static_cast<int>(wparam);
    }
    return m;
}

// Commands and notifications must match in id and in the low 16 bits of the code, so -1 and 0xFFFF
// count as equal. Other messages match by number alone: a WM_TIMER entry receives the ticks of
// every timer id, and its handler has to look at the id.
bool matches(const MessageMapEntry& entry, const Message& message) {
    if (entry.message != message.message) return false;
    if (message.message != WM_COMMAND && message.message != WM_NOTIFY) return true;
    return entry.id == message.id && ((entry.code ^ message.code) & 0xFFFF) == 0;
}

}  // namespace

struct Dialog::Impl {
    class Window;

    explicit Impl(Dialog& owner) : self(owner), mailbox(std::make_shared<Mailbox>()) {}

    void build_controls(const DialogTemplate& tmpl);
    bool create_window();
    void destroy_window();
    void open_mailbox();
    void close_mailbox();
    void stop_timers();
    void show_and_focus(bool focus_first);
    detail::ControlImpl* find(int id);

    Dialog& self;
    // Built once and kept from one window to the next. Bound handles and widgets hold plain
    // pointers to these objects, and the unique_ptr keeps their addresses fixed while the vector
    // grows.
    std::vector<std::unique_ptr<detail::ControlImpl>> controls;  // template order
    Window* window = nullptr;                                    // owned
    QFont font;
    detail::BaseUnits units;
    bool units_known = false;
    // Set by EndDialog() and cleared by create_window(); a dialog that was never created also
    // reads false.
    bool ended = false;
    std::intptr_t result = 0;
    std::shared_ptr<Mailbox> mailbox;
    std::map<int, QTimer*> timers;  // children of the window
    // Set only while DoModal() is inside its event loop; null for a dialog shown with Create().
    QEventLoop* loop = nullptr;
    Icon big_icon, small_icon;
    QPainter* painter = nullptr;  // set while a WM_PAINT is being handled
};

// The top-level window of a dialog. Closing, Enter and Esc become commands for the
// message map; the window never ends itself.
class Dialog::Impl::Window : public QDialog {
  public:
    Window(Dialog& dialog, Dialog::Impl& impl);

  protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  public:
    // QDialog would hide the window in these three; left empty, they leave that to EndDialog().
    void done(int) override {}
    void accept() override {}
    void reject() override {}

  private:
    int enter_command() const;

    Dialog& dialog_;
    Dialog::Impl& impl_;
};

// ---- the window -------------------------------------------------------------------

Dialog::Impl::Window::Window(Dialog& dialog, Dialog::Impl& impl)
    : QDialog(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      dialog_(dialog),
      impl_(impl) {
    setSizeGripEnabled(false);
}

bool Dialog::Impl::Window::event(QEvent* event) {
    if (event->type() == posted_message_type()) {
        // Posted before the dialog ended, delivered after: dropped.
        const Message message = static_cast<PostedMessageEvent*>(event)->take();
        if (!impl_.ended) dialog_.SendMessage(message);
        return true;
    }
    return QDialog::event(event);
}

int Dialog::Impl::Window::enter_command() const {
    // A focused push button takes Enter for itself; otherwise the default button does.
    if (auto* focused = dynamic_cast<QPushButton*>(focusWidget())) {
        if (detail::ControlImpl* c = detail::control_of_widget(focused)) return c->id;
    }
    for (const auto& c : impl_.controls) {
        if (c->kind == ControlKind::DefPushButton) {
            // 0 makes keyPressEvent() swallow the key, so Enter cannot set off a disabled default
            // button.
            if (c->widget && !c->widget->isEnabled()) return 0;
            return c->id;
        }
    }
    return IDOK;
}

void Dialog::Impl::Window::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    // The keypad flag is masked out because the Enter key of the number pad carries it. With
    // Shift, Ctrl or Alt held, the key is not treated as a command.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
        event->accept();
        if (const int id = enter_command(); id != 0)
            dialog_.SendMessage(Message{WM_COMMAND, id, BN_CLICKED, 0, 0});
        return;
    }
    if (plain && key == Qt::Key_Escape) {
        event->accept();
        dialog_.SendMessage(Message{WM_COMMAND, IDCANCEL, BN_CLICKED, 0, 0});
        return;
    }
    // Goes past QDialog's handler, which gives Enter and Escape a meaning of its own.
    QWidget::keyPressEvent(event);
}

void Dialog::Impl::Window::closeEvent(QCloseEvent* event) {
    // The close box asks the dialog to cancel; only EndDialog takes the window away.
    event->ignore();
    // A close request that reaches a hidden or ended window must not run the cancel handler again.
    if (!impl_.ended && isVisible())
        dialog_.SendMessage(Message{WM_COMMAND, IDCANCEL, BN_CLICKED, 0, 0});
}

void Dialog::Impl::Window::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // DrawIcon() and EraseIconBackground() draw through this pointer, so it is valid only during
    // the WM_PAINT handler. The former value is put back afterwards, which keeps an outer paint
    // working if a second one runs inside it.
    QPainter* outer = impl_.painter;
    impl_.painter = &painter;
    dialog_.SendMessage(Message{WM_PAINT, 0, 0, 0, 0});
    impl_.painter = outer;
    event->accept();
}

// ---- Impl -------------------------------------------------------------------------

void Dialog::Impl::build_controls(const DialogTemplate& tmpl) {
    // One state per template entry, in the same order: create_window() pairs controls[i] with
    // tmpl.controls[i].
    for (const ControlTemplate& t : tmpl.controls) {
        auto control = std::make_unique<detail::ControlImpl>();
        control->owner = &self;
        control->id = t.id;
        control->kind = t.kind;
        control->style = t.style;
        controls.push_back(std::move(control));
    }
}

detail::ControlImpl* Dialog::Impl::find(int id) {
    // IDC_STATIC does not single out one control, so it is never found. If another id is repeated,
    // the first in template order wins.
    if (id == IDC_STATIC) return nullptr;
    for (const auto& c : controls)
        if (c->id == id) return c.get();
    return nullptr;
}

bool Dialog::Impl::create_window() {
    // Widgets need a full QApplication; with none, or only a core application, DoModal() returns
    // -1 and Create() returns false.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
    // Removes the window that an earlier run left hidden.
    destroy_window();
    const DialogTemplate& tmpl = self.tmpl_;
    font = detail::dialog_font(tmpl);
    units = detail::base_units(font);
    units_known = true;

    window = new Window(self, *this);
    window->setFont(font);
    window->setWindowTitle(QString::fromUtf8(tmpl.caption ? tmpl.caption : ""));
    const QRect client = detail::map_dialog_rect(units, Rect{0, 0, tmpl.cx, tmpl.cy});
    window->setFixedSize(client.size());

    QWidget* previous = nullptr;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const ControlTemplate& t = tmpl.controls[i];
        detail::ControlImpl& c = *controls[i];
        // Back to the template's state: what ShowWindow(), EnableWindow() or SetReadOnly() changed
        // in an earlier window is not carried over.
        c.style = t.style;
        c.cell_writes = 0;
        c.ex_style = 0;
        c.columns = 0;
        detail::create_control_widget(c, t, window,
                                      detail::map_dialog_rect(units, Rect{t.x, t.y, t.cx, t.cy}));
        if (!detail::is_tab_stop(t.kind)) continue;
        QWidget* target = detail::focus_target(c);
        // Links each tab stop to the one before it, so the Tab key follows template order and
        // passes over labels and group boxes.
        if (previous) QWidget::setTabOrder(previous, target);
        previous = target;
    }
    // The outcome of the last run is cleared before OnInitDialog() is called, as that may already
    // end the dialog. The mailbox is open by then too, so OnInitDialog() can post messages.
    ended = false;
    result = 0;
    open_mailbox();
    return true;
}

void Dialog::Impl::destroy_window() {
    // Must come before the delete: once the receiver is null, no thread can post to a window that
    // is going away. The lock is free again by then, as the destructors of queued replaceable
    // events take it.
    close_mailbox();
    stop_timers();
    if (!window) return;
    // Deleting the window also discards the messages still queued for it.
    delete window;
    window = nullptr;
}

void Dialog::Impl::open_mailbox() {
    platform::MutexGuard guard(mailbox->lock);
    mailbox->receiver = window;
}

void Dialog::Impl::close_mailbox() {
    platform::MutexGuard guard(mailbox->lock);
    mailbox->receiver = nullptr;
}

void Dialog::Impl::stop_timers() {
    // A timer's own handler may be what ends the dialog: let the loop delete them.
    for (auto& [id, timer] : timers) {
        timer->stop();
        timer->deleteLater();
    }
    timers.clear();
}

void Dialog::Impl::show_and_focus(bool focus_first) {
    // Comes before the search for a focus target, because isVisible() is false for the controls
    // until the window is shown.
    window->show();
    window->activateWindow();
    if (!focus_first) return;
    for (const auto& c : controls) {
        if (!detail::is_tab_stop(c->kind)) continue;
        QWidget* target = detail::focus_target(*c);
        if (target && target->isVisible() && target->isEnabled()) {
            target->setFocus(Qt::TabFocusReason);
            break;
        }
    }
}

// ---- Dialog -----------------------------------------------------------------------

Dialog::Dialog(const DialogTemplate& tmpl) : tmpl_(tmpl), impl_(std::make_unique<Impl>(*this)) {
    impl_->build_controls(tmpl);
}

Dialog::~Dialog() {
    if (impl_->loop) impl_->loop->quit();
    impl_->destroy_window();
}

// Returns -1 when the dialog is already in its modal loop or no window can be made, otherwise the
// value given to EndDialog().
std::intptr_t Dialog::DoModal() {
    if (impl_->loop) return -1;  // already running modally
    if (!impl_->create_window()) return -1;
    const bool focus_first = OnInitDialog();
    // OnInitDialog() may end the dialog; it then returns its result without ever being shown.
    if (impl_->ended) return impl_->result;
    impl_->show_and_focus(focus_first);
    // Showing the window can run handlers, and one of them may end the dialog. The loop must not
    // start then, since a quit() made before exec() has no effect and nothing would stop it.
    if (!impl_->ended) {
        QEventLoop loop;
        impl_->loop = &loop;
        loop.exec(QEventLoop::DialogExec);
        impl_->loop = nullptr;
    }
    return impl_->result;
}

bool Dialog::Create() {
    // Refuses while the dialog is live; one that has ended can be created again, with a new
    // window.
    if (impl_->loop || (impl_->window && !impl_->ended)) return false;
    if (!impl_->create_window()) return false;
    const bool focus_first = OnInitDialog();
    // True is returned even if OnInitDialog() has ended the dialog, so a caller that cares must
    // ask ended().
    if (!impl_->ended) impl_->show_and_focus(focus_first);
    return true;
}

// Often called from a handler running inside one of the window's own widgets, so nothing is
// deleted here. The result is stored before the loop is told to quit, because DoModal() reads it
// afterwards.
void Dialog::EndDialog(std::intptr_t result) {
    impl_->result = result;
    impl_->ended = true;
    impl_->close_mailbox();
    impl_->stop_timers();
    if (impl_->window) impl_->window->hide();
    if (impl_->loop) impl_->loop->quit();
}

bool Dialog::ended() const {
    return impl_->ended;
}

std::intptr_t Dialog::result() const {
    return impl_->result;
}

void Dialog::PostMessage(unsigned message, std::intptr_t wparam, std::intptr_t lparam) {
    const std::shared_ptr<Mailbox>& box = impl_->mailbox;
    // Held across postEvent() as well, so the window thread cannot close the mailbox and delete
    // the receiver between the test and the post.
    platform::MutexGuard guard(box->lock);
    if (!box->receiver) return;
    QCoreApplication::postEvent(
        box->receiver, new PostedMessageEvent(box, decode_posted(message, wparam, lparam), false));
}

void Dialog::PostMessageReplacing(unsigned message, std::intptr_t wparam, std::intptr_t lparam) {
    const std::shared_ptr<Mailbox>& box = impl_->mailbox;
    platform::MutexGuard guard(box->lock);
    if (!box->receiver) return;
    const Message decoded = decode_posted(message, wparam, lparam);
    // The key is the message number alone: two WM_COMMAND posts with different ids replace each
    // other. Of three posts made before delivery, one message arrives, in the queue position of
    // the first and with the values of the third.
    auto it = box->replaceable.find(message);
    if (it != box->replaceable.end()) {
        it->second->message = decoded;
        return;
    }
    auto* event = new PostedMessageEvent(box, decoded, true);
    box->replaceable.emplace(message, event);
    QCoreApplication::postEvent(box->receiver, event);
}

// Includes the message being handled at the moment, since its event is destroyed only after the
// handler returns.
long Dialog::pending_posts() const {
    return impl_->mailbox->pending.load();
}

// Runs the handler at once on the calling thread; other threads must use PostMessage(). The first
// matching entry decides the return value, and entries without a handler are skipped.
std::intptr_t Dialog::SendMessage(const Message& message) {
    for (const MessageMapEntry& entry : GetMessageMap())
        if (entry.handler && matches(entry, message)) return entry.handler(*this, message);
    return Default(message);
}

std::intptr_t Dialog::Default(const Message& message) {
    if (message.message == WM_COMMAND && (message.code & 0xFFFF) == BN_CLICKED) {
        if (message.id == IDOK)
            OnOK();
        else if (message.id == IDCANCEL)
            OnCancel();
    }
    // WM_PAINT: the window's background is already painted; nothing more to draw.
    return 0;
}

bool Dialog::SetTimer(int id, unsigned period_ms) {
    if (!impl_->window || impl_->ended) return false;
    // A repeated id finds its existing timer, which start() below restarts with the new period, so
    // an id never has two timers.
    QTimer*& timer = impl_->timers[id];
    if (!timer) {
        timer = new QTimer(impl_->window);
        Dialog* self = this;
        QObject::connect(timer, &QTimer::timeout, impl_->window, [self, id] {
            if (!self->impl_->ended) self->SendMessage(Message{WM_TIMER, id, 0, id, 0});
        });
    }
    // The toolkit takes the period as an int, so larger values are held at 0x7FFFFFFF
    // milliseconds, about 24.8 days.
    timer->start(static_cast<int>(std::min<unsigned>(period_ms, 0x7FFFFFFF)));
    return true;
}

void Dialog::KillTimer(int id) {
    auto it = impl_->timers.find(id);
    if (it == impl_->timers.end()) return;
    // The timer may be the one whose handler is running now.
    it->second->stop();
    it->second->deleteLater();
    impl_->timers.erase(it);
}

bool Dialog::Bind(int id, Control& member) {
    detail::ControlImpl* c = impl_->find(id);
    if (!c) return false;
    // The state belongs to the dialog, not to its window, so one binding stays good when the
    // window is created again.
    member.impl_ = c;
    return true;
}

Control Dialog::GetDlgItem(int id) {
    Control control;
    // An unknown id gives a handle without a control, whose methods do nothing or return empty
    // values.
    control.impl_ = impl_->find(id);
    return control;
}

void Dialog::SetIcon(const Icon& icon, bool big) {
    (big ? impl_->big_icon : impl_->small_icon) = icon;
    // Without a window the icon is only remembered for GetIcon(); create_window() does not apply
    // it, so it has to be set from OnInitDialog() onwards to appear.
    if (!impl_->window) return;
    QIcon combined =
        detail::qicon_for(impl_->big_icon.valid() ? impl_->big_icon : impl_->small_icon);
    if (impl_->small_icon.valid() && impl_->big_icon.valid()) {
        const QPixmap small = detail::pixmap_for(impl_->small_icon, QSize(16, 16));
        if (!small.isNull()) combined.addPixmap(small);
    }
    impl_->window->setWindowIcon(combined);
}

Icon Dialog::GetIcon(bool big) const {
    return big ? impl_->big_icon : impl_->small_icon;
}

bool Dialog::IsIconic() const {
    return impl_->window && impl_->window->isMinimized();
}

Size Dialog::GetClientSize() const {
    if (impl_->window) return Size{impl_->window->width(), impl_->window->height()};
    const Rect r = MapDialogRect(Rect{0, 0, tmpl_.cx, tmpl_.cy});
    return Size{r.cx, r.cy};
}

Rect Dialog::MapDialogRect(Rect dialog_units) const {
    detail::BaseUnits units = impl_->units;
    // Before the first window the units are worked out from the template's font on each call.
    // Fonts need a QApplication; without one the default units are used.
    if (!impl_->units_known && qobject_cast<QApplication*>(QCoreApplication::instance()))
        units = detail::base_units(detail::dialog_font(tmpl_));
    const QRect r = detail::map_dialog_rect(units, dialog_units);
    return Rect{r.x(), r.y(), r.width(), r.height()};
}

std::string Dialog::GetWindowText() const {
    if (impl_->window) return impl_->window->windowTitle().toStdString();
    return tmpl_.caption ? tmpl_.caption : "";
}

bool Dialog::OnInitDialog() {
    DoDataExchange();
    // True lets show_and_focus() choose the first usable control; false leaves the focus where the
    // dialog has put it.
    return true;
}

void Dialog::OnOK() {
    EndDialog(IDOK);
}

void Dialog::OnCancel() {
    EndDialog(IDCANCEL);
}

void Dialog::EraseIconBackground() {
    QPainter* p = impl_->painter;
    // Outside a WM_PAINT handler there is no painter, and the call does nothing.
    if (!p || !impl_->window) return;
    p->fillRect(impl_->window->rect(), impl_->window->palette().color(QPalette::Window));
}

void Dialog::DrawIcon(int x, int y, const Icon& icon) {
    QPainter* p = impl_->painter;
    if (!p) return;
    const Size size = system_icon_size();
    const QPixmap pixmap = detail::pixmap_for(icon, QSize(size.cx, size.cy));
    if (!pixmap.isNull()) p->drawPixmap(x, y, pixmap);
}

// ---- internal access --------------------------------------------------------------

QWidget* detail::Access::window(const Dialog& dialog) {
    return dialog.impl_->window;
}

QWidget* detail::Access::widget(const Dialog& dialog, int id) {
    detail::ControlImpl* c = dialog.impl_->find(id);
    return c ? c->widget.data() : nullptr;
}

}  // namespace platform::ui
