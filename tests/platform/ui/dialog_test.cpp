// Dialog creation from a template: geometry in dialog units, control states, focus and
// tab order, the default command path and the modal run.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include "platform/ui/controls.h"
#include "platform/ui/testing.h"
#include "tests/platform/ui/sample_dialog.h"

namespace {

namespace ui = platform::ui;
namespace t = platform::ui::testing;
using sample::RecordingDialog;

// Each test starts from a newly created dialog. The two helpers reach the Qt widgets behind it, so
// that tests can compare what the dialog reports with what Qt really holds.
class DialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        t::ensure_app();
        ASSERT_TRUE(dialog.Create());
    }
    QWidget* window() { return ui::detail::Access::window(dialog); }
    QWidget* widget(int id) { return ui::detail::Access::widget(dialog, id); }
    RecordingDialog dialog;
};

// Computes a * b / c, adding half the divisor before the division cuts off the fraction: 3 * 6 / 4
// is 4.5, and (18 + 2) / 4 gives 5. This works for non-negative input only, since integer division
// truncates toward zero.
int round_half_up(int a, int b, int c) {
    return (a * b + c / 2) / c;
}

TEST_F(DialogTest, DialogUnitsFollowTheDialogFontMetrics) {
    const QFont font = window()->font();
    // The template's face does not exist here: the fallback must cover Chinese.
    EXPECT_EQ(QFontInfo(font).family(), QStringLiteral("Noto Sans CJK SC"));
    EXPECT_TRUE(QFontMetrics(font).inFont(QChar(0x8BBE)));  // 设
    const QFontMetrics metrics(font);
    // Average letter width, rounded. Dividing the width of 52 letters by 26 gives twice the
    // average, and adding 1 before halving rounds it: a total of 390 gives 15, then 16 / 2 = 8 for
    // an average of 7.5.
    const int bux = (metrics.horizontalAdvance(
                         QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                         26 +
                     1) /
                    2;
    const int buy = metrics.height();

    const ui::Size client = dialog.GetClientSize();
    // A horizontal unit is a quarter of the average width and a vertical one an eighth of the font
    // height. With a width of 7, 265 units give (1855 + 2) / 4 = 464 pixels.
    EXPECT_EQ(client.cx, round_half_up(265, bux, 4));
    EXPECT_EQ(client.cy, round_half_up(170, buy, 8));
    EXPECT_EQ(window()->size(), QSize(client.cx, client.cy));
    EXPECT_EQ(window()->minimumSize(), window()->maximumSize());  // fixed size

    for (const ui::ControlTemplate& c : sample::kControls) {
        // In dialog templates a combo box's height customarily includes its drop-down list, so it
        // does not match the closed control. IDC_STATIC is shared between labels and cannot pick
        // out a single one.
        if (c.kind == ui::ControlKind::ComboBox || c.id == ui::IDC_STATIC) continue;
        const ui::Rect r = dialog.GetDlgItem(c.id).pixel_rect();
        SCOPED_TRACE(c.id);
        EXPECT_EQ(r.x, round_half_up(c.x, bux, 4));
        EXPECT_EQ(r.y, round_half_up(c.y, buy, 8));
        EXPECT_EQ(r.cx, round_half_up(c.cx, bux, 4));
        EXPECT_EQ(r.cy, round_half_up(c.cy, buy, 8));
    }
    // Rounding is half away from zero, for negative units too.
    const ui::Rect mapped = dialog.MapDialogRect({3, -5, 7, 9});
    EXPECT_EQ(mapped.x, round_half_up(3, bux, 4));
    // The helper is called with 5 and the result negated, because it rounds wrongly below zero.
    // With a height of 20, 5 units are 12.5 pixels and must map to -13, while passing -5 would
    // give (-100 + 4) / 8 = -12.
    EXPECT_EQ(mapped.y, -round_half_up(5, buy, 8));
    EXPECT_EQ(mapped.cy, round_half_up(9, buy, 8));
}

TEST_F(DialogTest, WindowIsAFixedTopLevelWithCaptionAndMinimizeBox) {
    QWidget* w = window();
    EXPECT_TRUE(w->isWindow());
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->windowTitle(), QStringLiteral("样例"));
    EXPECT_EQ(dialog.GetWindowText(), "样例");
    const Qt::WindowFlags flags = w->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(w->windowType(), Qt::Window);  // its own task bar entry, not a transient
}

