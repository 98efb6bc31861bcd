// NET_CONFIG_DLG: the dialog base class that carries the management protocol — the
// adapter sockets, the receive thread, discovery and the device table, the device
// commands and their results, and the file-area transfer of the box's message table.
// The main window derives from it and implements the three hooks through which the
// protocol reaches the settings controls and fills the file image.
//
// On Linux the dialog is a platform/ui dialog (Qt widgets beneath, never seen here), the
// adapter sockets are platform/net UDP sockets bound to the addresses platform/adapters
// reports, and the receive thread is a std::thread that queues replies for the window
// and wakes it with a posted message. Everything that is not the window's (reply
// classification, the device table, sealing, the formatters) lives in the window-free
// management core (mgmt/box_commands.h, mgmt/device_table.h, ...), which the command
// line uses as well.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "mgmt/device_table.h"
#include "mgmt/file_transfer.h"
#include "mgmt/message_table.h"
#include "mgmt/mgmt_packet.h"
#include "mgmt/settings_check.h"
#include "platform/net/udp.h"
#include "platform/ui/ui.h"

// Controls the protocol uses.
constexpr int IDC_DEVICE_LIST = 1000;
constexpr int IDC_WRITE_CONFIG = 1009;
constexpr int IDC_WRITE_FILE = 1012;
constexpr int IDC_RESULT = 1013;
constexpr int IDC_PASSWORD = 1015;
constexpr int IDC_SET_PASSWORD = 1016;
constexpr int IDC_NEW_PASSWORD = 1017;
constexpr int IDC_NEW_PASSWORD_AGAIN = 1018;
constexpr int IDC_ERASE_FIRMWARE = 1019;
constexpr int IDC_REBOOT = 1020;
constexpr int IDC_ADAPTER = 1029;

// Messages from the receive thread to the window.
constexpr unsigned WM_MGMT_REPLY = platform::ui::WM_USER + 100;
constexpr unsigned WM_MGMT_FILE_PROGRESS = platform::ui::WM_USER + 101;
constexpr unsigned WM_MGMT_OPEN_FAILED = platform::ui::WM_USER + 102;

constexpr int DISCOVERY_TIMER = 2;
constexpr unsigned DISCOVERY_PERIOD_MS = 1000;
// Room for the replies of several hundred boxes between two passes of the window's
// handler; when every slot is taken a reply is dropped rather than the thread blocked.
constexpr int REPLY_QUEUE_SLOTS = 1024;
// Larger than any datagram a 1500-byte Ethernet frame carries, so a datagram is never cut
// short into something that looks like a packet; a packet itself is 288 bytes.
constexpr std::size_t RECEIVE_BUFFER_SIZE = 2048;
constexpr unsigned RECEIVE_WAIT_US = 50000;

// Receive-thread states.
constexpr std::int32_t THREAD_RUNNING = 0;
constexpr std::int32_t THREAD_STOP_ASKED = 1;
constexpr std::int32_t THREAD_STOPPED = 2;

class NET_CONFIG_DLG : public platform::ui::Dialog {
  public:
    explicit NET_CONFIG_DLG(const platform::ui::DialogTemplate& tmpl);
    ~NET_CONFIG_DLG() override;

    // Hooks the main window implements.
    virtual void ShowDeviceConfig(std::uint8_t* packet);
    virtual int CollectDeviceConfig(std::uint8_t* record);
    virtual int BuildFileImage(int& offset);

    // Adapters and the UDP endpoint.
    int EnumerateAdapters();
    static platform::net::UdpSocket OpenAdapterSocket(const platform::net::Ipv4* address);
    void OnAdapterChange();

    // Traffic, discovery and the device table.
    long SendPacket(std::uint8_t* packet);
    static int ReceiveThread(NET_CONFIG_DLG* window);
    std::intptr_t OnMgmtReply();
    // Replies waiting in the queue (diagnostics).
    int queued_replies() const;
    void OnTimer(int id);
    int UpdateDeviceTable(std::uint8_t* reply);
    void OnRefresh();
    int row_count() const { return device_table_.row_count(); }
    const DeviceRecord& row(int index) const { return device_table_.row(index); }

