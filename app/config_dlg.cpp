/*
 * Lays out the main window from a static table and routes its messages through a map of small
 * lambdas to the handlers. A one-second timer drives the polling: it rereads the attached ports,
 * follows a pending attach and the installer, relists the selected box's ports, then runs the
 * rules. The row selected in the device list decides whose ports and settings are shown.
 * available_busids_ and available_ids_ run parallel to the rows of the available-ports list, so
 * they must change together with it. An attach through the older driver is started in OnAttach and
 * concluded in FollowPendingAttach.
 */
#include "app/config_dlg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/attach_status.h"
#include "app/error_detail.h"
#include "app_icon_png.h"
#include "attach/vhci.h"
#include "platform/sysinfo.h"
#include "platform/text.h"

namespace ui = platform::ui;
using ui::ControlKind;

namespace {

constexpr std::uint32_t kButton = ui::kTabStop;
constexpr std::uint32_t kEdit = ui::kTabStop | ui::kBorder | ui::kAutoHScroll;
constexpr std::uint32_t kList = ui::kTabStop | ui::kBorder | ui::kReport | ui::kShowSelAlways;
constexpr std::uint32_t kCombo = ui::kTabStop | ui::kDropDownList | ui::kVScroll;
constexpr std::uint32_t kIp = ui::kTabStop;
// Labels and group boxes: no code addresses them, so they share the id of no control.
constexpr int kLabelId = ui::IDC_STATIC;

constexpr ui::ControlTemplate kControls[] = {
    {ui::IDOK, ControlKind::DefPushButton, "刷新", 7, 300, 50, 14, kButton},
    {ui::IDCANCEL, ControlKind::PushButton, "退出", 70, 300, 50, 14, kButton},
    {IDC_DEVICE_LIST, ControlKind::ListView, "", 7, 19, 259, 58, kList | ui::kSingleSel},
    {kLabelId, ControlKind::Label, "别名：", 289, 22, 39, 8, 0},
    {kLabelId, ControlKind::Label, "设备IP：", 289, 57, 37, 12, 0},
    {IDC_ALIAS, ControlKind::Edit, "", 344, 20, 104, 12, kEdit},
    {IDC_DEVICE_IP, ControlKind::IpAddress, "", 344, 56, 104, 15, kIp},
    {kLabelId, ControlKind::Label, "子网掩码：", 289, 77, 43, 12, 0},
    {IDC_SUBNET_MASK, ControlKind::IpAddress, "", 344, 76, 104, 15, kIp},
    {kLabelId, ControlKind::Label, "网关：", 289, 99, 34, 12, 0},
    {IDC_GATEWAY, ControlKind::IpAddress, "", 344, 98, 104, 15, kIp},
    {kLabelId, ControlKind::Label, "服务端口：", 289, 118, 43, 12, 0},
    {IDC_SERVICE_PORT, ControlKind::Edit, "", 344, 118, 66, 12, kEdit | ui::kReadOnly},
    {IDC_WRITE_CONFIG, ControlKind::PushButton, "写入配置", 289, 135, 37, 14, kButton},
    {kLabelId, ControlKind::GroupBox, "基本配置", 276, 7, 182, 152, 0},
    {kLabelId, ControlKind::GroupBox, "其他配置", 276, 170, 182, 54, 0},
    {IDC_WRITE_FILE, ControlKind::PushButton, "写入文件", 411, 135, 37, 14, kButton | ui::kHidden},
    {IDC_RESULT, ControlKind::Edit, "", 344, 301, 104, 13, kEdit | ui::kReadOnly},
    {IDC_PASSWORD, ControlKind::Edit, "", 197, 302, 79, 12, kEdit | ui::kPassword},
    {kLabelId, ControlKind::Label, "密码：", 162, 304, 23, 10, 0},
    {kLabelId, ControlKind::Label, "操作结果：", 289, 304, 44, 10, 0},
    {IDC_SET_PASSWORD, ControlKind::PushButton, "设置密码", 289, 185, 37, 14, kButton},
    {IDC_NEW_PASSWORD, ControlKind::Edit, "", 344, 186, 104, 12, kEdit | ui::kPassword},
    {IDC_NEW_PASSWORD_AGAIN, ControlKind::Edit, "", 344, 203, 104, 12, kEdit | ui::kPassword},
    {kLabelId, ControlKind::Label, "（再次输入）", 289, 205, 48, 8, 0},
    {IDC_ERASE_FIRMWARE, ControlKind::PushButton, "擦除固件", 375, 135, 35, 14,
     kButton | ui::kHidden},
    {IDC_REBOOT, ControlKind::PushButton, "重启设备", 334, 135, 37, 14, kButton},
    {IDC_AVAILABLE_PORTS, ControlKind::ListView, "", 7, 91, 259, 75, kList},
    {kLabelId, ControlKind::Label, "设备列表：", 7, 7, 46, 8, 0},
    {IDC_PORT_LABEL, ControlKind::Label, "可用端口：", 7, 79, 131, 8, 0},
    {kLabelId, ControlKind::Label, "已连接端口列表：", 7, 170, 72, 8, 0},
    {IDC_ATTACHED_PORTS, ControlKind::ListView, "", 7, 183, 259, 86, kList},
    {kLabelId, ControlKind::GroupBox, "其他操作", 276, 232, 182, 54, 0},
    {IDC_INSTALL_DRIVER, ControlKind::PushButton, "安装驱动", 289, 263, 36, 13, kButton},
    {IDC_DRIVER_TYPE, ControlKind::ComboBox, "", 344, 245, 66, 97, kCombo},
    {kLabelId, ControlKind::Label, "驱动类型：", 289, 247, 46, 8, 0},
    {kLabelId, ControlKind::Label, "DHCP：", 289, 38, 37, 12, 0},
    {IDC_DHCP, ControlKind::ComboBox, "", 344, 38, 66, 140, kCombo},
    {IDC_ADAPTER, ControlKind::ComboBox, "", 52, 273, 214, 142, kCombo},
    {kLabelId, ControlKind::Label, "搜索网卡：", 7, 274, 38, 12, 0},
    {IDC_ATTACH_STATUS, ControlKind::Label, "", 82, 170, 184, 8, 0},
};

constexpr ui::DialogTemplate kTemplate{
    IDD_CONFIG_DIALOG, "talverinoksum", 467, 322, "MS Shell Dlg", 9, kControls};

// The cast is unchecked. It holds because kMessageMap is handed out only by
// ConfigDlg::GetMessageMap, so the dialog passed to these lambdas is a ConfigDlg.
ConfigDlg& self(ui::Dialog& dialog) {
    return static_cast<ConfigDlg&>(dialog);
}

// Notifications from list views answer 0 whenever their handler runs.
constexpr ui::MessageMapEntry kMessageMap[] = {
    {ui::WM_PAINT, 0, 0,
     [](ui::Dialog& d, const ui::Message&) -> std::intptr_t {
         self(d).OnPaint();
         return 0;
     }},
    {ui::WM_QUERYDRAGICON, 0, 0,
     [](ui::Dialog& d, const ui::Message&) -> std::intptr_t {
         // A handler answers with an integer, so the icon is returned as its resource id.
         return self(d).OnQueryDragIcon().resource_id();
     }},
    {ui::WM_TIMER, 0, 0,
     [](ui::Dialog& d, const ui::Message& m) -> std::intptr_t {
         self(d).OnTimer(m.id);
         return 0;
     }},
    {WM_MGMT_REPLY, 0, 0,
     [](ui::Dialog& d, const ui::Message&) -> std::intptr_t { return self(d).OnMgmtReply(); }},
    {WM_MGMT_FILE_PROGRESS, 0, 0,
     [](ui::Dialog& d, const ui::Message& m) -> std::intptr_t {
         return self(d).OnFileProgress(m.wparam, m.lparam);
     }},
    {WM_MGMT_OPEN_FAILED, 0, 0,
     [](ui::Dialog& d, const ui::Message& m) -> std::intptr_t {
         return self(d).OnOpenFailed(m.wparam, m.lparam);
     }},
    {ui::WM_COMMAND, ui::IDOK, ui::BN_CLICKED,
     [](ui::Dialog& d, const ui::Message&) -> std::intptr_t {
         // The default button has the id IDOK but is labelled as refresh; its click comes here,
         // while OnOK stays empty.
         self(d).OnRefresh();
         return 0;
     }},
    {ui::WM_COMMAND, ui::IDCANCEL, ui::BN_CLICKED,
     [](ui::Dialog& d, const ui::Message&) -> std::intptr_t {
         self(d).OnCancel();
         return 0;
     }},
    {ui::WM_NOTIFY, 0, ui::HDN_ITEMDBLCLICK,
     [](ui::Dialog&, const ui::Message&) -> std::intptr_t { return 0; }},
    {ui::WM_NOTIFY, IDC_DEVICE_LIST, ui::NM_DBLCLK,
     [](ui::Dialog& d, const ui::Message&) -> std::intptr_t {
         return self(d).OnDeviceDoubleClick();
     }},
    {ui::WM_COMMAND, IDC_WRITE_CONFIG, ui::BN_CLICKED,
     [](ui::Dialog& d, const ui::Message&) -> std::intptr_t {
         self(d).OnWriteConfig();
         return 0;
     }},
    {ui::WM_COMMAND, IDC_WRITE_FILE, ui::BN_CLICKED,
     [](ui::Dialog& d, const ui::Message&) -> std::intptr_t {
         self(d).OnWriteFile();
         return 0;
     }},
    {ui::WM_COMMAND, IDC_SET_PASSWORD, ui::BN_CLICKED,
     [](ui::Dialog& d, const ui::Message&) -> std::intptr_t {
         self(d).OnSetPassword();
         return 0;
     }},
    {ui::WM_COMMAND, IDC_ERASE_FIRMWARE, ui::BN_CLICKED,
     [](ui::Dialog& d, const ui::Message&) -> std::intptr_t {
         self(d).OnEraseFirmware();
         return 0;
     }},
    {ui::WM_COMMAND, IDC_REBOOT, ui::BN_CLICKED,
     [](ui::Dialog& d, const ui::Message&) -> std::intptr_t {
         self(d).OnReboot();
         return 0;
     }},
    {ui::WM_NOTIFY, 0, ui::HDN_ITEMCLICK,
     [](ui::Dialog&, const ui::Message&) -> std::intptr_t { return 0; }},
    {ui::WM_NOTIFY, IDC_DEVICE_LIST, ui::NM_CLICK,
     [](ui::Dialog& d, const ui::Message&) -> std::intptr_t {
         self(d).OnDeviceListClick();
         return 0;
     }},
    {ui::WM_NOTIFY, IDC_AVAILABLE_PORTS, ui::NM_DBLCLK,
     [](ui::Dialog& d, const ui::Message&) -> std::intptr_t {
         self(d).OnAttach();
         return 0;
     }},
    {ui::WM_NOTIFY, IDC_AVAILABLE_PORTS, ui::NM_RCLICK,
     [](ui::Dialog& d, const ui::Message&) -> std::intptr_t {
         self(d).OnAvailablePortsRightClick();
         return 0;
     }},
    {ui::WM_NOTIFY, IDC_ATTACHED_PORTS, ui::NM_DBLCLK,
     [](ui::Dialog& d, const ui::Message&) -> std::intptr_t {
         self(d).OnDetach();
         return 0;
     }},
    {ui::WM_COMMAND, IDC_INSTALL_DRIVER, ui::BN_CLICKED,
     [](ui::Dialog& d, const ui::Message&) -> std::intptr_t {
         self(d).OnInstallDriver();
         return 0;
     }},
    {ui::WM_COMMAND, IDC_DRIVER_TYPE, ui::CBN_SELCHANGE,
     [](ui::Dialog& d, const ui::Message&) -> std::intptr_t {
         self(d).OnDriverTypeChange();
         return 0;
     }},
    {ui::WM_COMMAND, IDC_ADAPTER, ui::CBN_SELCHANGE,
     [](ui::Dialog& d, const ui::Message&) -> std::intptr_t {
         self(d).OnAdapterChange();
         return 0;
     }},
};

// b must point at four readable bytes, first octet first: 192, 168, 1, 10 shows as 192.168.1.10.
void set_ip(ui::IpAddress& control, const std::uint8_t* b) {
    control.SetAddress(b[0], b[1], b[2], b[3]);
}

// Writes the octets in the order set_ip reads them; out must have room for the whole address.
void get_ip(const ui::IpAddress& control, std::uint8_t* out) {
    auto b = control.GetAddress();
    std::memcpy(out, b.data(), b.size());
}

}  // namespace