TEST_F(DialogTest, ControlStatesComeFromTheTemplate) {
    EXPECT_TRUE(dialog.init_ran);
    ui::Control hidden = dialog.GetDlgItem(sample::IDC_HIDDEN);
    ui::Control disabled = dialog.GetDlgItem(sample::IDC_DISABLED);
    EXPECT_FALSE(hidden.IsWindowVisible());
    EXPECT_TRUE(disabled.IsWindowVisible());
    EXPECT_FALSE(disabled.IsWindowEnabled());
    EXPECT_TRUE(dialog.fixed.IsReadOnly());
    EXPECT_FALSE(dialog.name.IsReadOnly());
    EXPECT_TRUE(dialog.secret.IsPassword());
    EXPECT_FALSE(dialog.name.IsPassword());
    // Asks the Qt widget itself, since its echo mode is what hides the typed characters.
    EXPECT_EQ(dynamic_cast<QLineEdit*>(widget(sample::IDC_SECRET))->echoMode(),
              QLineEdit::Password);

    hidden.ShowWindow(true);
    disabled.EnableWindow(true);
    EXPECT_TRUE(hidden.IsWindowVisible());
    EXPECT_TRUE(disabled.IsWindowEnabled());
    // Showing the control must also clear the hidden bit in its reported style, so that the style
    // and the real state agree.
    EXPECT_EQ(hidden.style() & ui::kHidden, 0u);
    dialog.fixed.SetReadOnly(false);
    EXPECT_FALSE(dialog.fixed.IsReadOnly());

    // The group box is a frame, not a parent; a click inside it reaches the button.
    EXPECT_EQ(widget(sample::IDC_INSIDE)->parentWidget(), window());
    t::click(dialog, sample::IDC_INSIDE);
    // Exactly one message also shows that showing, enabling and changing the read-only state above
    // recorded nothing. The ASSERT guards the index access on the next line.
    ASSERT_EQ(dialog.messages.size(), 1u);
    EXPECT_EQ(dialog.messages[0].id, sample::IDC_INSIDE);

    // Unknown ids bind nothing; unbound handles answer empty values.
    ui::Edit unbound;
    EXPECT_FALSE(dialog.Bind(9999, unbound));
    EXPECT_FALSE(unbound.bound());
    EXPECT_EQ(unbound.GetWindowText(), "");
}

TEST_F(DialogTest, TypedTextAndLabelsRoundTripAsUtf8) {
    t::type_text(dialog, sample::IDC_NAME, "盒子-01");
    EXPECT_EQ(dialog.name.GetWindowText(), "盒子-01");
    t::type_text(dialog, sample::IDC_FIXED, "80");  // read-only: typing changes nothing
    EXPECT_EQ(dialog.fixed.GetWindowText(), "3240");
    t::type_text(dialog, sample::IDC_SECRET, "pw");
    EXPECT_EQ(dialog.secret.GetWindowText(), "pw");
    // Typing an empty string clears the field, so type_text replaces the old content and does not
    // append to it.
    t::type_text(dialog, sample::IDC_SECRET, "");
    EXPECT_EQ(dialog.secret.GetWindowText(), "");

    ui::Control status = dialog.GetDlgItem(sample::IDC_STATUS);
    EXPECT_EQ(status.GetWindowText(), "请选择设备");
    status.SetWindowText("<b>设备 10.0.0.1 可用端口：</b>");  // shown as text, not markup
    EXPECT_EQ(status.GetWindowText(), "<b>设备 10.0.0.1 可用端口：</b>");
}

TEST_F(DialogTest, FocusStartsOnTheFirstTabStopAndTabFollowsTemplateOrder) {
    // Tab stops in template order, without the hidden and the disabled button.
    const int expected[] = {ui::IDCANCEL,       sample::IDC_NAME,    sample::IDC_SECRET,
                            sample::IDC_FIXED,  sample::IDC_ADDRESS, sample::IDC_CHOICE,
                            sample::IDC_INSIDE, sample::IDC_ROWS,    ui::IDOK};
    EXPECT_TRUE(dialog.GetDlgItem(ui::IDOK).has_focus());
    // Focus begins on IDOK, which is why IDOK stands last: the ninth Tab wraps around to it. The
    // address control takes a single Tab, so its four fields count as one stop.
    for (int id : expected) {
        t::press_key(dialog, t::Key::Tab);
        EXPECT_TRUE(dialog.GetDlgItem(id).has_focus()) << "expected focus on " << id;
    }
    // Moving the focus alone must not reach the dialog's handlers as a message.
    EXPECT_TRUE(dialog.messages.empty());
}

// No map entries: IDOK and IDCANCEL take the default path to OnOK and OnCancel.
class PlainDialog : public ui::Dialog {
  public:
    PlainDialog() : ui::Dialog(sample::kTemplate) {}
    int ok_calls = 0;
    int cancel_calls = 0;

  protected:
    void OnOK() override {
        ++ok_calls;
        // The base call is what ends the dialog. The counter alone would leave ended() false, and
        // the same goes for OnCancel.
        ui::Dialog::OnOK();
    }
    void OnCancel() override {
        ++cancel_calls;
        ui::Dialog::OnCancel();
    }
};

