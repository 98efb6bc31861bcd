// The dialog framework: an application object, modal dialogs built from templates in
// dialog units, message maps, control binding, timers, posted messages, message boxes
// and icons. No toolkit type appears here; windows built with it are real widgets.
//
// Threads: everything here runs on the window thread except Dialog::PostMessage,
// which any thread may call while the dialog exists.
// Text: every string crossing this interface is UTF-8.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

// ---- messages, notifications and command ids -------------------------------------
inline constexpr unsigned WM_PAINT = 0x000F;
inline constexpr unsigned WM_QUERYDRAGICON = 0x0037;
inline constexpr unsigned WM_NOTIFY = 0x004E;
inline constexpr unsigned WM_COMMAND = 0x0111;
inline constexpr unsigned WM_TIMER = 0x0113;
inline constexpr unsigned WM_USER = 0x0400;

inline constexpr int BN_CLICKED = 0;
inline constexpr int CBN_SELCHANGE = 1;
inline constexpr int NM_CLICK = -2;
inline constexpr int NM_DBLCLK = -3;
inline constexpr int NM_RCLICK = -5;
inline constexpr int HDN_ITEMCLICK = -302;  // header notifications, ANSI forms
inline constexpr int HDN_ITEMDBLCLICK = -303;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDC_STATIC = -1;

// ---- templates --------------------------------------------------------------------
enum class ControlKind {
    DefPushButton,
    PushButton,
    Label,
    GroupBox,
    Edit,
    IpAddress,
    ListView,
    ComboBox
};

// Control styles (a template's style column).
inline constexpr std::uint32_t kHidden = 1u << 0;  // not visible at creation
inline constexpr std::uint32_t kDisabled = 1u << 1;
inline constexpr std::uint32_t kReadOnly = 1u << 2;       // edit
inline constexpr std::uint32_t kPassword = 1u << 3;       // edit, masked
inline constexpr std::uint32_t kAutoHScroll = 1u << 4;    // edit
inline constexpr std::uint32_t kReport = 1u << 5;         // list view in report mode
inline constexpr std::uint32_t kSingleSel = 1u << 6;      // list view
inline constexpr std::uint32_t kShowSelAlways = 1u << 7;  // list view
inline constexpr std::uint32_t kBorder = 1u << 8;
inline constexpr std::uint32_t kDropDownList = 1u << 9;  // combo box
inline constexpr std::uint32_t kVScroll = 1u << 10;      // combo box
inline constexpr std::uint32_t kTabStop = 1u << 11;

struct ControlTemplate {
    int id;  // IDC_STATIC for labels and group boxes without an id
    ControlKind kind;
    const char* text;  // UTF-8; "" for none
    int x, y, cx, cy;  // dialog units
    std::uint32_t style;
};

struct DialogTemplate {
    int id;
    const char* caption;
    int cx, cy;  // dialog units
    const char* font_face;
    int font_points;
    std::span<const ControlTemplate> controls;  // template order = tab order
};

struct Size {
    int cx = 0;
    int cy = 0;
};
struct Rect {
    int x = 0, y = 0, cx = 0, cy = 0;
};

// ---- icons ------------------------------------------------------------------------
// Icon resources are PNG images registered by id before use.
void register_icon_resource(int id, std::span<const unsigned char> png);

class Icon {
  public:
    Icon() = default;
    static Icon load(int resource_id);  // invalid when no such resource
    bool valid() const { return id_ != 0; }
    int resource_id() const { return id_; }

  private:
    int id_ = 0;
};

// Width and height of a standard icon, in pixels.
Size system_icon_size();

// ---- controls ---------------------------------------------------------------------
class Dialog;
namespace detail {
struct ControlImpl;
struct Access;
}  // namespace detail

// A handle to a control of a dialog: unbound (all operations do nothing, queries
// answer empty values) until Dialog::Bind or Dialog::GetDlgItem attaches it.
class Control {
  public:
    Control() = default;
    int id() const;
    bool bound() const { return impl_ != nullptr; }