std::span<const ui::ControlTemplate> config_dialog_controls() {
    return kControls;
}
const ui::DialogTemplate& config_dialog_template() {
    return kTemplate;
}

// The -1 of a failed query compares below any real version, so OnInitDialog then takes the same
// branch as for an old system.
int QueryWindowsVersion() {
    platform::sysinfo::Version version;
    if (!platform::sysinfo::query_version(version)) return -1;
    return static_cast<int>(version.major);
}

// The icon's bytes are registered under IDR_MAINFRAME before the load, which looks them up by that
// id.
ConfigDlg::ConfigDlg() : NET_CONFIG_DLG(kTemplate) {
    ui::register_icon_resource(IDR_MAINFRAME, {app_icon_png, app_icon_png_size});
    app_icon_ = ui::Icon::load(IDR_MAINFRAME);
    product_name_ = make_product_name_field(PRODUCT_NAME);
}

ConfigDlg::~ConfigDlg() = default;

std::span<const ui::MessageMapEntry> ConfigDlg::GetMessageMap() const {
    return kMessageMap;
}

// Ties control ids to the members the handlers use. The device list, the result box, the password
// boxes and the adapter list are members inherited from NET_CONFIG_DLG, so the base class's code
// works on this window's controls. A new control needs its entry in kControls and its Bind here.
void ConfigDlg::DoDataExchange() {
    Bind(IDC_DEVICE_LIST, device_list_);
    Bind(IDC_ALIAS, alias_);
    Bind(IDC_DEVICE_IP, device_ip_);
    Bind(IDC_SERVICE_PORT, service_port_);
    Bind(IDC_SUBNET_MASK, subnet_mask_);
    Bind(IDC_GATEWAY, gateway_);
    Bind(IDC_RESULT, result_);
    Bind(IDC_PASSWORD, password_);
    Bind(IDC_NEW_PASSWORD, new_password_);
    Bind(IDC_NEW_PASSWORD_AGAIN, new_password_again_);
    Bind(IDC_ERASE_FIRMWARE, erase_firmware_button_);
    Bind(IDC_WRITE_FILE, write_file_button_);
    Bind(IDC_AVAILABLE_PORTS, available_ports_);
    Bind(IDC_ATTACHED_PORTS, attached_ports_);
    Bind(IDC_PORT_LABEL, port_label_);
    Bind(IDC_INSTALL_DRIVER, install_driver_button_);
    Bind(IDC_DRIVER_TYPE, driver_type_);
    Bind(IDC_DHCP, dhcp_);
    Bind(IDC_ADAPTER, adapter_combo_);
    Bind(IDC_ATTACH_STATUS, attach_status_);
}

