// The attach manager as the window sees it. On Linux this header is the list-view writer:
// the exported-device listing of a box and the attached-ports list written into list
// views. It also brings in the window-free core it writes from: the newer driver's
// client (attach/ude_client.h), the older driver's slots, attach, detach and the
// manager's life cycle (attach/attach_manager.h), and installation
// (attach/driver_install.h). Programs without a window use those headers alone.
//
// Everything but the slots runs on the window thread. A request to a driver never
// waits more than devio::kRequestTimeoutMs for its answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "attach/attach_manager.h"
#include "attach/driver_install.h"
#include "attach/ude_client.h"
#include "platform/ui/ui.h"

// Listing of a box's exported devices into `list` (one TCP round trip); 0, or -1 when
// no connection was made. `stop_flag` nonzero makes every wait give up. One listing
// reads at most USBIP_DEVLIST_MAX_DEVICES devices and lasts at most
// USBIP_DEVLIST_MAX_MS after the connection. When `busids` is given it receives each
// row's bus id as the box's own bytes (what an attach request must carry), row by row;
// `ids` each row's vendor (high 16 bits) and product (low 16 bits).
int list_exported_devices(const std::atomic<std::int32_t>& stop_flag, const std::string& host,
                          platform::ui::ListView& list, std::vector<std::string>* busids = nullptr,
                          std::vector<std::uint32_t>* ids = nullptr);
// The OP_REQ_DEVLIST exchange on an open blocking socket; the announced device count
// (0 when none arrived).
int query_exported_devices(const std::string& host, const std::atomic<std::int32_t>& stop_flag,
                           int sock, platform::ui::ListView& list,
                           std::vector<std::string>* busids = nullptr,
                           std::vector<std::uint32_t>* ids = nullptr);
// `busid`: the box's bytes, shown converted from the code page.
void fill_port_row(platform::ui::ListView& list, int row, const std::string& busid,
                   std::uint32_t speed, std::uint16_t vendor, std::uint16_t product,
                   const std::string& ip);
void set_cell_text(platform::ui::ListView& list, int row, int column, const std::string& text);
// "未知", "低速", "全速", "高速", or "Error Speed".
const char* speed_text(std::uint32_t speed);

// Refreshes the attached-ports list from the chosen driver; each row's item data is
// what detach_port takes. `shown`, when given, receives the rows as written (left as it
// was when the driver could not be asked).
void refresh_attached_ports(platform::ui::ListView& list,
                            std::vector<AttachedRow>* shown = nullptr);
void refresh_attached_ude(platform::ui::ListView& list, std::vector<AttachedRow>* shown = nullptr);
void refresh_attached_vbus(platform::ui::ListView& list, std::vector<AttachedRow>* shown = nullptr);
