// List view and IP address control operations, message boxes, icons, painting and
// screenshots.
#include "platform/ui/controls.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/ui/list_view.h"
#include "platform/ui/testing.h"
#include "test_app_icon.h"
#include "tests/platform/ui/sample_dialog.h"

namespace {

namespace ui = platform::ui;
namespace t = platform::ui::testing;
using sample::RecordingDialog;

// Each test gets its own dialog, already created, so no rows, text or selection leak from one test
// to the next. The application comes first in SetUp because Qt cannot construct a widget before a
// QApplication exists.
class ControlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        t::ensure_app();
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the
        // dialog's controls without checking that creation worked.
        ASSERT_TRUE(dialog.Create());
    }
    RecordingDialog dialog;
};

TEST_F(ControlsTest, ListViewRowsCellsAndData) {
    ui::ListView& rows = dialog.rows;
    EXPECT_EQ(rows.GetColumnCount(), 2);
    EXPECT_EQ(rows.GetColumnHeading(1), "IP");
    EXPECT_EQ(rows.GetColumnWidth(0), 80);
    EXPECT_EQ(rows.cell_writes(), 2);  // the two rows OnInitDialog inserted

    // A column inserted in the middle moves the cells right of it.
    rows.SetItemText(0, 1, "10.0.0.1");
    EXPECT_EQ(rows.InsertColumn(1, "速率", ui::Align::Right, 50), 1);
    EXPECT_EQ(rows.GetColumnHeading(2), "IP");
    EXPECT_EQ(rows.GetItemText(0, 2), "10.0.0.1");
    EXPECT_EQ(rows.GetItemText(0, 1), "");
    // Three columns exist by now, so index 99 is pulled back to the end and the call returns the
    // index really used, 3. That leaves four columns, which the out-of-range table below relies
    // on.
    EXPECT_EQ(rows.InsertColumn(99, "尾", ui::Align::Left, 40), 3);

    EXPECT_EQ(rows.InsertItem(99, "丙"), 2);  // past the end: appended
    // The two initial rows and the appended one move down by one, so 甲 goes from row 0 to row 1
    // and the count becomes 4.
    EXPECT_EQ(rows.InsertItem(0, "首"), 0);
    EXPECT_EQ(rows.GetItemCount(), 4);
    EXPECT_EQ(rows.GetItemText(1, 0), "甲");
    // The value is attached to the row, not to the position: after row 0 is deleted further down,
    // 12345 is read back from row 0. A row that was given no data reads 0.
    EXPECT_TRUE(rows.SetItemData(1, 12345));
    EXPECT_EQ(rows.GetItemData(1), 12345);
    EXPECT_EQ(rows.GetItemData(0), 0);

    struct OutOfRange {
        int item, sub_item;
    };
    // The inserts and edits above have already raised the counter, so only the difference counts:
    // a rejected write must leave it unchanged.
    const long writes = rows.cell_writes();
    // With four rows and four columns the valid indexes are 0 to 3. The value 4 is therefore the
    // first one past the end, and the last pair breaks both limits at once.
    for (const OutOfRange& c : {OutOfRange{-1, 0}, OutOfRange{4, 0}, OutOfRange{0, -1},
                                OutOfRange{0, 4}, OutOfRange{1000000, 1000000}}) {
        SCOPED_TRACE(std::to_string(c.item) + "," + std::to_string(c.sub_item));
        EXPECT_FALSE(rows.SetItemText(c.item, c.sub_item, "x"));
        EXPECT_EQ(rows.GetItemText(c.item, c.sub_item), "");
    }
    EXPECT_EQ(rows.cell_writes(), writes);
    EXPECT_FALSE(rows.SetItemData(9, 1));
    // A missing row reads 0, the same as a row without data, so the return value alone does not
    // tell the two apart.
    EXPECT_EQ(rows.GetItemData(9), 0);
    EXPECT_FALSE(rows.DeleteItem(9));
    // The two ends are treated differently: an index that is too large appends, while a negative
    // one inserts nothing and returns -1.
    EXPECT_EQ(rows.InsertItem(-1, "x"), -1);

    rows.SelectItem(2);
    EXPECT_EQ(rows.GetFirstSelectedItem(), 2);
    EXPECT_TRUE(rows.DeleteItem(0));
    EXPECT_EQ(rows.GetFirstSelectedItem(), 1);  // the same row, one place up
    EXPECT_EQ(rows.GetItemData(0), 12345);
    // Selecting -1 clears the selection, and -1 is also what the getter returns when nothing is
    // selected.
    rows.SelectItem(-1);
    EXPECT_EQ(rows.GetFirstSelectedItem(), -1);
    rows.DeleteAllItems();
    EXPECT_EQ(rows.GetItemCount(), 0);
    EXPECT_EQ(rows.GetFirstSelectedItem(), -1);
}