bool ConfigDlg::OnInitDialog() {
    NET_CONFIG_DLG::OnInitDialog();

    write_file_button_.ShowWindow(false);
    erase_firmware_button_.ShowWindow(false);
    SetIcon(app_icon_, true);
    SetIcon(app_icon_, false);
    SetTimer(PORTS_TIMER, PORTS_PERIOD_MS);

    dhcp_.AddString(ui::tr("禁用"));
    dhcp_.AddString(ui::tr("启用"));
    // The order of the two strings matters: index 0 is off and index 1 is on, and ShowDeviceConfig
    // and CollectDeviceConfig convert between index and DHCP flag on that basis.
    dhcp_.SetCurSel(1);

    driver_type_.AddString("UED");
    driver_type_.AddString("VHCI");
    // Index 0 is UED and index 1 is VHCI, the order OnDriverTypeChange relies on. Version 10 gives
    // 0; version 6, or -1 from a failed query, gives 1.
    driver_type_.SetCurSel(QueryWindowsVersion() >= 10 ? 0 : 1);
    // Called directly so that use_ude_driver and the install button agree with the selection just
    // made in code.
    OnDriverTypeChange();

    // Starting values only; ShowDeviceConfig replaces them once the selected box's settings
    // arrive.
    device_ip_.SetAddress(192, 168, 1, 10);
    service_port_.SetWindowText("3240");
    subnet_mask_.SetAddress(255, 255, 255, 0);
    gateway_.SetAddress(192, 168, 1, 1);
    alias_.SetWindowText("TALVERINOKSUM");

    // Both lists share one column layout. OnAttach and OnDetach read the bus id from column 0 and
    // the box's address from column 4 by number, so moving a column here means changing them too.
    for (ui::ListView* list : {&available_ports_, &attached_ports_}) {
        list->InsertColumn(0, "Bus-Id", ui::Align::Left, 50);
        list->InsertColumn(1, ui::tr("速率"), ui::Align::Left, 50);
        list->InsertColumn(2, ui::tr("厂商"), ui::Align::Left, 180);
        list->InsertColumn(3, ui::tr("产品"), ui::Align::Left, 60);
        list->InsertColumn(4, "IP", ui::Align::Left, 100);
    }
    for (ui::ListView* list : {&available_ports_, &attached_ports_}) {
        // The new styles are added to the current ones, so whatever the list already had set
        // stays.
        list->SetExtendedStyle(list->GetExtendedStyle() | ui::LVS_EX_FULLROWSELECT |
                               ui::LVS_EX_HEADERDRAGDROP | ui::LVS_EX_DOUBLEBUFFER);
    }

    // The remembered text and the label are set together, because SetPortLabel trusts the copy and
    // skips a text equal to it.
    port_label_text_ = ui::tr("请选择设备");
    port_label_.SetWindowText(port_label_text_);
    return true;
}

