/*
 * Runs the dialog that finds boxes by broadcast, lists them, and sends them settings, password,
 * reboot and file-area commands. The window thread sends a discovery request on each timer tick
 * and the commands the user asks for. The receive thread reads the chosen adapter's socket, passes
 * page echoes to the transfer, and hands other replies to the window through the slots of
 * reply_queue_ and a posted notice. Controls and the device table belong to the window thread. The
 * sockets are opened before the receive thread starts and closed only after it has ended.
 */
#include "mgmt/net_config_dlg.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mgmt/box_commands.h"
#include "mgmt/packet_seal.h"
#include "mgmt/settings_check.h"
#include "platform/adapters.h"
#include "platform/text.h"

using platform::net::Ipv4;
using platform::net::UdpSocket;
namespace ui = platform::ui;

namespace {

// Requests are broadcast to the whole local segment; the mac and device_id in the header tell
// which box is meant.
constexpr Ipv4 kLimitedBroadcast{255, 255, 255, 255};
constexpr std::size_t kMaxDescriptionBytes = 4095;
constexpr std::size_t kKeyTextMax = 255;
// Shown while the chosen adapter's socket cannot take broadcasts: no box would ever
// appear, and the window would otherwise look healthy.
constexpr const char* kDeafAdapterText = "所选网卡无法接收广播，搜索不到设备";
// Shown while the chosen adapter's port is held by another program (another user's, or
// this program started twice): the boxes' answers would go there.
constexpr const char* kPortTakenText = "端口60000已被其他程序占用，收不到设备的应答";

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// flash_image_ is dereferenced here, so it must be declared ahead of transfer_ in the class. The
// transfer sends through SendPacket and thus uses the adapter chosen at the moment of each send.
NET_CONFIG_DLG::NET_CONFIG_DLG(const ui::DialogTemplate& tmpl)
    : ui::Dialog(tmpl),
      transfer_(*flash_image_, [this](std::uint8_t* packet) { SendPacket(packet); }) {}

NET_CONFIG_DLG::~NET_CONFIG_DLG() {
    // Still joinable only when OnCancel has not joined it. The join must come before the members
    // go, because the loop uses them and destroying a joinable std::thread ends the program.
    if (receive_thread_.joinable()) {
        thread_state_.store(THREAD_STOP_ASKED);
        receive_thread_.join();
    }
    // The slots own raw arrays. With the receive thread gone nothing can be queued behind this
    // sweep.
    for (auto& slot : reply_queue_) delete[] slot.exchange(nullptr);
}

void NET_CONFIG_DLG::ShowDeviceConfig(std::uint8_t*) {}
int NET_CONFIG_DLG::CollectDeviceConfig(std::uint8_t*) {
    return -1;
}
// Returns 0, which OnWriteFile takes as success; the image then stays as Reset left it, with every
// page PAGE_KEEP.
int NET_CONFIG_DLG::BuildFileImage(int&) {
    return 0;
}

// ---- adapters and the UDP endpoint ------------------------------------------------

UdpSocket NET_CONFIG_DLG::OpenAdapterSocket(const Ipv4* address) {
    UdpSocket sock = UdpSocket::open();
    if (!sock.valid()) return sock;
    // Failures of bind and of the broadcast option leave a usable socket behind; the
    // adapter stays listed and its sends fail quietly. One that cannot take its
    // adapter's broadcasts, or whose port another program holds, says so in the result
    // field while it is chosen.
    sock.bind(address != nullptr ? *address : Ipv4{0, 0, 0, 0}, MGMT_LOCAL_PORT);
    // Without this option the system refuses sends to 255.255.255.255.
    sock.set_broadcast(true);
    return sock;
}

// Returns the number of combo entries, or -1 when the adapters cannot be listed; in that case no
// socket is opened and the receive loop idles.
int NET_CONFIG_DLG::EnumerateAdapters() {
    std::vector<platform::adapters::Adapter> adapters;
    if (platform::adapters::enumerate(adapters) != 0) return -1;
    int added = 0;
    for (const auto& adapter : adapters) {
        // `added` is at once the socket slot, the combo index and the printed number, and it
        // advances only when an adapter got both. With three adapters and an unusable second one,
        // the third takes slot 1 and shows as "1. ".
        if (added >= MAX_ADAPTERS) break;
        if (!adapter_is_usable(adapter)) continue;
        const Ipv4& ip = adapter.ipv4.front();
        UdpSocket sock = OpenAdapterSocket(&ip);
        if (!sock.valid()) continue;
        std::string description = adapter.description.substr(0, kMaxDescriptionBytes);
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%d. ", added);
        std::string entry = prefix + description + " (IP: " + ipv4_text(ip) + ")\n";
        adapter_sockets_[static_cast<std::size_t>(added)] = std::move(sock);
        adapter_combo_.AddString(entry);
        ++added;
    }
    // Slot 0 is the fallback elsewhere in the dialog, so it gets a socket on any address and an
    // entry of its own, and the count returned is 1.
    if (added == 0) {
        adapter_sockets_[0] = OpenAdapterSocket(nullptr);
        adapter_combo_.AddString(ui::tr("无"));
        return 1;
    }
    return added;
}

bool NET_CONFIG_DLG::adapter_socket_valid(int slot) const {
    // The range test comes first, so the negative index of an empty selection is turned down
    // before it can index the array.
    return slot >= 0 && slot < MAX_ADAPTERS &&
           adapter_sockets_[static_cast<std::size_t>(slot)].valid();
}

bool NET_CONFIG_DLG::adapter_socket_address(int slot, Ipv4& address, std::uint16_t& port) const {
    return adapter_socket_valid(slot) &&
           adapter_sockets_[static_cast<std::size_t>(slot)].local_address(address, port);
}

void NET_CONFIG_DLG::OnAdapterChange() {
    int previous = selected_adapter_.load();
    int chosen = adapter_combo_.GetCurSel();
    // An entry without a usable socket falls back to slot 0. The comparison with `previous` comes
    // after that, so falling back to the slot already in use keeps the table.
    if (!adapter_socket_valid(chosen)) {
        adapter_combo_.SetCurSel(0);
        chosen = 0;
    }
    // The receive thread reads this index at the start of each pass and moves to the new socket
    // once its current wait ends.
    selected_adapter_.store(chosen);
    if (chosen != previous) EmptyDeviceTable();
    ShowIfAdapterIsDeaf();
}

void NET_CONFIG_DLG::ShowIfAdapterIsDeaf() {
    const UdpSocket& sock = adapter_sockets_[static_cast<std::size_t>(selected_adapter_.load())];
    // The field is cleared only if it still shows one of the two adapter warnings, so the result
    // of a command survives. SetResult stores translated text, hence the comparison with the
    // translations.
    const std::string shown = result_.GetWindowText();
    if (sock.port_taken()) {
        SetResult(kPortTakenText);
    } else if (sock.deaf_to_broadcasts()) {
        SetResult(kDeafAdapterText);
    } else if (shown == ui::tr(kDeafAdapterText) || shown == ui::tr(kPortTakenText)) {
        SetResult("");
    }
}

bool NET_CONFIG_DLG::OnInitDialog() {
    ui::Dialog::OnInitDialog();
    EnumerateAdapters();
    adapter_combo_.SetCurSel(0);

    device_list_.InsertColumn(0, ui::tr("别名"), ui::Align::Left, 160);
    device_list_.InsertColumn(1, "IP", ui::Align::Left, 100);
    device_list_.InsertColumn(2, "MAC", ui::Align::Left, 120);
    device_list_.InsertColumn(3, ui::tr("版本"), ui::Align::Left, 50);
    device_list_.SetExtendedStyle(device_list_.GetExtendedStyle() | ui::LVS_EX_FULLROWSELECT |
                                  ui::LVS_EX_HEADERDRAGDROP | ui::LVS_EX_DOUBLEBUFFER);

    device_table_.clear();
    for (auto& slot : reply_queue_) delete[] slot.exchange(nullptr);

    ShowIfAdapterIsDeaf();

    // Must be stored before the thread starts: ReceiveLoop leaves at once if it finds another
    // state.
    thread_state_.store(THREAD_RUNNING);
    receive_thread_ = std::thread(&NET_CONFIG_DLG::ReceiveThread, this);
    SetTimer(DISCOVERY_TIMER, DISCOVERY_PERIOD_MS);
    return true;
}

void NET_CONFIG_DLG::OnCancel() {
    if (receive_thread_.joinable()) {
        // ReceiveLoop notices the request at the top of its next pass and answers with
        // THREAD_STOPPED, which ends the wait below.
        thread_state_.store(THREAD_STOP_ASKED);
        while (thread_state_.load() == THREAD_STOP_ASKED) sleep_ms(50);
        receive_thread_.join();
    }
    // Only now, since the receive thread used these sockets without a lock.
    for (auto& sock : adapter_sockets_) sock.close();
    ui::Dialog::OnCancel();
}

// ---- traffic, discovery and the device table ---------------------------------------

long NET_CONFIG_DLG::SendPacket(std::uint8_t* packet) {
    UdpSocket& sock = adapter_sockets_[static_cast<std::size_t>(selected_adapter_.load())];
    // Command, address and payload must be final before this call, because the tag covers the
    // header. Page packets of a transfer come through here too, on the receive thread.
    complete_request(packet, product_name_);
    return sock.send_to(packet, MGMT_PACKET_SIZE, kLimitedBroadcast, MGMT_DEVICE_PORT);
}

int NET_CONFIG_DLG::ReceiveThread(NET_CONFIG_DLG* window) {
    window->ReceiveLoop();
    return 0;
}

void NET_CONFIG_DLG::ReceiveLoop() {
    std::unique_ptr<std::uint8_t[]> buffer;
    while (thread_state_.load() == THREAD_RUNNING) {
        UdpSocket& sock = adapter_sockets_[static_cast<std::size_t>(selected_adapter_.load())];
        // Sleeping keeps the loop from spinning while there is no socket to wait on.
        if (!sock.valid()) {
            sleep_ms(50);
            continue;
        }
        // Allocates only on the first pass and after QueueReply has given the last buffer away;
        // otherwise the same one is reused.
        if (!buffer) buffer = std::make_unique<std::uint8_t[]>(RECEIVE_BUFFER_SIZE);
        // Stands ahead of the wait so that a transfer moves on even when no datagram arrives.
        if (transfer_.running()) RunTransferStep();
        if (sock.wait_readable(RECEIVE_WAIT_US) <= 0) continue;
        long n = sock.recv_from(buffer.get(), RECEIVE_BUFFER_SIZE);
        if (n <= 0) continue;
        const ReceiveAction action =
            receive_action(buffer.get(), static_cast<std::size_t>(n), transfer_.running());
        if (action == ReceiveAction::Ignore) continue;
        if (action == ReceiveAction::OpenFailed) {
            // Only the latest failure waits for the window, however many arrive.
            PostMessageReplacing(WM_MGMT_OPEN_FAILED, packet_command(buffer.get()),
                                 packet_param(buffer.get()));
            continue;
        }
        // Page echoes belong to a running file-area transfer, never to the window.
        if (action == ReceiveAction::PageEcho) {
            HandlePageEcho(buffer.get());
            continue;
        }
        QueueReply(buffer);
        // The window drains the whole queue on each notice, so one waiting is enough:
        // a flood cannot grow the window's event queue.
        PostMessageReplacing(WM_MGMT_REPLY, 0, 0);
    }
    // The last thing the loop does: OnCancel waits for this state before it joins.
    thread_state_.store(THREAD_STOPPED);
}

void NET_CONFIG_DLG::QueueReply(std::unique_ptr<std::uint8_t[]>& buffer) {
    for (auto& slot : reply_queue_) {
        // Has to be reset for each slot, because a failed exchange writes the slot's pointer into
        // it; left so, the next comparison would no longer test for an empty slot.
        std::uint8_t* expected = nullptr;
        if (slot.compare_exchange_strong(expected, buffer.get())) {
            // The slot owns the array now, and the window thread may already have freed it.
            // release() only drops the pointer; the bytes must not be touched after the exchange.
            buffer.release();
            return;
        }
    }
    // Every slot is taken: the packet is lost and the buffer is reused.
}

int NET_CONFIG_DLG::queued_replies() const {
    int count = 0;
    // Slots are read one after another while the receive thread may fill them, so the sum is only
    // a snapshot.
    for (const auto& slot : reply_queue_) count += slot.load() != nullptr ? 1 : 0;
    return count;
}

std::intptr_t NET_CONFIG_DLG::OnMgmtReply() {
    // Slot order is not strictly arrival order. A reply put into a slot already passed waits for
    // the next notice, which QueueReply's caller posts after queueing, while a later one landing
    // further on is handled in this scan.
    for (auto& slot : reply_queue_) {
        // Most slots are empty: look before taking, which costs a locked exchange.
        if (slot.load(std::memory_order_relaxed) == nullptr) continue;
        // The exchange, not the relaxed look above, makes the bytes written by the receive thread
        // visible here. The unique_ptr then frees the packet on every path.
        std::unique_ptr<std::uint8_t[]> packet(slot.exchange(nullptr));
        if (!packet) continue;
        if (packet_command(packet.get()) == REPLY_DISCOVER) {
            UpdateDeviceTable(packet.get());
        } else {
            HandleAddressedReply(packet.get());
        }
    }
    return 0;
}

void NET_CONFIG_DLG::OnTimer(int id) {
    // Timers other than the discovery one are passed on to the default handling.
    if (id != DISCOVERY_TIMER) {
        Default(ui::Message{ui::WM_TIMER, id, 0, id, 0});
        return;
    }
    MgmtPacket packet;
    build_discovery_request(packet.data());
    SendPacket(packet.data());
}

int NET_CONFIG_DLG::UpdateDeviceTable(std::uint8_t* reply) {
    DeviceTableChange change;
    const int index = device_table_.update(reply, change);
    if (index < 0) return -1;
    // The list row must exist before its cells can be set, and it goes in at the table's own
    // index: SelectedRow uses a list index to address the table, so both must keep the same order.
    if (change.inserted) device_list_.InsertItem(index, "");
    for (const DeviceTableChange::Cell& cell : change.cells) {
        device_list_.SetItemText(
            index, cell.column,
            cell.column == COLUMN_ALIAS ? platform::text::from_ansi(cell.text) : cell.text);
    }
    return index;
}

void NET_CONFIG_DLG::EmptyDeviceTable() {
    // Table and list are emptied together; a list row without its record would break the shared
    // index.
    device_table_.clear();
    device_list_.DeleteAllItems();
}

void NET_CONFIG_DLG::OnRefresh() {
    // Sends nothing itself: the rows come back with the answers to the next timer request.
    EmptyDeviceTable();
}

// ---- device commands and their results ---------------------------------------------

void NET_CONFIG_DLG::LoadKey() {
    std::string text = platform::text::to_ansi(password_.GetWindowText());
    // The cut is made after the conversion, so it counts ANSI bytes, not characters.
    load_key_text(std::string_view(text).substr(0, kKeyTextMax));
}

int NET_CONFIG_DLG::SelectedRow() const {
    int selected = device_list_.GetFirstSelectedItem();
    return (selected >= 0 && selected < row_count()) ? selected : -1;
}

void NET_CONFIG_DLG::SetResult(const char* utf8) {
    result_.SetWindowText(ui::tr(utf8));
}

void NET_CONFIG_DLG::RefuseInBox(const char* utf8) {
    ui::MessageBox(this, ui::tr(utf8), ui::MB_OK);
}

int NET_CONFIG_DLG::SendToDevice(int row_index, std::uint8_t* packet) {
    if (row_index < 0 || row_index >= row_count()) return -1;
    const DeviceRecord& target = row(row_index);
    address_packet(packet, target);
    // Set before sending, because HandleAddressedReply matches answers against it. A transfer uses
    // the same target, which is one reason why commands are refused while one runs.
    flash_image_->target = target_of(target);
    return static_cast<int>(SendPacket(packet));
}

bool NET_CONFIG_DLG::CommandPreamble() {
    // Checked before LoadKey, so that a running transfer does not have the key changed between its
    // pages.
    if (transfer_.running()) {
        RefuseInBox(platform::kTextTransferRunning);
        return false;
    }
    LoadKey();
    if (SelectedRow() < 0) {
        RefuseInBox(platform::kTextNoBoxSelected);
        return false;
    }
    SetResult("");
    return true;
}

std::intptr_t NET_CONFIG_DLG::OnDeviceDoubleClick() {
    if (transfer_.running()) {
        RefuseInBox(platform::kTextTransferRunning);
        return 0;
    }
    SetResult("");
    LoadKey();
    int selected = SelectedRow();
    // Unlike CommandPreamble, a double click with no row under it ends without a message.
    if (selected < 0) return 0;
    MgmtPacket packet;
    build_query_config(packet.data());
    SendToDevice(selected, packet.data());
    return 0;
}

void NET_CONFIG_DLG::OnReboot() {
    if (!CommandPreamble()) return;
    MgmtPacket packet;
    build_reboot(packet.data());
    SendToDevice(SelectedRow(), packet.data());
}

void NET_CONFIG_DLG::OnWriteConfig() {
    if (!CommandPreamble()) return;
    MgmtPacket packet;
    build_write_config(packet.data(), ConfigRecord{});
    CollectDeviceConfig(packet_payload(packet.data()));
    // Read back from the packet, so the settings checked and shown in the question are the very
    // bytes that will be sent.
    const ConfigRecord config = read_config_record(packet_payload(packet.data()));
    if (const auto refusal = settings_refusal(config)) {
        RefuseSettings(*refusal);
        return;
    }
    const int selected = SelectedRow();
    // The question is skipped only when the settings on show were read from this same box. After a
    // yes, ConfirmSettingsWrite has made sure that `selected` still names it.
    if (!SettingsCameFrom(target_of(row(selected))) && !ConfirmSettingsWrite(selected, config)) {
        return;
    }
    SendToDevice(selected, packet.data());
}

void NET_CONFIG_DLG::RefuseSettings(const SettingsRefusal& refusal) {
    const bool chinese = ui::current_language() == ui::Language::Chinese;
    ui::MessageBox(this, chinese ? refusal.chinese : refusal.english,
                   ui::MB_OK | ui::MB_ICONWARNING);
}

bool NET_CONFIG_DLG::SettingsCameFrom(const TargetBox& box) const {
    // False until a box's settings have been recorded; after that, both mac and device_id must
    // agree.
    return settings_source_ && settings_source_->mac == box.mac &&
           settings_source_->device_id == box.device_id;
}

void NET_CONFIG_DLG::SettingsShownFrom(const std::uint8_t* reply) {
    TargetBox source;
    std::memcpy(source.mac.data(), packet_mac(reply), MAC_SIZE);
    std::memcpy(source.device_id.data(), packet_device_id(reply), DEVICE_ID_SIZE);
    settings_source_ = source;
    settings_shown_ = read_config_record(packet_payload(reply));
    const int index = device_table_.find(source.mac);
    // The name is kept as text because the row may be gone when the question is asked. A box
    // without a row is named by its mac alone.
    settings_source_name_ = index >= 0 ? box_name(platform::text::from_ansi(row(index).alias),
                                                  row(index).ip_text, source.mac)
                                       : mac_text(source.mac);
}

// Settings that were not read from the box about to get them may be another box's, or
// the placeholders: a wrong address there takes the box off the network, so ask first.
bool NET_CONFIG_DLG::ConfirmSettingsWrite(int row_index, const ConfigRecord& config) {
    const bool chinese = ui::current_language() == ui::Language::Chinese;
    const DeviceRecord& box = row(row_index);
    // A copy, because the message box below lets replies and refreshes change the table; `box`
    // must not be used after it.
    const TargetBox target = target_of(box);
    SettingsOrigin origin;
    origin.read = settings_source_.has_value();
    origin.box = settings_source_name_;
    // Edited means different from the settings as they were read; with nothing read there is
    // nothing to compare.
    origin.edited = origin.read && !same_settings(config, settings_shown_);
    const std::string alias = platform::text::from_ansi(config.alias_text());
    const std::string question = settings_write_question(
        box_name(platform::text::from_ansi(box.alias), box.ip_text, box.mac), origin,
        settings_lines(config, alias, chinese), chinese);
    // The second button, No, is the default, so a hasty Enter does not write.
    if (ui::MessageBox(this, question, ui::MB_YESNO | ui::MB_ICONQUESTION | ui::MB_DEFBUTTON2) !=
        ui::IDYES) {
        return false;
    }
    // The question ran the window's events: the selection must still be that box.
    const int selected = SelectedRow();
    if (selected != row_index) return false;
    // The same row number is not enough: after a refresh another box may sit in that row, so its
    // mac and device_id are compared as well.
    const TargetBox now = target_of(row(selected));
    return now.mac == target.mac && now.device_id == target.device_id;
}

void NET_CONFIG_DLG::OnSetPassword() {
    if (!CommandPreamble()) return;
    std::string fresh = platform::text::to_ansi(new_password_.GetWindowText());
    std::string again = platform::text::to_ansi(new_password_again_.GetWindowText());
    // Both texts are checked before a packet is built, so a refused password sends nothing. The
    // key in use was loaded from password_, not from the new text.
    if (const platform::Error refusal = password_change_refusal(fresh, again); refusal.failed()) {
        RefuseInBox(platform::error_part_text(refusal));
        return;
    }
    MgmtPacket packet;
    build_password_change(packet.data(), fresh);
    SendToDevice(SelectedRow(), packet.data());
}

void NET_CONFIG_DLG::OnEraseFirmware() {}

void NET_CONFIG_DLG::HandleAddressedReply(std::uint8_t* packet) {
    // The target is the one stored by the last send. An ignored reply leaves the result field as
    // it was.
    const ReplyKind kind = classify_reply(packet, flash_image_->target);
    if (kind == ReplyKind::Ignore) return;
    if (kind == ReplyKind::Config) ShowDeviceConfig(packet);
    SetResult(platform::error_part_text(reply_result(kind)));
}

std::intptr_t NET_CONFIG_DLG::OnOpenFailed(std::intptr_t command, std::intptr_t param) {
    // The receive thread posts the two header words as message arguments, so no packet has to be
    // kept; the casts bring them back to 16 bits.
    SetResult(platform::error_part_text(open_failure_result(static_cast<std::uint16_t>(command),
                                                            static_cast<std::uint16_t>(param))));
    return 0;
}

// ---- the file-area transfer -----------------------------------------------------------

void NET_CONFIG_DLG::OnWriteFile() {
    if (transfer_.running()) {
        RefuseInBox("已经处于写入文件当中，请稍后！");
        return;
    }
    LoadKey();
    int selected = SelectedRow();
    if (selected < 0) {
        RefuseInBox(platform::kTextNoBoxSelected);
        return;
    }
    SetResult("");
    // Clears the bytes and page states of an earlier transfer, so it must come before the image is
    // built and only while no transfer runs.
    flash_image_->Reset();
    // 0x2000 / 256 is page 32, the first page after the one holding the table location words.
    int offset = MESSAGE_TABLE_IMAGE_OFFSET;
    if (BuildFileImage(offset) < 0) return;  // the hook has told the user
    // Image and target must be complete before Arm, since the receive thread works from them
    // afterwards.
    flash_image_->target = target_of(row(selected));
    // The receive thread sends the first page on its next pass.
    transfer_.Arm();
}

int NET_CONFIG_DLG::SendNextPage() {
    return transfer_.SendNextPage();
}

void NET_CONFIG_DLG::RunTransferStep() {
    // Runs on the receive thread, so the failure is posted (lparam -1) instead of being written to
    // the control from here.
    if (transfer_.Step() == FileTransfer::StepResult::kFailed) {
        PostMessage(WM_MGMT_FILE_PROGRESS, 0, -1);
    }
}

void NET_CONFIG_DLG::HandlePageEcho(const std::uint8_t* packet) {
    // Only an accepted echo is reported. The notice carries no count, just lparam 0 for progress.
    if (transfer_.OnPageEcho(packet) == FileTransfer::EchoResult::kAccepted) {
        PostMessage(WM_MGMT_FILE_PROGRESS, 0, 0);
    }
}

std::intptr_t NET_CONFIG_DLG::OnFileProgress(std::intptr_t, std::intptr_t lparam) {
    if (lparam != 0) {
        SetResult("写入失败");
        return 0;
    }
    // Worked out from the page states when the message is handled, so it may already include pages
    // confirmed after the notice was posted.
    result_.SetWindowText(progress_text(*flash_image_, ui::tr("写入完成"), ui::tr("已写入")));
    return 0;
}