    // Device commands and their results.
    void LoadKey();
    int SendToDevice(int row, std::uint8_t* packet);
    std::intptr_t OnDeviceDoubleClick();
    void OnWriteConfig();
    void OnSetPassword();
    void OnReboot();
    void OnEraseFirmware();
    void HandleAddressedReply(std::uint8_t* packet);
    std::intptr_t OnOpenFailed(std::intptr_t command, std::intptr_t param);

    // The file-area transfer.
    std::intptr_t OnFileProgress(std::intptr_t wparam, std::intptr_t lparam);
    void OnWriteFile();
    int SendNextPage();
    bool transfer_running() const { return transfer_.running(); }
    const FlashImage& flash_image() const { return *flash_image_; }
    // Whole seconds for the transfer's time rules; set only while no transfer runs.
    void set_transfer_clock(TransferClock clock) { transfer_.set_clock(std::move(clock)); }

    // State shared with the receive thread.
    const std::atomic<std::int32_t>& thread_state() const { return thread_state_; }
    int selected_adapter() const { return selected_adapter_.load(); }
    bool adapter_socket_valid(int slot) const;
    // Where the socket of a slot is bound; false for an invalid or unbound slot.
    bool adapter_socket_address(int slot, platform::net::Ipv4& address, std::uint16_t& port) const;

  protected:
    bool OnInitDialog() override;
    void OnCancel() override;

    // Members the main window binds.
    platform::ui::ListView device_list_;
    platform::ui::Edit result_;
    platform::ui::Edit password_;
    platform::ui::Edit new_password_;
    platform::ui::Edit new_password_again_;
    platform::ui::ComboBox adapter_combo_;

    ProductNameField product_name_{};

    // The window calls this once it has filled the settings fields from `reply` (an opened
    // 0x0082 reply): they now hold that box's settings, and a write to it asks nothing.
    void SettingsShownFrom(const std::uint8_t* reply);

    // The file image and the scratch area its table is built in, for BuildFileImage.
    FlashImage& writable_flash_image() { return *flash_image_; }
    MessageTableScratch& message_scratch() { return *message_scratch_; }

  private:
    bool CommandPreamble();
    int SelectedRow() const;
    void SetResult(const char* utf8);
    void RefuseInBox(const char* utf8);
    void RefuseSettings(const SettingsRefusal& refusal);
    bool SettingsCameFrom(const TargetBox& box) const;
    bool ConfirmSettingsWrite(int row, const ConfigRecord& config);
    void EmptyDeviceTable();
    void ShowIfAdapterIsDeaf();
    void ReceiveLoop();
    void QueueReply(std::unique_ptr<std::uint8_t[]>& buffer);
    void RunTransferStep();
    void HandlePageEcho(const std::uint8_t* packet);

    // The box whose settings reply last filled the settings fields, its name then, and
    // what the fields showed; none before the first read of this run.
    std::optional<TargetBox> settings_source_;
    std::string settings_source_name_;
    ConfigRecord settings_shown_{};

    std::array<platform::net::UdpSocket, MAX_ADAPTERS> adapter_sockets_;
    std::atomic<int> selected_adapter_{0};
    std::atomic<std::int32_t> thread_state_{THREAD_RUNNING};
    std::thread receive_thread_;

    DeviceTable device_table_;
    std::array<std::atomic<std::uint8_t*>, REPLY_QUEUE_SLOTS> reply_queue_{};

    // The image holds the target box, which ordinary commands share with the transfer.
    std::unique_ptr<FlashImage> flash_image_ = std::make_unique<FlashImage>();
    std::unique_ptr<MessageTableScratch> message_scratch_ = std::make_unique<MessageTableScratch>();
    FileTransfer transfer_;
};
