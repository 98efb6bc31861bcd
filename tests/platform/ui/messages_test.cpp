// Routing of user input, timers and posted messages to the message map.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/ui/testing.h"
#include "tests/platform/ui/sample_dialog.h"

namespace {

namespace ui = platform::ui;
namespace t = platform::ui::testing;
using sample::RecordingDialog;

// The part of a recorded message the routing table compares. The raw wparam and lparam are left to
// the posting tests further down.
struct Expected {
    unsigned message;
    int id;
    int code;
};

// One row of the routing table. act is a plain function pointer, so the lambdas given for it
// cannot capture anything and reach the dialog through their argument. messages lists what must be
// recorded, in order, and an empty list means that nothing may arrive. A selected_after of -1
// means that no row is selected.
struct RouteCase {
    const char* what;
    void (*act)(RecordingDialog&);
    std::vector<Expected> messages;
    int selected_after;  // first selected row of the list afterwards
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's description
// when a case fails. Without it the struct would be shown as raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.what;
}

class Routing : public ::testing::TestWithParam<RouteCase> {};

// Runs one row of the table against a fresh dialog. The count is asserted before the loop because
// a shorter recording would be indexed past its end. Order matters: message i is compared with
// expectation i.
TEST_P(Routing, UserInputArrivesAsTheMessageAWindowWouldGet) {
    t::ensure_app();
    RecordingDialog dialog;
    ASSERT_TRUE(dialog.Create());
    // Starting from row 1 lets the final selection tell three outcomes apart: 1 if the input left
    // the list alone, 0 if row 0 was clicked, and -1 if a click below the rows cleared it. The
    // expected lists hold no entry for this call, so selecting from code must not record anything.
    dialog.rows.SelectItem(1);
    const RouteCase& c = GetParam();
    c.act(dialog);
    t::pump(1);
    ASSERT_EQ(dialog.messages.size(), c.messages.size());
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(dialog.messages[i].message, c.messages[i].message);
        EXPECT_EQ(dialog.messages[i].id, c.messages[i].id);
        EXPECT_EQ(dialog.messages[i].code, c.messages[i].code);
    }
    EXPECT_EQ(dialog.rows.GetFirstSelectedItem(), c.selected_after);
    // Holds even for the OK and Cancel cases, because the dialog maps both commands to its
    // recorder and nothing there ends it.
    EXPECT_FALSE(dialog.ended());
}

using ui::WM_COMMAND;
using ui::WM_NOTIFY;
constexpr int kRows = sample::IDC_ROWS;