    bool IsWindowVisible() const;
    bool IsWindowEnabled() const;
    void ShowWindow(bool show);
    void EnableWindow(bool enable);
    std::string GetWindowText() const;
    void SetWindowText(std::string_view text);
    std::uint32_t style() const;  // the template's style, updated by Show/Enable
    Rect pixel_rect() const;      // position in the dialog's client area
    bool has_focus() const;

  protected:
    friend class Dialog;
    friend struct detail::Access;
    detail::ControlImpl* impl_ = nullptr;
};

class Edit : public Control {
  public:
    void SetReadOnly(bool read_only);
    bool IsReadOnly() const;
    bool IsPassword() const;
};

class IpAddress : public Control {
  public:
    void SetAddress(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3);
    std::array<std::uint8_t, 4> GetAddress() const;  // blank fields read as 0
};

class ComboBox : public Control {
  public:
    int AddString(std::string_view text);  // index of the new item
    int GetCount() const;
    int GetCurSel() const;     // -1 when none
    int SetCurSel(int index);  // index, or -1 (and no selection) if out of range
    std::string GetLBText(int index) const;
    void ResetContent();
};

enum class Align { Left, Right, Center };

// List-view extended styles.
inline constexpr std::uint32_t LVS_EX_GRIDLINES = 0x00000001;
inline constexpr std::uint32_t LVS_EX_HEADERDRAGDROP = 0x00000010;
inline constexpr std::uint32_t LVS_EX_FULLROWSELECT = 0x00000020;
inline constexpr std::uint32_t LVS_EX_DOUBLEBUFFER = 0x00010000;

class ListView : public Control {
  public:
    int InsertColumn(int column, std::string_view heading, Align align, int width_px);
    int GetColumnCount() const;
    std::string GetColumnHeading(int column) const;
    int GetColumnWidth(int column) const;

    int GetItemCount() const;
    int InsertItem(int index, std::string_view text);  // index of the new row, or -1
    bool DeleteItem(int index);
    void DeleteAllItems();
    std::string GetItemText(int item, int sub_item) const;
    bool SetItemText(int item, int sub_item, std::string_view text);
    bool SetItemData(int item, std::intptr_t data);
    std::intptr_t GetItemData(int item) const;  // 0 for rows without data

    int GetFirstSelectedItem() const;  // -1 when none
    void SelectItem(int index);        // -1 clears the selection

    // A marked row stands out (its text bold); the mark stays with the row until set
    // again or the row is deleted.
    bool SetItemMarked(int item, bool marked);
    bool IsItemMarked(int item) const;

    std::uint32_t GetExtendedStyle() const;
    void SetExtendedStyle(std::uint32_t ex_style);

    // Diagnostics: how many times a cell's text was written (SetItemText and
    // InsertItem each count one) since the list was created.
    long cell_writes() const;
};

// ---- messages and dialogs ---------------------------------------------------------
struct Message {
    unsigned message = 0;
    int id = 0;    // WM_COMMAND / WM_NOTIFY: the control id; WM_TIMER: the timer id
    int code = 0;  // WM_COMMAND / WM_NOTIFY: the notification code
    // Posted messages: as posted (a posted WM_COMMAND carries id | code << 16, a posted
    // WM_TIMER the timer id, and id and code are taken from them). WM_TIMER: the timer
    // id. Header notifications (id 0): lparam is the column.
    std::intptr_t wparam = 0;
    std::intptr_t lparam = 0;
};

// A handler gets the dialog (cast it to the class whose map holds the entry) and the
// message; its result is the message's result.
using Handler = std::intptr_t (*)(Dialog& dialog, const Message& message);

// One entry of a message map. For WM_COMMAND and WM_NOTIFY an entry matches on the
// control id and on the notification code's low 16 bits; for other messages on the
// message alone.
struct MessageMapEntry {
    unsigned message;
    int id;
    int code;
    Handler handler;
};

