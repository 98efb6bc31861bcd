#include "attach/vhci.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "names/usb_ids.h"
#include "platform/net/tcp.h"
#include "platform/sysinfo.h"
#include "usbip/usbip_network.h"

namespace net = platform::net;
using platform::ui::ListView;

std::int32_t use_ude_driver = 1;
std::string module_dir;

namespace {

constexpr int kListingConnectMs = 300;
constexpr int kReceiveWaitMs = 3000;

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

int receive(int sock, void* buffer, std::size_t length, const std::atomic<std::int32_t>& stop) {
    return usbip_xmit(sock, buffer, length, 0, kReceiveWaitMs, &stop);
}

}  // namespace

// ---- lifecycle ------------------------------------------------------------------------
void attach_manager_start() {
    module_dir = platform::sysinfo::program_files_dir();
    load_usb_ids(module_dir + "usb.ids");
}

void attach_manager_stop() {
    release_usb_ids();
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

void fill_port_row(ListView& list, int row, const char* busid, std::uint32_t speed,
                   std::uint16_t vendor, std::uint16_t product, const std::string& ip) {
    if (row >= list.GetItemCount()) {
        list.InsertItem(row, busid);
    } else {
        set_cell_text(list, row, 0, busid);
    }
    set_cell_text(list, row, 1, speed_text(speed));
    const char* vendor_name = lookup_vendor_name(vendor);
    set_cell_text(list, row, 2, vendor_name != nullptr ? std::string(vendor_name) : hex4(vendor));
    const char* product_name = lookup_product_name(vendor, product);
    set_cell_text(list, row, 3,
                  product_name != nullptr ? std::string(product_name) : hex4(product));
    set_cell_text(list, row, 4, ip);
}

// ---- exported-device listing ----------------------------------------------------------
int query_exported_devices(const std::string& host, const std::atomic<std::int32_t>& stop, int sock,
                           ListView& list) {
    int kept = 0;
    std::int32_t count = 0;
    std::uint16_t code = OP_REP_DEVLIST;
    unsigned char count_bytes[4];
    if (usbip_send_op_common(sock, OP_REQ_DEVLIST) < 0 ||
        usbip_recv_op_common(sock, stop, code) < 0 ||
        receive(sock, count_bytes, sizeof count_bytes, stop) < 0) {
        trim_rows(list, 0);
        return 0;
    }
    count = static_cast<std::int32_t>(load_be32(count_bytes));
    // Records are read one by one, never sized by the announced count, so a count that
    // the box cannot back with records ends at the first record that does not come.
    int i = 0;
    for (; i < count; ++i) {
        usbip_usb_device device;
        std::memset(&device, 0, sizeof device);
        if (receive(sock, &device, sizeof device, stop) < 0) {
            usbip_err("recv usb_device[%d]\n", i);
            break;
        }
        usb_device_correct_endian(device);
        // The box's text may fill its field without a terminator.
        const std::string busid(device.busid, strnlen(device.busid, sizeof device.busid));
        fill_port_row(list, i, busid.c_str(), device.speed, device.idVendor, device.idProduct,
                      host);
        bool interfaces_complete = true;
        for (int j = 0; j < device.bNumInterfaces; ++j) {
            std::uint32_t scratch = 0;
            if (receive(sock, &scratch, sizeof scratch, stop) < 0) {
                usbip_err("recv usb_interface[%d]\n", j);
                interfaces_complete = false;
                break;
            }
        }
        if (!interfaces_complete) break;
    }
    kept = i;
    trim_rows(list, kept);
    return count;
}

int list_exported_devices(const std::atomic<std::int32_t>& stop_flag, const std::string& host,
                          ListView& list) {
    int sock = tcp_connect(host, "3240", kListingConnectMs, &stop_flag);
    if (sock < 0) {
        list.DeleteAllItems();
        return -1;
    }
    net::set_nonblocking(sock, false);
    int result = query_exported_devices(host, stop_flag, sock, list);
    net::close_socket(sock);
    return result >= 0 ? 0 : result;
}

// ---- drivers --------------------------------------------------------------------------
// No host controller driver is supported in this build yet: the lookups find none, and
// attach and detach fail the way they do when the driver is absent.
int driver_dev_path(std::string& path) {
    path.clear();
    return -1;
}

void refresh_attached_ports(ListView& list) {
    // With the newer driver a failed listing leaves the list as it is; with the older
    // one, no slot holds a port, so nothing is listed.
    if (use_ude_driver != 0) return;
    trim_rows(list, 0);
}

int attach_port(const std::string&, const std::string&, const std::string&) {
    return -1;
}

int detach_port(std::intptr_t) {
    return -1;
}
