// The attach manager: the exported-device listing of a box, the newer driver's requests,
// the older driver's attach slots, attach and detach through either driver with the
// attached-ports list, driver installation, and the manager's lifecycle.
//
// Everything but the slots runs on the window thread. A request to a driver never
// waits more than platform::devio::kRequestTimeoutMs for its answer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/devio/devio.h"
#include "platform/thread_annotations.h"
#include "platform/ui/ui.h"
#include "usbip/usbip_network.h"
#include "usbip/usbip_windows.h"

// 1 for the newer driver, 0 for the older virtual bus driver; 1 at start.
extern std::int32_t use_ude_driver;
// The program's directory with a trailing '/', or "./" when the program's path is
// unavailable. Set by attach_manager_start.
extern std::string module_dir;

// Starts the attach machinery: module_dir, usb.ids, attach_event and one worker thread
// per attach slot. Stops it: unplugs what the older driver holds for the slots, stops
// the workers and waits for them, frees the names and closes the event. Each is called
// once, around the main window's run; neither throws.
void attach_manager_start();
void attach_manager_stop();

// Set only by the stop, so that it wakes every worker at once; the workers' timed sleep.
extern std::unique_ptr<platform::devio::Event> attach_event;
// A slot's worker: attaches while the slot is active, retrying after 3000 ms and giving
// up after the 21st failed attempt; looks at an idle slot every 50 ms. Ends when the
// slot's stop flag is set, and clears it to say so. 0.
int attach_slot_thread(AttachSlot& slot);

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

// ---- the newer driver -----------------------------------------------------------------
inline constexpr const char* UDE_CLASS_GUID = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";

// Control codes: device type 0x22, buffered, read and write access.
inline constexpr std::uint32_t IOCTL_UDE_PLUGIN = 0x22E000;         // function 0x800
inline constexpr std::uint32_t IOCTL_UDE_UNPLUG = 0x22E004;         // function 0x801
inline constexpr std::uint32_t IOCTL_UDE_LIST_IMPORTED = 0x22E008;  // function 0x802

// Plug-in: 1100 bytes in, the first 8 bytes of the same record back. Little-endian,
// fields in this order; texts NUL-terminated within their fields.
struct ude_plugin_record {
    std::uint32_t size;  // UDE_PLUGIN_RECORD_SIZE
    std::int32_t port;   // 0 on input; the driver's port on output
    char busid[32];
    char service[32];
    char host[1028];  // at most 1025 bytes copied
};
inline constexpr std::size_t UDE_PLUGIN_RECORD_SIZE = 1100;
inline constexpr std::size_t UDE_PLUGIN_REPLY_SIZE = 8;
inline constexpr std::size_t UDE_HOST_COPY_MAX = 1025;
static_assert(sizeof(ude_plugin_record) == UDE_PLUGIN_RECORD_SIZE);
static_assert(offsetof(ude_plugin_record, busid) == 8);
static_assert(offsetof(ude_plugin_record, service) == 40);
static_assert(offsetof(ude_plugin_record, host) == 72);

struct ude_unplug_record {
    std::uint32_t size;  // UDE_UNPLUG_RECORD_SIZE
    std::int32_t port;   // as the listing reported it
};
inline constexpr std::size_t UDE_UNPLUG_RECORD_SIZE = 8;
static_assert(sizeof(ude_unplug_record) == UDE_UNPLUG_RECORD_SIZE);

// Listing: the request is the 4-byte header holding UDE_LIST_REQUEST_WORD; the reply is
// a header (not read) and whole records of 1108 bytes, at most four in the buffer.
struct ude_imported_record {
    std::int32_t port;
    char busid[32];
    char service[32];
    char host[1025];
    std::uint8_t reserved[7];
    std::uint32_t speed;  // USB/IP speed code
    std::uint16_t vendor;
    std::uint16_t product;
};
inline constexpr std::size_t UDE_IMPORTED_RECORD_SIZE = 1108;
inline constexpr std::size_t UDE_LIST_HEADER_SIZE = 4;
inline constexpr std::uint32_t UDE_LIST_REQUEST_WORD =
    UDE_LIST_HEADER_SIZE + UDE_IMPORTED_RECORD_SIZE;
