#include "attach/vhci.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "names/usb_ids.h"
#include "platform/byte_order.h"
#include "platform/net/tcp.h"
#include "platform/shell.h"
#include "platform/sysinfo.h"
#include "platform/text.h"
#include "usbip/usbip_network.h"
#include "usbip/usbip_windows.h"

namespace devio = platform::devio;
namespace net = platform::net;
using platform::ui::ListView;

std::int32_t use_ude_driver = 1;
std::string module_dir;

namespace {

constexpr int kListingConnectMs = 300;

std::string hex4(std::uint16_t id) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(id));
    return text;
}

// Rows are only ever removed from the end, so the rows kept keep their indexes.
void trim_rows(ListView& list, int kept) {
    for (int count = list.GetItemCount(); count > kept && count > 0; --count) {
        list.DeleteItem(count - 1);
    }
}

// Cut to the field (one byte stays for the NUL) and zero-padded.
void copy_text(char* field, std::size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

// ---- lifecycle ------------------------------------------------------------------------
std::unique_ptr<devio::Event> attach_event;

namespace {

constexpr int kIdleLookMs = 50;
constexpr int kRetryMs = 3000;
constexpr std::uint32_t kGiveUpAbove = 20;
constexpr std::size_t kIdsPathSize = 4096;

// The workers' threads, kept so that the stop can also join them once each has said it
// is done; a slot whose thread could not start has none and is never waited for.
std::thread slot_threads[ATTACH_SLOT_COUNT];

void reset_slot(AttachSlot& slot) {
    slot.stop.store(0);
    slot.active.store(0);
    slot.port.store(-1);
    slot.failure_count.store(0);
    std::memset(slot.host, 0, sizeof slot.host);
    std::memset(slot.service, 0, sizeof slot.service);
    std::memset(slot.busid, 0, sizeof slot.busid);
    slot.socket = -1;
    {
        platform::MutexGuard guard(slot.lock);
        slot.driver = devio::Device();
    }
    slot.socket_read_pending.store(0);
    slot.imported = usbip_usb_device{};
    slot.interface_word = 0;
    slot.attempt_running.store(0);
}

bool every_worker_done() {
    for (const AttachSlot& slot : attach_slots) {
        if (slot.stop.load() != 0) return false;
    }
    return true;
}

}  // namespace

int attach_slot_thread(AttachSlot& slot) {
    while (slot.stop.load() == 0) {
        if (slot.active.load() != 0) {
            slot.attempt_running.store(1);
            attach_device_thd_ext(slot);
            slot.attempt_running.store(0);
        }
        if (slot.active.load() != 0) {
            if (slot.failure_count.load() > kGiveUpAbove) {
                slot.active.store(0);
                slot.failure_count.store(0);
            }
            attach_event->wait(kRetryMs);
        } else {
            attach_event->wait(kIdleLookMs);
        }
    }
    slot.stop.store(0);
    return 0;
}

void attach_manager_start() {
    attach_event = std::make_unique<devio::Event>(devio::Event::Reset::Manual, true);
    attach_event->reset();

    module_dir = platform::sysinfo::program_files_dir();
    // A directory too long for the path buffer gives no names rather than a cut path.
    const std::string ids_path = module_dir + "usb.ids";
    if (ids_path.size() < kIdsPathSize) load_usb_ids(ids_path);

    for (AttachSlot& slot : attach_slots) reset_slot(slot);
    for (int i = 0; i < ATTACH_SLOT_COUNT; ++i) {
        AttachSlot& slot = attach_slots[i];
        try {
            slot_threads[i] = std::thread([&slot] { attach_slot_thread(slot); });
        } catch (const std::system_error&) {
            slot_threads[i] = std::thread();
        }
    }
}

void attach_manager_stop() {
    for (int i = 0; i < ATTACH_SLOT_COUNT; ++i) {
        AttachSlot& slot = attach_slots[i];
        {
            platform::MutexGuard guard(slot.lock);
            unplug_slot_port(slot);
        }
        if (slot_threads[i].joinable()) slot.stop.store(1);
        slot.active.store(0);
    }
    if (attach_event) attach_event->set();
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleLookMs));
    } while (!every_worker_done());
    for (std::thread& thread : slot_threads) {
        if (thread.joinable()) thread.join();
    }
    release_usb_ids();
    attach_event.reset();
}

// ---- rows -----------------------------------------------------------------------------
const char* speed_text(std::uint32_t speed) {
    static const char* const kTexts[] = {"未知", "低速", "全速", "高速"};
    return speed < std::size(kTexts) ? kTexts[speed] : "Error Speed";
}