TEST_F(ControlsTest, FullRowSelectDecidesWhetherOtherColumnsHitTheRow) {
    ui::ListView& rows = dialog.rows;
    auto* list = dynamic_cast<QTreeWidget*>(ui::detail::Access::widget(dialog, sample::IDC_ROWS));
    ASSERT_NE(list, nullptr);
    // This is the rectangle of row 0 in the second column. Its centre lies on the row but outside
    // the first column, which is the spot where the two hit-test modes differ.
    const QRect cell = list->visualRect(list->model()->index(0, 1));
    ui::detail::ListWidget* view = dynamic_cast<ui::detail::ListWidget*>(list);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->row_at(cell.center()), -1);
    // The new bits are ORed into the current style so that bits already set survive. The exact
    // comparison that follows also shows that no other bit was set before.
    rows.SetExtendedStyle(rows.GetExtendedStyle() | ui::LVS_EX_FULLROWSELECT |
                          ui::LVS_EX_HEADERDRAGDROP);
    EXPECT_EQ(rows.GetExtendedStyle(), ui::LVS_EX_FULLROWSELECT | ui::LVS_EX_HEADERDRAGDROP);
    EXPECT_EQ(view->row_at(cell.center()), 0);
    // Selection stays visible while another control has the focus.
    const QPalette p = list->palette();
    EXPECT_EQ(p.color(QPalette::Inactive, QPalette::Highlight),
              p.color(QPalette::Active, QPalette::Highlight));
}

TEST_F(ControlsTest, IpAddressRoundTripsFourBytesLeftmostFirst) {
    ui::IpAddress& ip = dialog.address;
    EXPECT_EQ(ip.GetAddress(), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));  // blank
    // Covers the way from bytes to text; the table below covers the way from typed text to bytes.
    ip.SetAddress(192, 168, 1, 10);
    EXPECT_EQ(ip.GetAddress(), (std::array<std::uint8_t, 4>{192, 168, 1, 10}));
    EXPECT_EQ(ip.GetWindowText(), "192.168.1.10");

    struct Typed {
        const char* text;
        std::array<std::uint8_t, 4> bytes;
    };
    for (const Typed& c :
         {Typed{"10.0.200.7", {10, 0, 200, 7}}, Typed{"255.255.255.0", {255, 255, 255, 0}},
          Typed{"300.1.2.3", {255, 1, 2, 3}},   // clamped to 255
          Typed{"172.16", {172, 16, 0, 0}}}) {  // blank fields read 0
        SCOPED_TRACE(c.text);
        t::type_text(dialog, sample::IDC_ADDRESS, c.text);
        EXPECT_EQ(ip.GetAddress(), c.bytes);
    }
}

