#include "attach/vhci.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "names/usb_ids.h"
#include "platform/net/tcp.h"
#include "platform/text.h"
#include "usbip/usbip_network.h"

namespace net = platform::net;
using platform::ui::ListView;

namespace {

using platform::text::hex4;

constexpr int kListingConnectMs = 300;

// Rows are only ever removed from the end, so the rows kept keep their indexes.
void trim_rows(ListView& list, int kept) {
    for (int count = list.GetItemCount(); count > kept && count > 0; --count) {
        list.DeleteItem(count - 1);
    }
}

// Like the cells, a row's item data is written only when it changes.
void set_item_data(ListView& list, int row, std::intptr_t data) {
    if (list.GetItemData(row) != data) list.SetItemData(row, data);
}

// The rows of the attached-ports list, in the driver's order.
void write_attached_rows(ListView& list, const std::vector<AttachedRow>& rows) {
    int row = 0;
    for (const AttachedRow& r : rows) {
        fill_port_row(list, row, r.busid, r.speed, r.vendor, r.product, r.host);
        set_item_data(list, row, r.item);
        ++row;
    }
    trim_rows(list, row);
}

}  // namespace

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
                           ListView& list, std::vector<std::string>* busids,
                           std::vector<std::uint32_t>* ids) {
    usbip_devlist reply;
    if (ids != nullptr) ids->clear();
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
        if (ids != nullptr)
            ids->push_back(static_cast<std::uint32_t>(device.udev.idVendor) << 16 |
                           device.udev.idProduct);
        fill_port_row(list, row_index++, raw.back(), device.udev.speed, device.udev.idVendor,
                      device.udev.idProduct, host);
    }
    trim_rows(list, row_index);
    if (busids != nullptr) *busids = std::move(raw);
    return reply.count;
}

int list_exported_devices(const std::atomic<std::int32_t>& stop_flag, const std::string& host,
                          ListView& list, std::vector<std::string>* busids,
                          std::vector<std::uint32_t>* ids) {
    int sock = tcp_connect(host, "3240", kListingConnectMs, &stop_flag);
    if (sock < 0) {
        list.DeleteAllItems();
        if (busids != nullptr) busids->clear();
        if (ids != nullptr) ids->clear();
        return -1;
    }
    net::set_nonblocking(sock, false);
    int result = query_exported_devices(host, stop_flag, sock, list, busids, ids);
    net::close_socket(sock);
    return result >= 0 ? 0 : result;
}

// ---- the attached-ports list ----------------------------------------------------------
void refresh_attached_ude(ListView& list, std::vector<AttachedRow>* shown) {
    std::vector<AttachedRow> rows;
    platform::Error why;
    // A driver that could not be asked leaves the list as it was.
    if (attached_rows(AttachDriver::Ude, rows, why) < 0) return;
    write_attached_rows(list, rows);
    if (shown != nullptr) *shown = std::move(rows);
}

void refresh_attached_vbus(ListView& list, std::vector<AttachedRow>* shown) {
    std::vector<AttachedRow> rows = vbus_attached_rows();
    write_attached_rows(list, rows);
    if (shown != nullptr) *shown = std::move(rows);
}

void refresh_attached_ports(ListView& list, std::vector<AttachedRow>* shown) {
    if (chosen_driver() == AttachDriver::Ude) {
        refresh_attached_ude(list, shown);
    } else {
        refresh_attached_vbus(list, shown);
    }
}