void set_cell_text(ListView& list, int row, int column, const std::string& text) {
    if (list.GetItemText(row, column) == text) return;
    list.SetItemText(row, column, text);
}

void fill_port_row(ListView& list, int row, const std::string& busid, std::uint32_t speed,
                   std::uint16_t vendor, std::uint16_t product, const std::string& ip) {
    // The bus id comes in the box's code page, as its alias does, and shows by the same
    // rule; the same bytes always give the same text, so a steady list writes nothing.
    const std::string shown = platform::text::from_ansi(busid);
    if (row >= list.GetItemCount()) {
        list.InsertItem(row, shown);
    } else {
        set_cell_text(list, row, 0, shown);
    }
    set_cell_text(list, row, 1, platform::ui::tr(speed_text(speed)));
    const char* vendor_name = lookup_vendor_name(vendor);
    set_cell_text(list, row, 2, vendor_name != nullptr ? std::string(vendor_name) : hex4(vendor));
    const char* product_name = lookup_product_name(vendor, product);
    set_cell_text(list, row, 3,
                  product_name != nullptr ? std::string(product_name) : hex4(product));
    set_cell_text(list, row, 4, ip);
}

// ---- exported-device listing ----------------------------------------------------------
namespace {

// The box's own bytes of a bus id: up to its first NUL, or all 32 bytes without one.
std::string busid_bytes(const usbip_usb_device& device) {
    return std::string(device.busid, strnlen(device.busid, sizeof device.busid));
}

}  // namespace

int query_exported_devices(const std::string& host, const std::atomic<std::int32_t>& stop, int sock,
                           ListView& list, std::vector<std::string>* busids) {
    usbip_devlist reply;
    if (usbip_query_devlist(sock, stop, reply) < 0) {
        trim_rows(list, 0);
        if (busids != nullptr) busids->clear();
        return 0;
    }
    if (reply.failed_interface >= 0) {
        usbip_err("recv usb_interface[%d]\n", reply.failed_interface);
    } else if (reply.failed_device >= 0) {
        usbip_err("recv usb_device[%d]\n", reply.failed_device);
    }
    std::vector<std::string> raw;
    int row_index = 0;
    for (const usbip_exported_device& device : reply.devices) {
        raw.push_back(busid_bytes(device.udev));
        fill_port_row(list, row_index++, raw.back(), device.udev.speed, device.udev.idVendor,
                      device.udev.idProduct, host);
    }
    trim_rows(list, row_index);
    if (busids != nullptr) *busids = std::move(raw);
    return reply.count;
}

int list_exported_devices(const std::atomic<std::int32_t>& stop_flag, const std::string& host,
                          ListView& list, std::vector<std::string>* busids) {
    int sock = tcp_connect(host, "3240", kListingConnectMs, &stop_flag);
    if (sock < 0) {
        list.DeleteAllItems();
        if (busids != nullptr) busids->clear();
        return -1;
    }
    net::set_nonblocking(sock, false);
    int result = query_exported_devices(host, stop_flag, sock, list, busids);
    net::close_socket(sock);
    return result >= 0 ? 0 : result;
}

// ---- the newer driver -----------------------------------------------------------------
void ude_encode_plugin(const ude_plugin_record& r, std::uint8_t (&out)[UDE_PLUGIN_RECORD_SIZE]) {
    platform::store_le32(out + offsetof(ude_plugin_record, size), r.size);
    platform::store_le32(out + offsetof(ude_plugin_record, port),
                         static_cast<std::uint32_t>(r.port));
    std::memcpy(out + offsetof(ude_plugin_record, busid), r.busid, sizeof r.busid);
    std::memcpy(out + offsetof(ude_plugin_record, service), r.service, sizeof r.service);
    std::memcpy(out + offsetof(ude_plugin_record, host), r.host, sizeof r.host);
}

void ude_encode_unplug(const ude_unplug_record& r, std::uint8_t (&out)[UDE_UNPLUG_RECORD_SIZE]) {
    platform::store_le32(out + offsetof(ude_unplug_record, size), r.size);
    platform::store_le32(out + offsetof(ude_unplug_record, port),
                         static_cast<std::uint32_t>(r.port));
}

void ude_decode_imported(const std::uint8_t* in, ude_imported_record& r) {
    r.port =
        static_cast<std::int32_t>(platform::load_le32(in + offsetof(ude_imported_record, port)));
    std::memcpy(r.busid, in + offsetof(ude_imported_record, busid), sizeof r.busid);
    std::memcpy(r.service, in + offsetof(ude_imported_record, service), sizeof r.service);
    std::memcpy(r.host, in + offsetof(ude_imported_record, host), sizeof r.host);
    std::memcpy(r.reserved, in + offsetof(ude_imported_record, reserved), sizeof r.reserved);
    r.speed = platform::load_le32(in + offsetof(ude_imported_record, speed));
    r.vendor = platform::load_le16(in + offsetof(ude_imported_record, vendor));
    r.product = platform::load_le16(in + offsetof(ude_imported_record, product));
}