// Each RouteCase becomes a test of its own, named by the lambda in the last argument. A
// double-click is expected as a click followed by a double-click, both for rows and for headers,
// and header messages are expected with id 0 instead of the list's id.
INSTANTIATE_TEST_SUITE_P(
    Table, Routing,
    ::testing::Values(
        RouteCase{"click OK",
                  [](RecordingDialog& d) { t::click(d, ui::IDOK); },
                  {{WM_COMMAND, ui::IDOK, ui::BN_CLICKED}},
                  1},
        RouteCase{"Enter",
                  [](RecordingDialog& d) { t::press_key(d, t::Key::Enter); },
                  {{WM_COMMAND, ui::IDOK, ui::BN_CLICKED}},
                  1},
        RouteCase{"Enter in an edit",
                  [](RecordingDialog& d) {
                      // The typed character adds no expected message, as the message map has no
                      // entry for the edit. Only the OK command caused by Enter is recorded.
                      t::type_text(d, sample::IDC_NAME, "x");
                      t::press_key(d, t::Key::Enter);
                  },
                  {{WM_COMMAND, ui::IDOK, ui::BN_CLICKED}},
                  1},
        RouteCase{"Enter and Esc in the list",
                  [](RecordingDialog& d) {
                      // The click moves the selection from row 1 to row 0 and gives the first
                      // expected message. Enter and Escape then have to reach the dialog as OK and
                      // Cancel, without changing the selection again.
                      t::click_row(d, kRows, 0);
                      t::press_key(d, t::Key::Enter);
                      t::press_key(d, t::Key::Escape);
                  },
                  {{WM_NOTIFY, kRows, ui::NM_CLICK},
                   {WM_COMMAND, ui::IDOK, ui::BN_CLICKED},
                   {WM_COMMAND, ui::IDCANCEL, ui::BN_CLICKED}},
                  0},
        RouteCase{"Esc",
                  [](RecordingDialog& d) { t::press_key(d, t::Key::Escape); },
                  {{WM_COMMAND, ui::IDCANCEL, ui::BN_CLICKED}},
                  1},
        RouteCase{"close box",
                  [](RecordingDialog& d) { t::close_window(d); },
                  {{WM_COMMAND, ui::IDCANCEL, ui::BN_CLICKED}},
                  1},
        RouteCase{
            "hidden button", [](RecordingDialog& d) { t::click(d, sample::IDC_HIDDEN); }, {}, 1},
        RouteCase{"disabled button",
                  [](RecordingDialog& d) { t::click(d, sample::IDC_DISABLED); },
                  {},
                  1},
        RouteCase{"row click",
                  [](RecordingDialog& d) { t::click_row(d, kRows, 0); },
                  {{WM_NOTIFY, kRows, ui::NM_CLICK}},
                  0},
        RouteCase{"click below the rows",
                  [](RecordingDialog& d) { t::click_row(d, kRows, -1); },
                  {{WM_NOTIFY, kRows, ui::NM_CLICK}},
                  -1},
        RouteCase{"row double-click",
                  [](RecordingDialog& d) { t::double_click_row(d, kRows, 0); },
                  {{WM_NOTIFY, kRows, ui::NM_CLICK}, {WM_NOTIFY, kRows, ui::NM_DBLCLK}},
                  0},
        RouteCase{"double-click below the rows",
                  [](RecordingDialog& d) { t::double_click_row(d, kRows, -1); },
                  {{WM_NOTIFY, kRows, ui::NM_CLICK}, {WM_NOTIFY, kRows, ui::NM_DBLCLK}},
                  -1},
        RouteCase{"header click",
                  [](RecordingDialog& d) { t::click_header(d, kRows, 1); },
                  {{WM_NOTIFY, 0, ui::HDN_ITEMCLICK}},
                  1},
        RouteCase{"header double-click",
                  [](RecordingDialog& d) { t::double_click_header(d, kRows, 0); },
                  {{WM_NOTIFY, 0, ui::HDN_ITEMCLICK}, {WM_NOTIFY, 0, ui::HDN_ITEMDBLCLICK}},
                  1},
        RouteCase{"Enter on a focused button",
                  [](RecordingDialog& d) {
                      // Moving the focus first is what makes this differ from the plain Enter
                      // case: the focused button has to win over the default one, so Cancel is
                      // expected where OK would come otherwise.
                      t::press_key(d, t::Key::Tab);  // from OK to Cancel
                      t::press_key(d, t::Key::Enter);
                  },
                  {{WM_COMMAND, ui::IDCANCEL, ui::BN_CLICKED}},
                  1},
        RouteCase{"combo picked by the user",
                  [](RecordingDialog& d) { t::choose_combo_item(d, sample::IDC_CHOICE, 1); },
                  {{WM_COMMAND, sample::IDC_CHOICE, ui::CBN_SELCHANGE}},
                  1},
        RouteCase{
            "combo set by the program", [](RecordingDialog& d) { d.choice.SetCurSel(1); }, {}, 1}),
    [](const ::testing::TestParamInfo<RouteCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so other
        // characters become underscores: "Enter in an edit" turns into Enter_in_an_edit.
        // Descriptions must stay non-empty and distinct after this replacement, since the names
        // must be unique within the suite.
        std::string name;
        // The cast in the loop body is needed because isalnum is undefined for negative values,
        // which a plain char can hold.
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// Works through the combo's two entries, added when the dialog is initialised, with index 0 for
// "UED" and 1 for "VHCI". It covers selection from code, indexes out of range, a choice by the
// user and clearing.
TEST(Combo, SelectionIsSilentAndBounded) {
    t::ensure_app();
    RecordingDialog dialog;
    ASSERT_TRUE(dialog.Create());
    EXPECT_EQ(dialog.choice.GetCount(), 2);
    EXPECT_EQ(dialog.choice.GetCurSel(), -1);  // no selection until one is made
    EXPECT_EQ(dialog.choice.SetCurSel(1), 1);
    EXPECT_EQ(dialog.choice.GetLBText(1), "VHCI");
    EXPECT_EQ(dialog.choice.GetWindowText(), "VHCI");
    // An index past the end is not merely refused: it drops the selection made above, so the
    // current index goes from 1 back to -1.
    EXPECT_EQ(dialog.choice.SetCurSel(5), -1);
    EXPECT_EQ(dialog.choice.GetCurSel(), -1);
    EXPECT_EQ(dialog.choice.GetLBText(7), "");
    t::choose_combo_item(dialog, sample::IDC_CHOICE, 0);
    EXPECT_EQ(dialog.choice.GetCurSel(), 0);
    // One message after two SetCurSel calls and one user choice shows that only the user's choice
    // is reported.
    EXPECT_EQ(dialog.messages.size(), 1u);
    dialog.choice.ResetContent();
    EXPECT_EQ(dialog.choice.GetCount(), 0);
}

// Two timers run side by side so that one can be killed while the other goes on and serves as the
// clock for the check.
TEST(Timers, TickUntilKilledOrEnded) {
    t::ensure_app();
    RecordingDialog dialog;
    ASSERT_TRUE(dialog.Create());
    ASSERT_TRUE(dialog.SetTimer(7, 10));
    ASSERT_TRUE(dialog.SetTimer(9, 10));
    // Counts the recorded ticks of one timer. The id has to be compared because both timers arrive
    // as WM_TIMER in the same list.
    auto ticks = [&dialog](int id) {
        return std::count_if(
            dialog.messages.begin(), dialog.messages.end(),
            [id](const ui::Message& m) { return m.message == ui::WM_TIMER && m.id == id; });
    };
    ASSERT_TRUE(t::pump_until([&] { return ticks(7) >= 3 && ticks(9) >= 3; }, 5000));
    dialog.KillTimer(7);
    // Pumps once before the count is taken, so that a tick already on its way is not mistaken for
    // one sent after the kill.
    t::pump(1);
    const auto killed = ticks(7);
    // Timer 9 proves that time has passed. If timer 7 stopped at 4 ticks, this waits until timer 9
    // has at least 7, and the count of timer 7 must still be 4.
    ASSERT_TRUE(t::pump_until([&] { return ticks(9) >= killed + 3; }, 5000));
    EXPECT_EQ(ticks(7), killed);

    dialog.EndDialog(0);
    t::pump(1);
    const std::size_t at_end = dialog.messages.size();
    // Timer 9 was never killed, so this longer pump would let it add messages if ending the dialog
    // did not stop it.
    t::pump(60);
    EXPECT_EQ(dialog.messages.size(), at_end);
    EXPECT_FALSE(dialog.SetTimer(3, 10));
}

// Posts 200 messages from a second thread and checks that they come out in posting order. The loop
// index goes into wparam and its negative into lparam, so message 5 must carry 5 and -5, and
// swapped, lost or reordered values show up.
TEST(Posting, MessagesFromAnotherThreadArriveInOrderWithTheirParameters) {
    t::ensure_app();
    RecordingDialog dialog;
    ASSERT_TRUE(dialog.Create());
    constexpr int kCount = 200;
    std::thread poster([&dialog] {
        for (int i = 0; i < kCount; ++i) dialog.PostMessage(ui::WM_USER + 5, i, -i);
    });
    // Joining before pumping means that the posts are all made before this thread begins to wait
    // for them.
    poster.join();
    ASSERT_TRUE(t::pump_until([&] { return dialog.messages.size() == kCount; }, 5000));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(dialog.messages[static_cast<std::size_t>(i)].message, ui::WM_USER + 5);
        EXPECT_EQ(dialog.messages[static_cast<std::size_t>(i)].wparam, i);
        EXPECT_EQ(dialog.messages[static_cast<std::size_t>(i)].lparam, -i);
    }
}

// Floods the dialog with replaceable posts while it is not being pumped, then checks that they
// have collapsed into one. Message 0 must hold the last pair, 100000 and -100000, not the first.
TEST(Posting, ReplacingPostsKeepOneMessageWaitingWithTheLatestParameters) {
    t::ensure_app();
    RecordingDialog dialog;
    ASSERT_TRUE(dialog.Create());
    constexpr int kFlood = 100000;
    std::thread poster([&dialog] {
        for (int i = 1; i <= kFlood; ++i) dialog.PostMessageReplacing(ui::WM_USER + 5, i, -i);
        // Uses the same message number as the flood, so the test also shows that a plain post
        // neither replaces the waiting one nor is merged into it.
        dialog.PostMessage(ui::WM_USER + 5, 7, 7);
    });
    poster.join();
    // The window has not run: one replaceable message and the plain one wait.
    EXPECT_EQ(dialog.pending_posts(), 2);
    ASSERT_TRUE(t::pump_until([&] { return dialog.messages.size() == 2; }, 5000));
    // The wait above ends as soon as two messages are there. Pumping on and counting again catches
    // a third that comes late, and the assertion guards the indexing below.
    t::pump(20);
    ASSERT_EQ(dialog.messages.size(), 2u);
    EXPECT_EQ(dialog.messages[0].wparam, kFlood);
    EXPECT_EQ(dialog.messages[0].lparam, -kFlood);
    EXPECT_EQ(dialog.messages[1].wparam, 7);
    EXPECT_EQ(dialog.pending_posts(), 0);

    // Once delivered, the next post queues a message of its own.
    dialog.PostMessageReplacing(ui::WM_USER + 5, 1, 2);
    EXPECT_EQ(dialog.pending_posts(), 1);
    ASSERT_TRUE(t::pump_until([&] { return dialog.messages.size() == 3; }, 5000));
    EXPECT_EQ(dialog.messages[2].lparam, 2);
    EXPECT_EQ(dialog.pending_posts(), 0);
}

// Checks that the pending count falls both when posts are delivered and when they are dropped.
TEST(Posting, PendingPostsCountsPlainPostsUntilTheyAreDeliveredOrDropped) {
    t::ensure_app();
    auto dialog = std::make_unique<RecordingDialog>();
    ASSERT_TRUE(dialog->Create());
    for (int i = 0; i < 300; ++i) dialog->PostMessage(ui::WM_USER + 5, i, 0);
    EXPECT_EQ(dialog->pending_posts(), 300);
    ASSERT_TRUE(t::pump_until([&] { return dialog->pending_posts() == 0; }, 5000));
    EXPECT_EQ(dialog->messages.size(), 300u);

    dialog->PostMessage(ui::WM_USER + 5, 1, 0);
    dialog->PostMessageReplacing(ui::WM_USER + 6, 1, 0);
    // Ends the dialog with two posts still waiting. They must leave the pending count, yet the
    // recording stays at the 300 messages delivered earlier.
    dialog->EndDialog(0);
    t::pump(20);
    EXPECT_EQ(dialog->pending_posts(), 0);
    EXPECT_EQ(dialog->messages.size(), 300u);
}

TEST(Posting, PostedCommandsAndTimersCarryTheirIdInWparam) {
    t::ensure_app();
    RecordingDialog dialog;
    ASSERT_TRUE(dialog.Create());
    // A command packs its id into the low 16 bits of wparam and its notification code into the
    // high ones. With id 104 and a code of 1, for example, that is 65536 + 104 = 65640. The
    // unpacked pair must match the map's combo entry to be recorded.
    dialog.PostMessage(ui::WM_COMMAND, sample::IDC_CHOICE | (ui::CBN_SELCHANGE << 16), 0);
    dialog.PostMessage(ui::WM_TIMER, 4, 0);
    ASSERT_TRUE(t::pump_until([&] { return dialog.messages.size() == 2; }, 5000));
    EXPECT_EQ(dialog.messages[0].message, ui::WM_COMMAND);
    EXPECT_EQ(dialog.messages[0].id, sample::IDC_CHOICE);
    EXPECT_EQ(dialog.messages[0].code, ui::CBN_SELCHANGE);
    EXPECT_EQ(dialog.messages[1].message, ui::WM_TIMER);
    EXPECT_EQ(dialog.messages[1].id, 4);
}

// Covers posts made before and after EndDialog, and then posts whose dialog is destroyed while
// they wait.
TEST(Posting, MessagesToAnEndedOrDestroyedDialogAreDropped) {
    t::ensure_app();
    auto dialog = std::make_unique<RecordingDialog>();
    ASSERT_TRUE(dialog->Create());
    // Queued before the end, delivered after it: dropped.
    dialog->PostMessage(ui::WM_USER + 5, 1, 0);
    dialog->EndDialog(0);
    // This post is made after the end and from another thread, and it must be dropped like the one
    // queued before.
    std::thread late([&dialog] { dialog->PostMessage(ui::WM_USER + 5, 2, 0); });
    late.join();
    t::pump(20);
    EXPECT_TRUE(dialog->messages.empty());

    // Queued, then the dialog goes away before the queue is processed.
    auto other = std::make_unique<RecordingDialog>();
    ASSERT_TRUE(other->Create());
    // Atomic because this thread sets it while the other one spins on it.
    std::atomic<bool> go{false};
    std::thread busy([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) other->PostMessage(ui::WM_USER + 5, i, 0);
    });
    go = true;
    // The join has to come before the reset: the thread posts through other, so the dialog must
    // outlive its loop. After it, the 50 posts have been made and this thread has not pumped
    // since.
    busy.join();
    other.reset();
    t::pump(20);  // nothing left to deliver to; must not touch freed memory
    dialog.reset();
}

}  // namespace
