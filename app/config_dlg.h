// ConfigDlg: the program's one window — the boxes found on the network, the selected
// box's settings, the USB ports it exports, the ports attached to this PC and the
// driver controls.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/attach_status.h"
#include "app/rule_menu.h"
#include "mgmt/net_config_dlg.h"
#include "platform/ui/ui.h"

constexpr int IDD_CONFIG_DIALOG = 102;
constexpr int IDR_MAINFRAME = 128;

constexpr int IDC_ALIAS = 1001;
constexpr int IDC_DEVICE_IP = 1003;
constexpr int IDC_SUBNET_MASK = 1004;
constexpr int IDC_GATEWAY = 1005;
constexpr int IDC_DRIVER_TYPE = 1006;
constexpr int IDC_INSTALL_DRIVER = 1007;
constexpr int IDC_SERVICE_PORT = 1008;
constexpr int IDC_AVAILABLE_PORTS = 1022;
constexpr int IDC_ATTACHED_PORTS = 1023;
constexpr int IDC_PORT_LABEL = 1024;
constexpr int IDC_DHCP = 1028;
// Beside the attached-ports label: what the last attach or detach did.
constexpr int IDC_ATTACH_STATUS = 1030;

constexpr int PORTS_TIMER = 1;
constexpr unsigned PORTS_PERIOD_MS = 1000;

// Template 102, in template (and tab) order.
std::span<const platform::ui::ControlTemplate> config_dialog_controls();
const platform::ui::DialogTemplate& config_dialog_template();

// The major version of the running system, or -1 when the query fails.
int QueryWindowsVersion();

class ConfigDlg : public NET_CONFIG_DLG {
  public:
    ConfigDlg();
    ~ConfigDlg() override;

    void ShowDeviceConfig(std::uint8_t* packet) override;
    int CollectDeviceConfig(std::uint8_t* record) override;
    int BuildFileImage(int& offset) override;

    // Handlers of the message map.
    void OnPaint();
    platform::ui::Icon OnQueryDragIcon() const { return app_icon_; }
    void OnTimer(int id);
    void RefreshAvailablePorts();
    void OnDeviceListClick();
    void OnAttach();
    void OnDetach();
    void OnInstallDriver();
    // A device row's menu of auto-attach rules.
    void OnAvailablePortsRightClick();
    void OnDriverTypeChange();

    // Enter never closes the window; the cancel command is the one way out.
    void OnOK() override;
    void OnCancel() override;

    const std::string& port_label_text() const { return port_label_text_; }
    // The line that tells what the last attach or detach did.
    std::string attach_status() const;
    // The bus id an attach of available-ports row `row` asks for: the box's own bytes.
    std::string AttachBusId(int row) const;

  protected:
    std::span<const platform::ui::MessageMapEntry> GetMessageMap() const override;
    void DoDataExchange() override;
    bool OnInitDialog() override;

  private:
    void SetPortLabel(const std::string& text);
    // The status line's texts for a device of the box at `host`.
    AttachStatusTexts StatusTexts(const std::string& busid_shown, const std::string& host) const;
    void SetAttachStatus(const std::string& text);
    // An older driver's attach is carried out by its slot's worker: followed each tick.
    void FollowPendingAttach();
    // The installer runs on its own: how it ended is followed each tick, and a failure
    // is told with what it printed.
    void FollowInstaller();
    // The rules: marks on the rows they hold, the helper's outcome, notifications.
    void TickRules();
    RuleBoxView BoxView(const std::string& ip) const;
    std::vector<RuleDeviceView> AvailableDevices() const;
    std::string SelectedBoxIp() const;

    std::string port_label_text_;
    // The box's bytes of each available port's bus id, row by row.
    std::vector<std::string> available_busids_;
    // Each available port's vendor (high 16 bits) and product, row by row.
    std::vector<std::uint32_t> available_ids_;
    // The attached-ports rows as last written.
    std::vector<AttachedRow> attached_shown_;
    RuleMenu rules_;
    // The alias bytes of the last settings shown, and the text they showed as: an
    // alias the user leaves as it is goes back as the box's own bytes.
    std::string shown_alias_bytes_;
    std::string shown_alias_text_;
    // The older driver's attach being carried out: its slot, and the device's name.
    int pending_slot_ = -1;
    AttachStatusTexts pending_texts_;
    std::uint32_t pending_failures_ = 0;
    platform::ui::Control attach_status_;
    platform::ui::Icon app_icon_;
    platform::ui::Edit alias_;
    platform::ui::IpAddress device_ip_;
    platform::ui::Edit service_port_;
    platform::ui::IpAddress subnet_mask_;
    platform::ui::IpAddress gateway_;
    platform::ui::Control erase_firmware_button_;
    platform::ui::Control write_file_button_;
    platform::ui::ListView available_ports_;
    platform::ui::ListView attached_ports_;
    platform::ui::Control port_label_;
    platform::ui::Control install_driver_button_;
    platform::ui::ComboBox driver_type_;
    platform::ui::ComboBox dhcp_;
};
