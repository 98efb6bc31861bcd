// The older virtual bus driver (usbvbus): finding and opening its device, its port
// status, plug-in and unplug requests with their records; the attach slots and the
// attach worker's attachment (connect, list, import, plug in, forward, unplug).
//
// On Linux the driver is the usbip_vbus_driver daemon (drivers/vbus), reached only
// through devio/: its device is found in the device registry by class GUID and
// hardware id, and its requests are framed on that registry's socket. The forwarding
// loop itself is in usbip_forward.h; the driver's codes and record layouts are shared
// with the daemon through contract/vbus_contract.h.
//
// Every failure is a return value plus, when the error log switch is on, an error line
// of the diagnostic log (usbip_network.h); nothing is shown to the user.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "contract/vbus_contract.h"
#include "devio/client/devio.h"
#include "platform/error.h"
#include "platform/thread_annotations.h"
#include "usbip/usbip_forward.h"
#include "usbip/usbip_network.h"

// The driver's codes and record layouts are in contract/vbus_contract.h.

// The plug-in record for an imported device (host order) and its first interface.
vbus_plugin_record vbus_make_plugin_record(const usbip_usb_device& device, std::uint8_t int0_class,
                                           std::uint8_t int0_subclass, std::uint8_t int0_protocol,
                                           int port);
void vbus_encode_plugin(const vbus_plugin_record& record,
                        std::uint8_t (&out)[VBUS_PLUGIN_RECORD_SIZE]);
void vbus_encode_unplug(const vbus_unplug_record& record,
                        std::uint8_t (&out)[VBUS_UNPLUG_RECORD_SIZE]);

// Fills `buffer` (of `size` bytes) with the device path of the first present device of
// the driver's class whose hardware id matches, and returns `buffer`; returns nullptr
// when the driver is not found or its path (with its NUL) does not fit in `size`.
char* usbip_vbus_dev_node_name(char* buffer, std::size_t size);

// An open handle on the driver, or an invalid Device when it is absent or refuses.
devio::Device open_vbus_driver();

// Makes `why` (of a request to the driver that failed with EACCES) say which polkit
// action the driver named when it refused this thread's last request.
void vbus_name_refusal(platform::Error& why);

// The lowest free port, 1 to 127, or -1 (request failed, short status, all in use).
int vbus_get_free_port(devio::Device& driver);

// Plugs the device (host order) into `port`. 0 or -1.
int vbus_plugin(devio::Device& driver, const usbip_usb_device& device, std::uint8_t int0_class,
                std::uint8_t int0_subclass, std::uint8_t int0_protocol, int port);

// Unplugs the device on `port`. 0 or -1.
int vbus_unplug(devio::Device& driver, int port);

// ---- what a port holds, for any program -------------------------------------------------
// The private requests and their sizes are in contract/vbus_contract.h.

// A port's info record: port 0 for a free port; the ids as plugged in (host order) and
// the texts as described (empty when not).
struct vbus_port_info {
    std::uint32_t port = 0;
    std::uint32_t devid = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t version = 0;
    std::uint8_t speed = 0;
    std::uint8_t inum = 0;
    char busid[VBUS_INFO_BUSID_SIZE] = {};
    char host[VBUS_INFO_HOST_SIZE] = {};
};

void vbus_encode_describe(int port, const char* busid, const char* host,
                          std::uint8_t (&out)[VBUS_DESCRIBE_SIZE]);
// 0, or -1 for a record of another size; the texts always end NUL-terminated.
int vbus_decode_port_info(const std::uint8_t* in, std::size_t size, vbus_port_info& out);

// Tells the driver the bus id and box of the device on `port` (texts cut to their
// fields). 0 or -1.
int vbus_describe_port(devio::Device& driver, int port, const char* busid, const char* host);
// What `port` holds. 0, or -1 when the driver does not answer the request.
int vbus_get_port_info(devio::Device& driver, int port, vbus_port_info& out);

// ---- attach slots -----------------------------------------------------------------------
inline constexpr int ATTACH_SLOT_COUNT = 8;
// A slot's buffers start at the forwarding loop's own size (see usbip_forward.h for why).
inline constexpr std::size_t ATTACH_BUFFER_SIZE = USBIP_TRANSFER_BUFFER_SIZE;
// Texts of a booking, each with room for its NUL: a host is a name of at most 255 bytes
// or an address, so 511 leaves room for anything a user types; a service is a port
// number or a short name; a bus id fits the 32-byte field of the USB/IP records
// (USBIP_BUSID_SIZE), 31 characters and the NUL.
inline constexpr std::size_t SLOT_HOST_SIZE = 512;
inline constexpr std::size_t SLOT_SERVICE_SIZE = 64;
inline constexpr std::size_t SLOT_BUSID_SIZE = 32;