void ConfigDlg::OnOK() {}

void ConfigDlg::OnCancel() {
    NET_CONFIG_DLG::OnCancel();
}

void ConfigDlg::OnPaint() {
    // Only the minimized window is painted by hand; otherwise the message goes on to the default
    // handling.
    if (!IsIconic()) {
        Default(ui::Message{ui::WM_PAINT, 0, 0, 0, 0});
        return;
    }
    EraseIconBackground();
    ui::Size client = GetClientSize();
    ui::Size icon = ui::system_icon_size();
    // Centres the icon, and the + 1 rounds an odd gap up: a client width of 37 with an icon of 32
    // gives (37 - 32 + 1) / 2 = 3.
    DrawIcon((client.cx - icon.cx + 1) / 2, (client.cy - icon.cy + 1) / 2, app_icon_);
}

void ConfigDlg::OnTimer(int id) {
    if (id == PORTS_TIMER) {
        // Comes first because attached_shown_ must match the list before TickRules reads both.
        // RefreshAvailablePorts precedes TickRules for the same reason.
        refresh_attached_ports(attached_ports_, &attached_shown_);
        FollowPendingAttach();
        FollowInstaller();
        RefreshAvailablePorts();
        TickRules();
    }
    // Every timer id is passed on, PORTS_TIMER included, so the base class sees each tick as well.
    NET_CONFIG_DLG::OnTimer(id);
}