TEST_F(ControlsTest, MessageBoxGoesToTheHookWithTheApplicationName) {
    // The caption passed to the hook is the name of the living WinApp. The object is local, so the
    // name is gone again when the test ends, which the Application test at the bottom depends on.
    ui::WinApp app("talverinoksum");
    struct Seen {
        std::string text, caption;
        unsigned flags = 0;
        int calls = 0;
    } seen;
    // The hook is global and holds a reference to a local, so it must be removed before seen goes
    // out of scope. The checks in between are EXPECTs, which do not return early and so cannot
    // skip the removal.
    ui::set_message_box_hook(
        [&seen](std::string_view text, std::string_view caption, unsigned flags) {
            seen.text = text;
            seen.caption = caption;
            seen.flags = flags;
            ++seen.calls;
            return ui::kMessageBoxOk;
        });
    EXPECT_EQ(ui::MessageBox(&dialog, "操作失败！"), ui::kMessageBoxOk);
    // A null parent is accepted too. This second call overwrites what the first one recorded, so
    // the text and flags checked below are its own, and only the call count covers both.
    EXPECT_EQ(ui::MessageBox(nullptr, "Windows 套接字初始化失败。", ui::MB_OK | ui::MB_ICONWARNING),
              ui::kMessageBoxOk);
    ui::set_message_box_hook(nullptr);
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.text, "Windows 套接字初始化失败。");
    EXPECT_EQ(seen.caption, "talverinoksum");
    // MB_OK contributes no bits, so only the icon flag is left.
    EXPECT_EQ(seen.flags, ui::MB_ICONWARNING);
}

// A real question box: its buttons speak the window's language, No is the default, the
// cause shows under the text, and Esc answers No.
TEST_F(ControlsTest, AQuestionBoxNamesItsButtonsInTheWindowsLanguageAndDefaultsToNo) {
    ui::WinApp app("talverinoksum");
    struct Case {
        ui::Language language;
        const char* yes;
        const char* no;
        const char* ok;
    };
    // The Chinese round does not set the language and relies on Chinese being active when the test
    // starts.
    for (const Case& c : {Case{ui::Language::Chinese, "是(&Y)", "否(&N)", "确定"},
                          Case{ui::Language::English, "&Yes", "&No", "OK"}}) {
        if (c.language == ui::Language::English) {
            // Without a catalogue English is refused; the buttons then stay Chinese.
            if (!ui::set_language(c.language)) continue;
        }
        struct Seen {
            QString yes, no, default_text, informative;
        } seen;
        // MessageBox blocks in its own event loop, so the answer has to be scheduled before the
        // call. The timer then fires inside that loop, records the box's texts and presses the key
        // that closes it.
        auto answer_with = [&seen](Qt::Key key) {
            QTimer::singleShot(50, [&seen, key] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (!box) return;
                if (auto* b = box->button(QMessageBox::Yes)) seen.yes = b->text();
                if (auto* b = box->button(QMessageBox::No)) seen.no = b->text();
                // A box with only OK has no Yes button, so its label goes into the same field.
                // That is why the last check of the loop compares seen.yes with c.ok.
                if (auto* b = box->button(QMessageBox::Ok)) seen.yes = b->text();
                if (box->defaultButton()) seen.default_text = box->defaultButton()->text();
                seen.informative = box->informativeText();
                QTest::keyClick(box, key);
            });
        };
        answer_with(Qt::Key_Escape);
        EXPECT_EQ(ui::MessageBox(&dialog, "写入？", "<b>cause</b>",
                                 ui::MB_YESNO | ui::MB_ICONQUESTION | ui::MB_DEFBUTTON2),
                  ui::IDNO);
        EXPECT_EQ(seen.yes.toStdString(), c.yes);
        EXPECT_EQ(seen.no.toStdString(), c.no);
        EXPECT_EQ(seen.default_text.toStdString(), c.no);
        // The detail must arrive escaped. Otherwise Qt could take the tags for markup and show a
        // bold word instead of the characters that were passed.
        EXPECT_TRUE(seen.informative.contains("&lt;b&gt;cause")) << seen.informative.toStdString();
        // No is the default here as well, so IDYES can only come from the key reaching the Yes
        // button's mnemonic.
        answer_with(Qt::Key_Y);
        EXPECT_EQ(ui::MessageBox(&dialog, "写入？", {}, ui::MB_YESNO | ui::MB_DEFBUTTON2),
                  ui::IDYES);
        // Return presses the default button, which in a box with a single button is OK.
        answer_with(Qt::Key_Return);
        EXPECT_EQ(ui::MessageBox(&dialog, "操作失败！"), ui::kMessageBoxOk);
        EXPECT_EQ(seen.yes.toStdString(), c.ok);
    }
    // The language is global and outlives the test, so it is put back for the tests that follow.
    ui::set_language(ui::Language::Chinese);
}