// A dialog window built from a template. User input reaches the message map as a
// classic dialog delivers it: a button click is WM_COMMAND(id, BN_CLICKED); Enter is the
// focused push button's command, else the default button's (IDOK when there is none);
// Esc and the close box are WM_COMMAND(IDCANCEL, BN_CLICKED), and the window never
// closes by itself. A drop-down list picked by the user sends CBN_SELCHANGE (SetCurSel
// sends nothing); a list view sends NM_CLICK and NM_DBLCLK (also below its rows, where
// a click first clears the selection), NM_RCLICK for the right button (a row it lands on
// is selected first) and its header HDN_ITEMCLICK / HDN_ITEMDBLCLICK with id 0.
class Dialog {
  public:
    explicit Dialog(const DialogTemplate& tmpl);
    virtual ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Runs the dialog modally: creates it, runs OnInitDialog, shows it, and processes
    // events until EndDialog. Returns EndDialog's result, or -1 if no application
    // object exists.
    std::intptr_t DoModal();
    // Creates and shows the dialog without a modal loop (tests drive it with
    // testing::pump). Runs OnInitDialog. Returns false if it could not be created.
    bool Create();
    // Ends the dialog: hides the window and makes DoModal return `result`.
    void EndDialog(std::intptr_t result);
    bool ended() const;
    std::intptr_t result() const;

    // Thread-safe: queues a message for the window thread. Messages posted to a
    // dialog that has ended or is destroyed are dropped.
    void PostMessage(unsigned message, std::intptr_t wparam, std::intptr_t lparam);
    // Thread-safe: like PostMessage, except that while a message with this number,
    // posted this way, waits undelivered, the new parameters replace its own and
    // nothing more is queued. Once its handling starts, the next post queues again.
    // However fast a thread posts, at most one such message per number waits.
    void PostMessageReplacing(unsigned message, std::intptr_t wparam, std::intptr_t lparam);
    // Posted messages queued and not yet delivered or dropped (diagnostics).
    long pending_posts() const;
    // Dispatches a message at once through the message map (window thread only).
    std::intptr_t SendMessage(const Message& message);

    // Window timers: WM_TIMER with Message::id = id every `period_ms`.
    bool SetTimer(int id, unsigned period_ms);
    void KillTimer(int id);

    // Binds a member handle to the control with this id (the data binding of
    // DoDataExchange). Returns false when the dialog has no such control.
    bool Bind(int id, Control& member);
    Control GetDlgItem(int id);

    void SetIcon(const Icon& icon, bool big);
    Icon GetIcon(bool big) const;
    bool IsIconic() const;
    Size GetClientSize() const;
    // Pixels of a rectangle given in dialog units (from the dialog font's metrics).
    Rect MapDialogRect(Rect dialog_units) const;
    const DialogTemplate& dialog_template() const { return tmpl_; }
    std::string GetWindowText() const;

  protected:
    // The message map; entries not matched get the default processing: IDOK and
    // IDCANCEL commands call OnOK and OnCancel; WM_PAINT paints the dialog; everything
    // else is ignored.
    virtual std::span<const MessageMapEntry> GetMessageMap() const { return {}; }
    // Base: binds the controls through DoDataExchange; returns true (focus goes to the
    // first tab stop).
    virtual bool OnInitDialog();
    virtual void DoDataExchange() {}
    virtual void OnOK();      // base: EndDialog(IDOK)
    virtual void OnCancel();  // base: EndDialog(IDCANCEL)

    // The default processing of a message that the map does not handle.
    std::intptr_t Default(const Message& message);

    // Painting, valid inside a WM_PAINT handler only.
    void EraseIconBackground();
    void DrawIcon(int x, int y, const Icon& icon);

  private:
    struct Impl;
    friend struct Impl;
    friend struct detail::Access;
    const DialogTemplate& tmpl_;
    std::unique_ptr<Impl> impl_;
};

// ---- message boxes ----------------------------------------------------------------
inline constexpr unsigned MB_OK = 0x00000000;
inline constexpr unsigned MB_YESNO = 0x00000004;
inline constexpr unsigned MB_ICONERROR = 0x00000010;
inline constexpr unsigned MB_ICONQUESTION = 0x00000020;
inline constexpr unsigned MB_ICONWARNING = 0x00000030;
inline constexpr unsigned MB_ICONINFORMATION = 0x00000040;
inline constexpr unsigned MB_DEFBUTTON2 = 0x00000100;  // the second button is the default
inline constexpr int kMessageBoxOk = 1;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Shows a modal message box with the application's name as its caption and its buttons
// in the window's language; `owner` may be null. With MB_YESNO it asks and returns IDYES
// or IDNO (IDNO when closed without an answer); otherwise it has an OK button and
// returns kMessageBoxOk.
int MessageBox(Dialog* owner, std::string_view text, unsigned flags = MB_OK);
// The same with `cause` shown under the text (the cause behind the message), left out
// when empty.
int MessageBox(Dialog* owner, std::string_view text, std::string_view cause, unsigned flags);