inline constexpr std::size_t UDE_LIST_BUFFER_SIZE = 4436;
static_assert(sizeof(ude_imported_record) == UDE_IMPORTED_RECORD_SIZE);
static_assert(offsetof(ude_imported_record, busid) == 4);
static_assert(offsetof(ude_imported_record, service) == 36);
static_assert(offsetof(ude_imported_record, host) == 68);
static_assert(offsetof(ude_imported_record, speed) == 1100);
static_assert(offsetof(ude_imported_record, vendor) == 1104);
static_assert(offsetof(ude_imported_record, product) == 1106);
static_assert(UDE_LIST_BUFFER_SIZE == UDE_LIST_HEADER_SIZE + 4 * UDE_IMPORTED_RECORD_SIZE);

// Record wire forms (explicit little-endian).
void ude_encode_plugin(const ude_plugin_record& record,
                       std::uint8_t (&out)[UDE_PLUGIN_RECORD_SIZE]);
void ude_encode_unplug(const ude_unplug_record& record,
                       std::uint8_t (&out)[UDE_UNPLUG_RECORD_SIZE]);
void ude_decode_imported(const std::uint8_t* in, ude_imported_record& record);

// The path of the first present interface of the newer driver's class: 0, or -1.
int ude_dev_interface_path(std::string& path);
// The chosen driver's device path (use_ude_driver): 0 with `path` set, or -1 (absent).
int driver_dev_path(std::string& path);
// Each request looks the driver up, opens it, sends one request and closes it again.
// Plug-in: 0 when the driver accepted the device (and answered exactly 8 bytes), -1.
int ude_plugin(const std::string& host, const std::string& service, const std::string& busid);
// The same plug-in, keeping what the driver answered: 0 with `port` the driver's port of
// the device it just took, or -1 with `error` the driver's refusal (an errno value; 0
// when the driver is absent or its answer was short).
int ude_plugin_port(const std::string& host, const std::string& service, const std::string& busid,
                    std::int32_t& port, int& error);
// Unplug: 0, or nonzero (the driver's error code, or -1) on failure.
int ude_unplug(int port);
// Listing into `reply`: 0 with `length` the reply's length (4 plus whole records), or
// -1 (driver absent, request failed, reply of another length).
int ude_list_imported(std::uint8_t (&reply)[UDE_LIST_BUFFER_SIZE], std::size_t& length);

// ---- attach slots of the older driver ---------------------------------------------------
// AttachSlot and its sizes are in usbip/usbip_windows.h (the attach worker works on it).

// The process's eight slots; never freed or moved.
extern AttachSlot attach_slots[ATTACH_SLOT_COUNT];

// Unplugs the slot's port on its own handle when both are there, and sets the port to
// -1. The caller holds the slot's lock.
void unplug_slot_port(AttachSlot& slot) TALV_REQUIRES(slot.lock);

// ---- attach, detach, the attached-ports list --------------------------------------------
// 0 when the attach was handed on (plug-in accepted, or slot booked), negative on failure.
int attach_port(const std::string& host, const std::string& service, const std::string& busid);
// `item` is the attached-ports row's item data: the newer driver's port, or the slot
// index. 0, or nonzero on failure.
int detach_port(std::intptr_t item);
// Refreshes the attached-ports list from the chosen driver.
void refresh_attached_ports(platform::ui::ListView& list);
void refresh_attached_ude(platform::ui::ListView& list);
void refresh_attached_vbus(platform::ui::ListView& list);

// ---- installation ---------------------------------------------------------------------
// Starts the installer (module_dir + "driver/devcon") elevated for the chosen driver and
// returns 0 without waiting; -1 when module_dir is too long for the texts (nothing
// started). The outcome shows only in later presence checks.
int install_driver();