TEST_F(ControlsTest, AHookedQuestionIsAnsweredNoUnlessTheHookSaysYes) {
    ui::WinApp app("talverinoksum");
    // This is deliberately not an answer to a yes/no question. The first check shows that such a
    // value turns into IDNO, so a hook that knows only OK boxes never confirms a question.
    int answer = ui::kMessageBoxOk;
    ui::set_message_box_hook(
        [&answer](std::string_view, std::string_view, unsigned) { return answer; });
    EXPECT_EQ(ui::MessageBox(&dialog, "?", ui::MB_YESNO), ui::IDNO);
    answer = ui::IDYES;
    EXPECT_EQ(ui::MessageBox(&dialog, "?", ui::MB_YESNO), ui::IDYES);
    // The hook still returns IDYES, but a box with only OK reports kMessageBoxOk: the result is
    // fitted to the buttons the box has.
    EXPECT_EQ(ui::MessageBox(&dialog, "!", ui::MB_OK), ui::kMessageBoxOk);
    ui::set_message_box_hook(nullptr);
    std::string detail;
    // This second kind of hook receives the whole content, including the detail text that the
    // plain hook's three parameters leave out. The plain hook is cleared first so that only one is
    // installed.
    ui::set_message_box_detail_hook([&detail](const ui::MessageBoxContent& content) {
        detail = content.detail;
        return ui::IDYES;
    });
    EXPECT_EQ(ui::MessageBox(&dialog, "操作失败！", "the driver is not installed", ui::MB_OK),
              ui::kMessageBoxOk);
    ui::set_message_box_detail_hook(nullptr);
    EXPECT_EQ(detail, "the driver is not installed");
}

// Paints the application icon over the background when asked to.
class IconDialog : public ui::Dialog {
  public:
    IconDialog() : ui::Dialog(sample::kTemplate) {}
    ui::Icon icon;
    // Switching this between two screenshots of one dialog makes the icon the only intended
    // difference between them.
    bool draw_icon = false;
    // Counts both paths through the handler, with and without the icon.
    int paints = 0;

  protected:
    std::span<const ui::MessageMapEntry> GetMessageMap() const override;
    friend std::intptr_t paint(ui::Dialog&, const ui::Message&);
};

std::intptr_t paint(ui::Dialog& d, const ui::Message& m) {
    // The cast is valid because only IconDialog's own message map names this handler.
    auto& self = static_cast<IconDialog&>(d);
    ++self.paints;
    if (!self.draw_icon) return self.Default(m);
    // The background is drawn first; in the opposite order it would cover the icon.
    self.EraseIconBackground();
    self.DrawIcon(0, 0, self.icon);
    return 0;
}

// The map stands outside the class because it needs paint, which in turn needs the complete class.
// It has static storage, so the span returned below stays valid.
constexpr ui::MessageMapEntry kIconMap[] = {{ui::WM_PAINT, 0, 0, paint}};
std::span<const ui::MessageMapEntry> IconDialog::GetMessageMap() const {
    return kIconMap;
}