// Compares with the remembered text first, since the timer calls this every second and the label
// seldom needs rewriting.
void ConfigDlg::SetPortLabel(const std::string& text) {
    if (text == port_label_text_) return;
    port_label_.SetWindowText(text);
    port_label_text_ = text;
}

// Runs on each tick and on a click in the device list. With a valid selection the listing call
// gets the list and both parallel vectors, so they are refilled in one place; without one they are
// emptied together.
void ConfigDlg::RefreshAvailablePorts() {
    int selected = device_list_.GetFirstSelectedItem();
    if (selected >= 0 && selected < row_count()) {
        const std::string& ip = row(selected).ip_text;
        SetPortLabel(ui::tr_arg("设备 %s 可用端口：", ip));
        list_exported_devices(thread_state(), ip, available_ports_, &available_busids_,
                              &available_ids_);
        return;
    }
    // The count is checked so that an already empty list is not cleared again each second.
    if (available_ports_.GetItemCount() > 0) available_ports_.DeleteAllItems();
    // Left filled, these would let AttachBusId and AvailableDevices answer for rows that are gone.
    available_busids_.clear();
    available_ids_.clear();
    SetPortLabel(ui::tr("请选择设备"));
}

// Finds the first row with this address. For an unknown address the view carries the address
// alone, with mac and alias at their defaults.
RuleBoxView ConfigDlg::BoxView(const std::string& ip) const {
    RuleBoxView box;
    box.ip = ip;
    for (int i = 0; i < row_count(); ++i) {
        if (row(i).ip_text != ip) continue;
        // The view borrows the row's mac by pointer, so it must not be kept beyond a change of the
        // rows.
        box.mac = &row(i).mac;
        // Rows hold the alias in the code page; it is converted here for display and comparison as
        // window text.
        box.alias = platform::text::from_ansi(row(i).alias);
        break;
    }
    return box;
}

// Joins the two parallel vectors into one entry per port, stopping at the shorter one so that a
// mismatch cannot read past an end. Each id is split in halves: 0x12345678 becomes vendor 0x1234
// and product 0x5678.
std::vector<RuleDeviceView> ConfigDlg::AvailableDevices() const {
    std::vector<RuleDeviceView> devices;
    for (std::size_t i = 0; i < available_busids_.size() && i < available_ids_.size(); ++i) {
        devices.push_back({available_busids_[i],
                           static_cast<std::uint16_t>(available_ids_[i] >> 16),
                           static_cast<std::uint16_t>(available_ids_[i] & 0xFFFF)});
    }
    return devices;
}

