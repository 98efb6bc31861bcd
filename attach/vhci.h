// The attach manager: the exported-device listing of a box, the attached-ports list,
// attach and detach through the host controller drivers, and the manager's lifecycle.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

// 1 for the newer driver, 0 for the older virtual bus driver; 1 at start.
extern std::int32_t use_ude_driver;
// The program's directory with a trailing '/', or "./" when the program's path is
// unavailable. Set by attach_manager_start.
extern std::string module_dir;

void attach_manager_start();
void attach_manager_stop();

// Listing of a box's exported devices into `list` (one TCP round trip); 0, or -1 when
// no connection was made. `stop_flag` nonzero makes every wait give up. One listing
// reads at most USBIP_DEVLIST_MAX_DEVICES devices and lasts at most
// USBIP_DEVLIST_MAX_MS after the connection. When `busids` is given it receives each
// row's bus id as the box's own bytes (what an attach request must carry), row by row.
int list_exported_devices(const std::atomic<std::int32_t>& stop_flag, const std::string& host,
                          platform::ui::ListView& list, std::vector<std::string>* busids = nullptr);
// The OP_REQ_DEVLIST exchange on an open blocking socket; the announced device count
// (0 when none arrived).
int query_exported_devices(const std::string& host, const std::atomic<std::int32_t>& stop_flag,
                           int sock, platform::ui::ListView& list,
                           std::vector<std::string>* busids = nullptr);
// `busid`: the box's bytes, shown converted from the code page.
void fill_port_row(platform::ui::ListView& list, int row, const std::string& busid,
                   std::uint32_t speed, std::uint16_t vendor, std::uint16_t product,
                   const std::string& ip);
void set_cell_text(platform::ui::ListView& list, int row, int column, const std::string& text);
// "未知", "低速", "全速", "高速", or "Error Speed".
const char* speed_text(std::uint32_t speed);

// The chosen driver's device path: 0 with `path` set, or -1 when the driver is absent.
int driver_dev_path(std::string& path);
// Attached-ports refresh, attach and detach (results as the window expects them).
void refresh_attached_ports(platform::ui::ListView& list);
int attach_port(const std::string& host, const std::string& service, const std::string& busid);
int detach_port(std::intptr_t item_data);