// One attachment through the older driver, shared by the window thread and the slot's
// worker. Active, port and failure count are read and written whole without the lock.
// The driver handle is opened, stored and closed only by the worker, under `lock`; the
// window thread touches it only under `lock` (to unplug), and so is every unplug of
// `port` with its reset to -1, so that a port is never unplugged twice or through a
// closed handle. The worker's forwarding loop reads and writes the handle without the
// lock: a handle may serve several threads at once, and only that worker closes it.
struct AttachSlot {
    std::atomic<std::int32_t> stop{0};     // nonzero asks the worker to end (the stop flag)
    std::atomic<std::uint32_t> active{0};  // nonzero: the device is wanted attached
    std::atomic<std::int32_t> port{-1};    // the driver's port, -1 none
    std::atomic<std::uint32_t> failure_count{0};
    char host[SLOT_HOST_SIZE] = {};
    char service[SLOT_SERVICE_SIZE] = {};
    char busid[SLOT_BUSID_SIZE] = {};
    // Written by the worker under `lock` (read by it without); the stop shuts it down
    // under `lock` to wake a worker blocked on it.
    int socket = -1;
    devio::Device driver TALV_GUARDED_BY(lock);
    std::atomic<std::uint32_t> socket_read_pending{0};
    // ATTACH_BUFFER_SIZE bytes each at first; the forwarding loop grows them for larger
    // URBs and they keep that size.
    UsbipTransferBuffer device_to_socket{ATTACH_BUFFER_SIZE};
    UsbipTransferBuffer socket_to_device{ATTACH_BUFFER_SIZE};
    // Host order; written with `port` under `lock`, where readers of another thread take it.
    usbip_usb_device imported{};
    // The cause of the latest failed attempt; stored under `lock` before the failure count
    // grows, so a reader that sees the count grow reads the cause of that attempt or a
    // later one.
    platform::Error last_failure TALV_GUARDED_BY(lock);
    // Interface 0 of the device from the box's list as one word in memory order: class,
    // subclass and protocol in its first three bytes, the record's padding in the last.
    std::uint32_t first_interface_codes = 0;
    // Nonzero while the worker is inside an attempt: the texts it reads must not be
    // rewritten by a booking until it is out again.
    std::atomic<std::uint32_t> attempt_running{0};
    platform::Mutex lock;
};

// ---- the attach worker's attachment -----------------------------------------------------
// One attachment for the slot, from connect to close: connect, find the device in the
// box's list, import it on a fresh connection, plug it into a free port, forward its
// traffic until it ends, then unplug, close the handle and the socket. 1 when an
// attachment was made and has ended; 0 when the slot is not active or the attempt failed
// (then the failure count has grown by one, the cause is in `last_failure` and nothing is
// left open).
int attach_device_thd_ext(AttachSlot& slot);

// The device-list exchange: 0 when `busid` is listed with at least one interface (its
// interface 0, in memory order, then in `first_interface_codes`; the last such device wins),
// else -1 with the cause in `why` (its step and error; the caller adds the detail).
int query_interface0(int sock, const char* busid, std::uint32_t& first_interface_codes,
                     const std::atomic<std::int32_t>& stop, platform::Error& why);

// The import exchange, then import_device. The port with `imported` (host order) and
// `driver` filled, or -1 with nothing opened and the cause in `why`.
int query_import_device(int sock, const char* busid, std::uint32_t first_interface_codes,
                        const std::atomic<std::int32_t>& stop, usbip_usb_device& imported,
                        devio::Device& driver, platform::Error& why, bool may_ask = false);

// Opens the driver, takes its lowest free port and plugs the device in: the port (1 to
// 127) with the open handle in `driver`, or -1 with nothing left open and the cause in `why`.
// `may_ask`: the user asked for this attach just now, so when this program allows it
// (devio::interaction_allowed) an agent may ask the user for a password on the driver's
// behalf; a retry never asks.
int import_device(const usbip_usb_device& device, std::uint32_t first_interface_codes,
                  devio::Device& driver, platform::Error& why, bool may_ask = false);
