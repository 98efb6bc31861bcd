// A small dialog with every kind of control, recording the messages it receives.
#pragma once

#include <span>
#include <vector>

#include "platform/ui/ui.h"

namespace sample {

namespace ui = platform::ui;

// These ids tie the pieces together: the same value places a control in kControls, binds it to a
// member in DoDataExchange and selects its entry in the message map. They must stay distinct.
enum : int {
    IDC_NAME = 100,
    IDC_SECRET = 101,
    IDC_FIXED = 102,
    IDC_ADDRESS = 103,
    IDC_CHOICE = 104,
    IDC_HIDDEN = 105,
    IDC_DISABLED = 106,
    IDC_INSIDE = 107,
    IDC_ROWS = 108,
    IDC_STATUS = 109,
};

// The controls in template order, with position and size before the flags. OK and Cancel come
// first and are the only entries with a tab stop, and a routing test expects Tab to go from one to
// the other. The group box spans x 150 to 250 and y 5 to 71, so the combo and the three buttons
// from IDC_HIDDEN to IDC_INSIDE start inside it.
inline constexpr ui::ControlTemplate kControls[] = {
    {ui::IDOK, ui::ControlKind::DefPushButton, "确定", 7, 150, 50, 14, ui::kTabStop},
    {ui::IDCANCEL, ui::ControlKind::PushButton, "取消", 62, 150, 50, 14, ui::kTabStop},
    {ui::IDC_STATIC, ui::ControlKind::Label, "名称：", 7, 9, 40, 8, 0},
    {IDC_NAME, ui::ControlKind::Edit, "", 50, 7, 80, 12, ui::kBorder | ui::kAutoHScroll},
    {IDC_SECRET, ui::ControlKind::Edit, "", 50, 22, 80, 12, ui::kBorder | ui::kPassword},
    {IDC_FIXED, ui::ControlKind::Edit, "3240", 50, 37, 80, 12, ui::kBorder | ui::kReadOnly},
    {IDC_ADDRESS, ui::ControlKind::IpAddress, "", 50, 52, 90, 15, 0},
    {IDC_CHOICE, ui::ControlKind::ComboBox, "", 160, 18, 80, 80, ui::kDropDownList | ui::kVScroll},
    {IDC_HIDDEN, ui::ControlKind::PushButton, "隐藏", 160, 36, 38, 14, ui::kHidden},
    {IDC_DISABLED, ui::ControlKind::PushButton, "禁用", 202, 36, 38, 14, ui::kDisabled},
    {IDC_INSIDE, ui::ControlKind::PushButton, "组内", 160, 52, 38, 14, 0},
    {ui::IDC_STATIC, ui::ControlKind::GroupBox, "其他配置", 150, 5, 100, 66, 0},
    {IDC_ROWS, ui::ControlKind::ListView, "", 7, 75, 250, 70,
     ui::kReport | ui::kSingleSel | ui::kShowSelAlways | ui::kBorder},
    {IDC_STATUS, ui::ControlKind::Label, "请选择设备", 120, 153, 100, 8, 0},
};

inline constexpr ui::DialogTemplate kTemplate{200, "样例", 265, 170, "MS Shell Dlg", 9, kControls};

// Records every routed message; handles IDOK and IDCANCEL itself, so the window stays.
class RecordingDialog : public ui::Dialog {
  public:
    RecordingDialog() : ui::Dialog(kTemplate) {}

    // Filled by record() in order of arrival. It is public because record() is a free function.
    std::vector<ui::Message> messages;
    ui::ListView rows;
    ui::ComboBox choice;
    ui::Edit name, secret, fixed;
    ui::IpAddress address;
    bool init_ran = false;

    void clear() { messages.clear(); }

  protected:
    std::span<const ui::MessageMapEntry> GetMessageMap() const override;
    // The list and the combo are filled in OnInitDialog through these members, so they have to be
    // bound by then.
    void DoDataExchange() override {
        Bind(IDC_ROWS, rows);
        Bind(IDC_CHOICE, choice);
        Bind(IDC_NAME, name);
        Bind(IDC_SECRET, secret);
        Bind(IDC_FIXED, fixed);
        Bind(IDC_ADDRESS, address);
    }
    bool OnInitDialog() override {
        ui::Dialog::OnInitDialog();
        init_ran = true;
        rows.InsertColumn(0, "名称", ui::Align::Left, 80);
        rows.InsertColumn(1, "IP", ui::Align::Left, 90);
        // Using the current count as the index appends, which puts the first text in row 0 and the
        // second in row 1. The tests rely on these two rows and on the two combo entries below.
        for (const char* text : {"甲", "乙"}) rows.InsertItem(rows.GetItemCount(), text);
        choice.AddString("UED");
        choice.AddString("VHCI");
        return true;
    }
};

// The one handler behind the whole map. The downcast is valid only for a RecordingDialog, so this
// function must not be put into another dialog's map.
inline std::intptr_t record(ui::Dialog& dialog, const ui::Message& message) {
    static_cast<RecordingDialog&>(dialog).messages.push_back(message);
    return 0;
}

// Only messages with an entry here are recorded. The timer entry has id 0, yet the tests receive
// ticks of timers 4, 7 and 9 through it, so that 0 does not restrict the id. A test that needs a
// further message has to add it here.
inline constexpr ui::MessageMapEntry kRecordingMap[] = {
    {ui::WM_COMMAND, ui::IDOK, ui::BN_CLICKED, record},
    {ui::WM_COMMAND, ui::IDCANCEL, ui::BN_CLICKED, record},
    {ui::WM_COMMAND, IDC_INSIDE, ui::BN_CLICKED, record},
    {ui::WM_COMMAND, IDC_CHOICE, ui::CBN_SELCHANGE, record},
    {ui::WM_NOTIFY, IDC_ROWS, ui::NM_CLICK, record},
    {ui::WM_NOTIFY, IDC_ROWS, ui::NM_DBLCLK, record},
    {ui::WM_NOTIFY, 0, ui::HDN_ITEMCLICK, record},
    {ui::WM_NOTIFY, 0, ui::HDN_ITEMDBLCLICK, record},
    {ui::WM_TIMER, 0, 0, record},
    {ui::WM_USER + 5, 0, 0, record},
};

// Defined after the map, which needs record(), which in turn needs the complete class.
inline std::span<const ui::MessageMapEntry> RecordingDialog::GetMessageMap() const {
    return kRecordingMap;
}

}  // namespace sample