int ude_dev_interface_path(std::string& path) {
    path.clear();
    std::vector<devio::InterfaceInfo> interfaces;
    if (devio::list_interfaces(UDE_CLASS_GUID, interfaces) < 0) return -1;
    if (interfaces.empty() || interfaces.front().path.empty()) return -1;
    path = interfaces.front().path;
    return 0;
}

int driver_dev_path(std::string& path) {
    path.clear();
    if (use_ude_driver != 0) return ude_dev_interface_path(path);
    char buffer[1024] = {};
    if (usbip_vbus_dev_node_name(buffer, sizeof buffer - 1) == nullptr) return -1;
    path = buffer;
    return 0;
}

namespace {

// The frame of every request to the newer driver: look it up, open it, send one
// request, close it. True when the driver accepted the request.
bool ude_request(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                 std::size_t& returned, int& error) {
    returned = 0;
    error = 0;
    std::string path;
    if (driver_dev_path(path) < 0) return false;
    devio::Device device = devio::Device::open(path, error);
    if (!device.valid()) return false;
    bool ok = device.control(code, in, out, returned);
    if (!ok) error = devio::last_error();
    device.close();
    return ok;
}

}  // namespace

int ude_plugin_port(const std::string& host, const std::string& service, const std::string& busid,
                    std::int32_t& port, int& error) {
    port = -1;
    ude_plugin_record record{};
    record.size = UDE_PLUGIN_RECORD_SIZE;
    copy_text(record.busid, sizeof record.busid, busid);
    copy_text(record.service, sizeof record.service, service);
    copy_text(record.host, UDE_HOST_COPY_MAX + 1, host);
    std::uint8_t in[UDE_PLUGIN_RECORD_SIZE];
    ude_encode_plugin(record, in);
    std::uint8_t out[UDE_PLUGIN_REPLY_SIZE] = {};
    std::size_t returned = 0;
    if (!ude_request(IOCTL_UDE_PLUGIN, in, out, returned, error)) return -1;
    if (returned != UDE_PLUGIN_REPLY_SIZE) return -1;
    port = static_cast<std::int32_t>(platform::load_le32(out + offsetof(ude_plugin_record, port)));
    return 0;
}

int ude_plugin(const std::string& host, const std::string& service, const std::string& busid) {
    std::int32_t port = -1;
    int error = 0;
    return ude_plugin_port(host, service, busid, port, error);
}

int ude_unplug(int port) {
    std::uint8_t in[UDE_UNPLUG_RECORD_SIZE];
    ude_encode_unplug({UDE_UNPLUG_RECORD_SIZE, port}, in);
    std::size_t returned = 0;
    int error = 0;
    if (ude_request(IOCTL_UDE_UNPLUG, in, {}, returned, error)) return 0;
    return error != 0 ? error : -1;
}

int ude_list_imported(std::uint8_t (&reply)[UDE_LIST_BUFFER_SIZE], std::size_t& length) {
    length = 0;
    std::memset(reply, 0, sizeof reply);
    platform::store_le32(reply, UDE_LIST_REQUEST_WORD);
    std::uint8_t header[UDE_LIST_HEADER_SIZE];
    std::memcpy(header, reply, sizeof header);
    std::size_t returned = 0;
    int error = 0;
    if (!ude_request(IOCTL_UDE_LIST_IMPORTED, header, reply, returned, error)) return -1;
    if (returned < UDE_LIST_HEADER_SIZE ||
        (returned - UDE_LIST_HEADER_SIZE) % UDE_IMPORTED_RECORD_SIZE != 0) {
        return -1;
    }
    length = returned;
    return 0;
}

// ---- attach slots ---------------------------------------------------------------------
AttachSlot attach_slots[ATTACH_SLOT_COUNT];

void unplug_slot_port(AttachSlot& slot) {
    std::int32_t port = slot.port.load();
    if (slot.driver.valid() && port >= 0) vbus_unplug(slot.driver, port);
    slot.port.store(-1);
}