// Empty when no row is selected or the index is beyond the known rows.
std::string ConfigDlg::SelectedBoxIp() const {
    const int selected = device_list_.GetFirstSelectedItem();
    return selected >= 0 && selected < row_count() ? row(selected).ip_text : std::string();
}

// The available ports belong to the one selected box, but attached ports may come from several, so
// the rules also get a lookup that builds a view for whichever host a row names.
void ConfigDlg::TickRules() {
    rules_.Tick(this, available_ports_, BoxView(SelectedBoxIp()), AvailableDevices(),
                attached_ports_, attached_shown_,
                [this](const std::string& ip) { return BoxView(ip); });
}

void ConfigDlg::OnAvailablePortsRightClick() {
    const int selected = available_ports_.GetFirstSelectedItem();
    const std::vector<RuleDeviceView> devices = AvailableDevices();
    // The click may have hit no row, and the list index is only usable while the vectors cover it.
    if (selected < 0 || static_cast<std::size_t>(selected) >= devices.size()) return;
    rules_.ShowFor(this, BoxView(SelectedBoxIp()), devices[static_cast<std::size_t>(selected)]);
    // Brings the marks up to date right after the menu instead of at the next tick.
    TickRules();
}

void ConfigDlg::OnDeviceListClick() {
    // Shows the newly selected box's ports at once, without waiting up to a second for the timer.
    RefreshAvailablePorts();
}

namespace {

bool chinese_window() {
    return ui::current_language() == ui::Language::Chinese;
}

// The first line of a cause: what the status line has room for.
std::string first_line(const std::string& text) {
    // Without a line break find returns npos and substr keeps the whole text. For a Chinese window
    // the first line is the Chinese cause, as error_detail puts the English sentence after it.
    return text.substr(0, text.find('\n'));
}

}  // namespace

AttachStatusTexts ConfigDlg::StatusTexts(const std::string& busid_shown,
                                         const std::string& host) const {
    AttachStatusTexts texts{chinese_window(), busid_shown, host};
    for (int i = 0; i < row_count(); ++i) {
        if (row(i).ip_text == host && !row(i).alias.empty()) {
            texts.box = platform::text::from_ansi(row(i).alias);
            break;
        }
    }
    return texts;
}

void ConfigDlg::SetAttachStatus(const std::string& text) {
    // Compares with the control's own text, so no separate copy has to be kept in step.
    if (attach_status_.GetWindowText() != text) attach_status_.SetWindowText(text);
}

std::string ConfigDlg::attach_status() const {
    return attach_status_.GetWindowText();
}

// Asks for the selected port and reports the outcome. The UED driver's result is known when
// attach_port returns; the older driver only hands back a slot, which is then followed until it
// connects or gives up.
void ConfigDlg::OnAttach() {
    int selected = available_ports_.GetFirstSelectedItem();
    if (selected < 0) return;
    // The request uses the box's own bytes, while the texts below use the cell as displayed; the
    // two can differ.
    std::string busid = AttachBusId(selected);
    std::string host = available_ports_.GetItemText(selected, 4);
    const AttachStatusTexts texts = StatusTexts(available_ports_.GetItemText(selected, 0), host);
    // Drops any attach still being followed, whose late outcome would otherwise overwrite the line
    // about this one.
    pending_slot_ = -1;
    // Told before the attempt, so the rules learn of the user's action even if it fails.
    rules_.NoteUserAction(host, busid);
    if (attach_port(host, "3240", busid) < 0) {
        const std::string cause = error_detail(last_attach_error(), texts.chinese);
        // The status line gets the first line only; the message box shows the full cause.
        SetAttachStatus(texts.attach_failed(first_line(cause)));
        ui::MessageBox(this, ui::tr("操作失败！"), cause, ui::MB_OK | ui::MB_ICONWARNING);
        return;
    }
    // After a success this record carries the result's number: the port for the UED driver, the
    // slot for the older one.
    const int item = last_attach_error().port;
    if (chosen_driver() == AttachDriver::Ude) {
        SetAttachStatus(texts.attached(item));
        return;
    }
    pending_slot_ = item;
    // The texts are kept as a copy because the list and its selection may have changed by the time
    // the outcome is known.
    pending_texts_ = texts;
    pending_failures_ = 0;
    SetAttachStatus(texts.attaching());
    // Looks once immediately, so a quick result does not wait for the next tick.
    FollowPendingAttach();
}