TEST(Icons, RegisteredIconsLoadSetAndPaint) {
    t::ensure_app();
    ui::register_icon_resource(128, {test_app_icon, test_app_icon_size});
    EXPECT_TRUE(ui::Icon::load(128).valid());
    EXPECT_FALSE(ui::Icon::load(4242).valid());
    const unsigned char junk[] = {1, 2, 3};
    // Registering bytes that are no image raises no error; the failure shows only as an invalid
    // icon on loading, just as for the unregistered id 4242.
    ui::register_icon_resource(4243, junk);
    EXPECT_FALSE(ui::Icon::load(4243).valid());
    // The pixel loop at the end of the test takes its 32 by 32 square from this size.
    EXPECT_EQ(ui::system_icon_size().cx, 32);

    IconDialog dialog;
    dialog.icon = ui::Icon::load(128);
    ASSERT_TRUE(dialog.Create());
    dialog.SetIcon(dialog.icon, true);
    dialog.SetIcon(dialog.icon, false);
    EXPECT_EQ(dialog.GetIcon(true).resource_id(), 128);
    EXPECT_EQ(dialog.GetIcon(false).resource_id(), 128);
    EXPECT_FALSE(ui::detail::Access::window(dialog)->windowIcon().isNull());
    EXPECT_FALSE(dialog.IsIconic());
    ui::detail::Access::window(dialog)->showMinimized();
    EXPECT_TRUE(dialog.IsIconic());
    ui::detail::Access::window(dialog)->showNormal();
    EXPECT_FALSE(dialog.IsIconic());

    const std::string plain_path = testing::TempDir() + "talv_plain.png";
    const std::string icon_path = testing::TempDir() + "talv_icon.png";
    ASSERT_TRUE(t::save_screenshot(dialog, plain_path));
    dialog.draw_icon = true;
    ASSERT_TRUE(t::save_screenshot(dialog, icon_path));
    // Each screenshot must have painted at least once. The window may also paint on its own, for
    // example after being restored, so the count has no upper bound.
    EXPECT_GE(dialog.paints, 2);

    const QImage plain(QString::fromStdString(plain_path));
    const QImage with_icon(QString::fromStdString(icon_path));
    ASSERT_FALSE(plain.isNull());
    ASSERT_FALSE(with_icon.isNull());
    const ui::Size client = dialog.GetClientSize();
    // One image pixel per client pixel, so coordinates in the two images can be compared directly.
    EXPECT_EQ(plain.size(), QSize(client.cx, client.cy));
    // The icon's 32x32 square differs from the plain dialog; the rest is the background.
    int changed = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) changed += plain.pixel(x, y) != with_icon.pixel(x, y);
    // Up to 1024 pixels can differ. Asking for just over 100 leaves room for parts of the icon
    // that match the background.
    EXPECT_GT(changed, 100);
    std::filesystem::remove(plain_path);
    std::filesystem::remove(icon_path);
}

TEST(Screenshot, FailsOnAnUnwritablePath) {
    t::ensure_app();
    RecordingDialog dialog;
    ASSERT_TRUE(dialog.Create());
    // An unwritable target is reported through the return value.
    EXPECT_FALSE(t::save_screenshot(dialog, "/nonexistent-dir/x.png"));
}

// The application object runs InitInstance inside the toolkit and exits with 0.
class ProbeApp : public ui::WinApp {
  public:
    ProbeApp() : ui::WinApp("probe") {}
    bool ran = false;
    std::string name_seen;
    bool InitInstance() override {
        ran = true;
        // Read inside InitInstance to show that the name is already set when the application's own
        // start-up code runs.
        name_seen = ui::app_name();
        EXPECT_TRUE(ui::InitCommonControls(ui::ICC_WIN95_CLASSES));
        ui::EnableControlContainer();
        return false;
    }
};

TEST(Application, RunCallsInitInstanceAndReturnsZero) {
    t::ensure_app();
    // Holds only while no WinApp is alive, so the earlier tests must have destroyed theirs. The
    // inner block below ends this test's application for the same reason, before instance() is
    // checked for null.
    EXPECT_EQ(ui::app_name(), "");
    {
        ProbeApp app;
        EXPECT_EQ(ui::WinApp::instance(), &app);
        // A writable array, because argv has non-const elements; the list ends with a null pointer
        // as it does for main.
        char name[] = "probe";
        char* argv[] = {name, nullptr};
        EXPECT_EQ(app.run(1, argv), 0);
        EXPECT_TRUE(app.ran);
        EXPECT_EQ(app.name_seen, "probe");
    }
    EXPECT_EQ(ui::WinApp::instance(), nullptr);
}

}  // namespace