namespace {

bool slot_holds(const AttachSlot& slot, const std::string& host, const std::string& service,
                const std::string& busid) {
    return host == slot.host && service == slot.service && busid == slot.busid;
}

// Free for a new device: not wanted, not plugged, and no attempt of its worker still
// reading the texts.
bool slot_is_free(const AttachSlot& slot) {
    return slot.active.load() == 0 && slot.port.load() == -1 && slot.attempt_running.load() == 0;
}

int attach_vbus(const std::string& host, const std::string& service, const std::string& busid) {
    char path[1024] = {};
    if (usbip_vbus_dev_node_name(path, sizeof path - 1) == nullptr) return -1;
    for (AttachSlot& slot : attach_slots) {
        if (!slot_holds(slot, host, service, busid)) continue;
        slot.failure_count.store(0);
        slot.active.store(1);
        return 0;
    }
    for (AttachSlot& slot : attach_slots) {
        if (!slot_is_free(slot)) continue;
        copy_text(slot.host, sizeof slot.host, host);
        copy_text(slot.service, sizeof slot.service, service);
        copy_text(slot.busid, sizeof slot.busid, busid);
        slot.failure_count.store(0);
        slot.active.store(1);
        return 0;
    }
    return -1;
}

int detach_vbus(std::intptr_t item) {
    if (static_cast<std::uintptr_t>(item) >= ATTACH_SLOT_COUNT) return -1;
    AttachSlot& slot = attach_slots[item];
    {
        platform::MutexGuard guard(slot.lock);
        unplug_slot_port(slot);
    }
    slot.active.store(0);
    return 0;
}

// Like the cells, a row's item data is written only when it changes.
void set_item_data(ListView& list, int row, std::intptr_t data) {
    if (list.GetItemData(row) != data) list.SetItemData(row, data);
}

// The record's text up to its first NUL within the field.
template <std::size_t N>
std::string field_text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

}  // namespace

// ---- attach, detach, the attached-ports list ------------------------------------------
int attach_port(const std::string& host, const std::string& service, const std::string& busid) {
    if (use_ude_driver != 0) return ude_plugin(host, service, busid);
    return attach_vbus(host, service, busid);
}

int detach_port(std::intptr_t item) {
    if (use_ude_driver != 0) return ude_unplug(static_cast<int>(item));
    return detach_vbus(item);
}

void refresh_attached_ude(ListView& list) {
    std::uint8_t reply[UDE_LIST_BUFFER_SIZE];
    std::size_t length = 0;
    if (ude_list_imported(reply, length) < 0) return;
    int row = 0;
    for (std::size_t at = UDE_LIST_HEADER_SIZE; at + UDE_IMPORTED_RECORD_SIZE <= length;
         at += UDE_IMPORTED_RECORD_SIZE) {
        ude_imported_record record;
        ude_decode_imported(reply + at, record);
        const std::string busid = field_text(record.busid);
        if (record.speed == 0 || busid.empty()) continue;
        fill_port_row(list, row, busid.c_str(), record.speed, record.vendor, record.product,
                      field_text(record.host));
        set_item_data(list, row, record.port);
        ++row;
    }
    trim_rows(list, row);
}

void refresh_attached_vbus(ListView& list) {
    int row = 0;
    for (int i = 0; i < ATTACH_SLOT_COUNT; ++i) {
        const AttachSlot& slot = attach_slots[i];
        if (slot.active.load() == 0 || slot.port.load() < 0) continue;
        const usbip_usb_device& device = slot.imported;
        fill_port_row(list, row, field_text(slot.busid).c_str(), device.speed, device.idVendor,
                      device.idProduct, field_text(slot.host));
        set_item_data(list, row, i);
        ++row;
    }
    trim_rows(list, row);
}

void refresh_attached_ports(ListView& list) {
    if (use_ude_driver != 0) {
        refresh_attached_ude(list);
    } else {
        refresh_attached_vbus(list);
    }
}

// ---- installation ---------------------------------------------------------------------
int install_driver() {
    char program[1024];
    char arguments[1024];
    const char* dir = module_dir.c_str();
    const char* inf =
        use_ude_driver != 0 ? "driver/ude/usbip2_ude.inf" : "driver/vhci/USBIPEnum.inf";
    const char* hardware_id = use_ude_driver != 0 ? "ROOT\\USBIP_WIN2\\UDE" : "root\\usbipenum";
    int n = std::snprintf(program, sizeof program, "%sdriver/devcon", dir);
    int m =
        std::snprintf(arguments, sizeof arguments, " install \"%s%s\"  %s ", dir, inf, hardware_id);
    // A cut text would start another program or name another package.
    if (n < 0 || m < 0 || n >= static_cast<int>(sizeof program) ||
        m >= static_cast<int>(sizeof arguments)) {
        return -1;
    }
    // The text's three words reach the installer as three arguments, never as the text
    // itself: a double quote or a blank in the folder's name cannot regroup them.
    platform::shell::execute(platform::shell::Verb::RunAs, program,
                             {"install", module_dir + inf, hardware_id}, module_dir);
    return 0;
}