// Does nothing while no attach is pending or the other driver is chosen; in the latter case
// pending_slot_ is kept, so following resumes if the user switches back.
void ConfigDlg::FollowPendingAttach() {
    if (pending_slot_ < 0 || chosen_driver() != AttachDriver::Vbus) return;
    const SlotState state = slot_state(pending_slot_);
    // An active slot counts as attached only once it has a port number.
    if (state.active && state.port >= 0) {
        SetAttachStatus(pending_texts_.attached(state.port));
        pending_slot_ = -1;
        return;
    }
    // The counter makes each failure appear once: with the slot still active, counts of 0, 1, 1, 2
    // on successive looks write the retry line at the first 1 and at the 2.
    if (state.failures == pending_failures_ || !state.last_failure.failed()) return;
    pending_failures_ = state.failures;
    const std::string cause = first_line(error_detail(state.last_failure, pending_texts_.chinese));
    // An inactive slot will not try again, so this failure is final and following ends. An active
    // one is still retrying and stays pending.
    if (!state.active) {
        SetAttachStatus(pending_texts_.attach_failed(cause));
        pending_slot_ = -1;
        return;
    }
    SetAttachStatus(pending_texts_.retrying(cause));
}

std::string ConfigDlg::AttachBusId(int row) const {
    // The cell shows the bytes converted for display, which need not convert back.
    if (row >= 0 && static_cast<std::size_t>(row) < available_busids_.size()) {
        return available_busids_[static_cast<std::size_t>(row)];
    }
    // Fallback for a row the vector does not cover: the displayed text is converted back to the
    // code page.
    return platform::text::to_ansi(available_ports_.GetItemText(row, 0));
}

// Gathers the device's name and port first, then detaches, so the message does not depend on what
// the list or the slot holds afterwards.
void ConfigDlg::OnDetach() {
    int selected = attached_ports_.GetFirstSelectedItem();
    if (selected < 0) return;
    const std::intptr_t item = attached_ports_.GetItemData(selected);
    // attached_shown_ is indexed by row, so the rules are told only when the row is covered. They
    // are told before the detach is tried.
    if (static_cast<std::size_t>(selected) < attached_shown_.size()) {
        const AttachedRow& shown = attached_shown_[static_cast<std::size_t>(selected)];
        rules_.NoteUserAction(shown.host, shown.busid);
    }
    const AttachStatusTexts texts = StatusTexts(attached_ports_.GetItemText(selected, 0),
                                                attached_ports_.GetItemText(selected, 4));
    // The older driver's item is its slot; the port is what the user knows it by.
    const int port = chosen_driver() == AttachDriver::Ude ? static_cast<int>(item)
                                                          : slot_state(static_cast<int>(item)).port;
    if (detach_port(item) != 0) {
        // Not a message box: a failed detach shows in the list at the next tick anyway.
        SetAttachStatus(
            texts.detach_failed(first_line(error_detail(last_attach_error(), texts.chinese))));
        return;
    }
    // Stops following a slot that was just detached; the next tick could otherwise replace the
    // line below with a message about its attach.
    if (pending_slot_ == static_cast<int>(item)) pending_slot_ = -1;
    SetAttachStatus(texts.detached(port));
}

// If the driver is already present, says so and disables the button. Otherwise it starts the
// installer and reports only what went wrong by the time install_driver returns; the later outcome
// reaches the user through FollowInstaller.
void ConfigDlg::OnInstallDriver() {
    std::string path;
    if (driver_dev_path(path) == 0) {
        ui::MessageBox(this, ui::tr("驱动已安装成功"), ui::MB_OK);
        install_driver_button_.EnableWindow(false);
        return;
    }
    install_driver();
    // install_driver has no result used here; its error is read from the same record the attach
    // calls use.
    const platform::Error why = last_attach_error();
    if (why.failed()) {
        ui::MessageBox(this, ui::tr("操作失败！"), error_detail(why, chinese_window()),
                       ui::MB_OK | ui::MB_ICONWARNING);
    }
}