// Test seam: while set, message boxes go to the hook instead of the screen; its result is
// the box's answer (anything but IDYES answers a question with No).
using MessageBoxHook =
    std::function<int(std::string_view text, std::string_view caption, unsigned flags)>;
void set_message_box_hook(MessageBoxHook hook);
// The same seam for tests that read the detail as well; while set it takes precedence.
struct MessageBoxContent {
    std::string_view text;
    std::string_view detail;
    std::string_view caption;
    unsigned flags = MB_OK;
};
using MessageBoxDetailHook = std::function<int(const MessageBoxContent& content)>;
void set_message_box_detail_hook(MessageBoxDetailHook hook);

// ---- pop-up menus -----------------------------------------------------------------
// One command of a pop-up menu; id 0 is a separator.
struct MenuItem {
    int id = 0;
    std::string text;
    bool enabled = true;
};
// Shows `items` at the mouse pointer and waits for the user's choice: the chosen item's
// id, or 0 when the menu was closed without one. Window thread only.
int TrackPopupMenu(Dialog* owner, const std::vector<MenuItem>& items);
// Test seam: while set, menus go to the hook instead of the screen; its result is the
// choice (an id that is not an enabled item's counts as none).
using PopupMenuHook = std::function<int(const std::vector<MenuItem>& items)>;
void set_popup_menu_hook(PopupMenuHook hook);

// ---- translation ------------------------------------------------------------------
// The window's texts are written in Chinese, which is also what the window shows unless
// another language is chosen. Template captions are translated when the controls are
// created; texts that code writes into controls or message boxes go through tr().
// Window thread only.
enum class Language { Chinese, English };

// TALV_LANG=zh|en when set; otherwise Chinese when the locale of messages (LC_ALL, else
// LC_MESSAGES, else LANG) is zh_*, and English for every other locale, unset, C and
// POSIX included.
Language language_from_environment();

// Registers the application's compiled catalogue for `language`. The bytes stay the
// caller's and must live as long as the program.
void register_translation(Language language, std::span<const unsigned char> catalogue);

// Makes texts translated from now on speak `language`. Returns false, leaving Chinese,
// when that language has no registered catalogue that loads. Needs the application
// object; WinApp::run chooses from the environment.
bool set_language(Language language);
Language current_language();

// A window text in the current language; a text without a translation comes back as it is.
std::string tr(std::string_view text);
// tr() of a text holding one "%s", with the first "%s" of the translation replaced by
// `arg` as it is (the translation is never used as a format).
std::string tr_arg(std::string_view text, std::string_view arg);

// ---- application ------------------------------------------------------------------
// The application object: exactly one exists; it is created as a global before main
// and run by main through run(). The toolkit is started inside run().
class WinApp {
  public:
    explicit WinApp(std::string_view app_name);
    virtual ~WinApp();
    WinApp(const WinApp&) = delete;
    WinApp& operator=(const WinApp&) = delete;

    // Starts the toolkit, chooses the language (language_from_environment), calls
    // InitInstance, and returns the process exit status.
    int run(int argc, char** argv);

    // Base: nothing to prepare; returns true.
    virtual bool InitInstance();
    // The framework's help command handler (command id 0xE146); shows nothing.
    virtual void OnHelp() {}

    const std::string& name() const;
    static WinApp* instance();

    Dialog* main_window = nullptr;

  private:
    std::string name_;
};

inline constexpr int ID_HELP = 0xE146;

// The common-control classes a dialog may use; always available here.
inline constexpr unsigned ICC_WIN95_CLASSES = 0x000000FF;
bool InitCommonControls(unsigned classes);
// Support for embedded control containers; nothing to enable here.
void EnableControlContainer();

// The application's name ("" before the application object exists).
std::string app_name();

}  // namespace platform::ui