TEST(DefaultPath, UnmappedOkAndCancelEndTheDialog) {
    t::ensure_app();
    struct Case {
        const char* what;
        void (*act)(ui::Dialog&);
        std::intptr_t result;
    };
    // Five user actions lead to only two results. The lambdas capture nothing, so they convert to
    // the plain function pointer in Case.
    const Case cases[] = {
        {"Enter", [](ui::Dialog& d) { t::press_key(d, t::Key::Enter); }, ui::IDOK},
        {"OK button", [](ui::Dialog& d) { t::click(d, ui::IDOK); }, ui::IDOK},
        {"Esc", [](ui::Dialog& d) { t::press_key(d, t::Key::Escape); }, ui::IDCANCEL},
        {"close box", [](ui::Dialog& d) { t::close_window(d); }, ui::IDCANCEL},
        {"Cancel button", [](ui::Dialog& d) { t::click(d, ui::IDCANCEL); }, ui::IDCANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each action ends its dialog, so every case needs a new one, which also starts the
        // counters at zero.
        PlainDialog dialog;
        ASSERT_TRUE(dialog.Create());
        c.act(dialog);
        // Gives pending events a turn before the end state is checked.
        t::pump(1);
        EXPECT_TRUE(dialog.ended());
        EXPECT_EQ(dialog.result(), c.result);
        // The matching handler must run exactly once and the other not at all, so an action that
        // is handled twice fails here.
        EXPECT_EQ(dialog.ok_calls, c.result == ui::IDOK ? 1 : 0);
        EXPECT_EQ(dialog.cancel_calls, c.result == ui::IDCANCEL ? 1 : 0);
        EXPECT_FALSE(ui::detail::Access::window(dialog)->isVisible());
    }
}

class ModalDialog : public ui::Dialog {
  public:
    ModalDialog() : ui::Dialog(sample::kTemplate) {}
    bool init_ran = false;
    // Recorded by the click handler, because the window is hidden again by the time DoModal
    // returns.
    bool was_visible = false;

  protected:
    std::span<const ui::MessageMapEntry> GetMessageMap() const override;
    bool OnInitDialog() override {
        init_ran = true;
        return ui::Dialog::OnInitDialog();
    }
};

constexpr ui::MessageMapEntry kModalMap[] = {
    {ui::WM_COMMAND, sample::IDC_INSIDE, ui::BN_CLICKED,
     [](ui::Dialog& d, const ui::Message&) -> std::intptr_t {
         auto& self = static_cast<ModalDialog&>(d);
         self.was_visible = ui::detail::Access::window(d)->isVisible();
         // 42 is neither IDOK nor IDCANCEL, so getting it back from DoModal proves that the result
         // came from this call and not from a default path.
         d.EndDialog(42);
         return 0;
     }},
};

std::span<const ui::MessageMapEntry> ModalDialog::GetMessageMap() const {
    return kModalMap;
}

TEST(Modal, DoModalRunsUntilEndDialogAndReturnsItsResult) {
    t::ensure_app();
    ModalDialog dialog;
    // The user's click arrives while the modal loop runs.
    QTimer::singleShot(0, [&dialog] { t::click(dialog, sample::IDC_INSIDE); });
    EXPECT_EQ(dialog.DoModal(), 42);
    EXPECT_TRUE(dialog.init_ran);
    EXPECT_TRUE(dialog.was_visible);
    EXPECT_TRUE(dialog.ended());
    EXPECT_FALSE(ui::detail::Access::window(dialog)->isVisible());
}

TEST(Modal, CreatingAgainAfterTheEndGivesFreshControls) {
    t::ensure_app();
    RecordingDialog dialog;
    ASSERT_TRUE(dialog.Create());
    EXPECT_FALSE(dialog.Create());  // still running
    // Gives the old list a third row. If Create reused the old controls, the count below would not
    // be back at the two rows from OnInitDialog, nor the write counter at 2.
    dialog.rows.InsertItem(0, "extra");
    dialog.EndDialog(5);
    ASSERT_TRUE(dialog.Create());
    EXPECT_FALSE(dialog.ended());
    EXPECT_EQ(dialog.rows.GetItemCount(), 2);  // OnInitDialog ran on new controls
    EXPECT_EQ(dialog.rows.cell_writes(), 2);
    // Shows that the second run also receives posted messages. They are delivered through the
    // event loop, so the test pumps until one is recorded or the time limit is reached.
    dialog.PostMessage(ui::WM_USER + 5, 9, 0);
    ASSERT_TRUE(t::pump_until([&] { return !dialog.messages.empty(); }, 5000));
    EXPECT_EQ(dialog.messages[0].wparam, 9);
}

// Here the close box only produces an IDCANCEL message. RecordingDialog records it without ending,
// so the window stays open, whereas PlainDialog above closes because its default path ends the
// dialog.
TEST(Modal, CloseBoxNeverClosesTheWindowByItself) {
    t::ensure_app();
    RecordingDialog dialog;
    ASSERT_TRUE(dialog.Create());
    t::close_window(dialog);
    // Lets a delayed close take effect, so that the checks below would notice it.
    t::pump(1);
    ASSERT_EQ(dialog.messages.size(), 1u);
    EXPECT_EQ(dialog.messages[0].id, ui::IDCANCEL);
    EXPECT_FALSE(dialog.ended());
    EXPECT_TRUE(ui::detail::Access::window(dialog)->isVisible());
}

}  // namespace