void ConfigDlg::FollowInstaller() {
    platform::Error why;
    // Any answer but 1 means there is no outcome to report on this tick.
    if (installer_outcome(why) != 1) return;
    if (why.failed()) {
        ui::MessageBox(this, ui::tr("操作失败！"), error_detail(why, chinese_window()),
                       ui::MB_OK | ui::MB_ICONWARNING);
        return;
    }
    std::string path;
    // An installer that ended without an error is not taken as proof: the button is disabled only
    // if the driver is actually found.
    if (driver_dev_path(path) == 0) install_driver_button_.EnableWindow(false);
}

void ConfigDlg::OnDriverTypeChange() {
    // Any index other than 0 selects the older driver. The flag is set before the presence check,
    // so the install button is decided under the new choice.
    use_ude_driver = driver_type_.GetCurSel() == 0 ? 1 : 0;
    std::string path;
    install_driver_button_.EnableWindow(driver_dev_path(path) != 0);
}

// Fills the settings boxes from a reply. A reply from a box other than the selected one is
// ignored, since the selection can change while an answer is on its way.
void ConfigDlg::ShowDeviceConfig(std::uint8_t* packet) {
    int selected = device_list_.GetFirstSelectedItem();
    if (selected < 0 || selected >= row_count()) return;
    if (!packet_mac_equals(packet, row(selected).mac)) return;

    std::uint8_t* r = packet_payload(packet);
    // Any non-zero byte counts as on and selects index 1.
    dhcp_.SetCurSel(r[CONFIG_DHCP_OFFSET] != 0 ? 1 : 0);
    set_ip(device_ip_, r + CONFIG_IP_OFFSET);
    // The port is stored low byte first: the bytes A8 0C are 0x0CA8, shown as 3240.
    service_port_.SetWindowText(std::to_string(load_le16(r + CONFIG_PORT_OFFSET)));
    set_ip(gateway_, r + CONFIG_GATEWAY_OFFSET);
    set_ip(subnet_mask_, r + CONFIG_MASK_OFFSET);
    // The alias sits at the start of the record and may fill its whole field. Writing the zero
    // here, into the packet itself, bounds the string read on the next line; a full-length alias
    // loses its last byte.
    r[CONFIG_ALIAS_SIZE - 1] = 0;
    shown_alias_bytes_ = reinterpret_cast<const char*>(r);
    // Both forms are remembered so that CollectDeviceConfig can tell an untouched alias from an
    // edited one.
    shown_alias_text_ = platform::text::from_ansi(shown_alias_bytes_);
    alias_.SetWindowText(shown_alias_text_);
    SettingsShownFrom(packet);
}

// Builds the record to be written from the boxes; record must have room for what
// write_config_record stores. The result is 0 on every path.
int ConfigDlg::CollectDeviceConfig(std::uint8_t* record) {
    ConfigRecord config;
    config.dhcp = dhcp_.GetCurSel() != 0 ? 1 : 0;
    get_ip(device_ip_, config.ip.data());
    std::string port_text = service_port_.GetWindowText();
    long port = std::strtol(port_text.c_str(), nullptr, 10);
    if ((port & 0xFFFF) != USBIP_SERVICE_PORT) service_port_.SetWindowText("3240");
    // The record gets this constant whatever the box says; the typed number only decides whether
    // the box is reset to 3240. Text that is not a number reads as 0.
    config.port = USBIP_SERVICE_PORT;
    get_ip(gateway_, config.gateway.data());
    get_ip(subnet_mask_, config.mask.data());
    // Bytes the code page does not define show as replacement characters, which would
    // not convert back: an unedited alias keeps the box's bytes.
    const std::string alias_text = alias_.GetWindowText();
    // The comparison is by text, so an alias changed and then typed back also returns the original
    // bytes. With no remembered bytes, the text is converted instead.
    config.set_alias(alias_text == shown_alias_text_ && !shown_alias_bytes_.empty()
                         ? shown_alias_bytes_
                         : platform::text::to_ansi(alias_text));
    write_config_record(config, record);
    return 0;
}

// Builds the message table in the scratch buffer, then places its bytes in the flash image. A
// negative result from the packing is told to the user here and returned as -1, so the caller need
// not show it again.
int ConfigDlg::BuildFileImage(int& offset) {
    int size = BuildMessageTable(message_scratch());
    if (size <= 0) return 0;  // nothing to place: the transfer ends at once, silently
    if (writable_flash_image().PackIntoImage(message_scratch().data(), size, offset) < 0) {
        ui::MessageBox(this, ui::tr("文件超出闪存大小！"), ui::MB_OK);
        return -1;
    }
    return 0;
}
