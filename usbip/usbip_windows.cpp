/*
 * Attaches a USB device exported by a remote host to the local virtual bus driver and forwards its
 * traffic until the session ends. The worker, attach_device_thd_ext, connects once to read the
 * device list, connects again to import the wanted bus id, plugs the device into a free port and
 * hands socket and driver handle to usbip_vbus_forward. The vbus functions below it turn values
 * into fixed little-endian records and send them as driver control requests. Failures come back as
 * a platform::Error that the steps fill in and fail_attempt stores in the slot. The slot's socket,
 * driver handle and last failure change under slot.lock, while its port and failure count are
 * atomics.
 */
#include "usbip/usbip_windows.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "devio/wire/frame.h"
#include "names/usb_ids.h"
#include "platform/byte_order.h"
#include "platform/net/tcp.h"
#include "platform/text.h"
#include "usbip/usbip_forward.h"

namespace {

using platform::text::field_text;

// Folds only the letters A to Z, so the result does not depend on the locale. Lengths must match
// first, which also keeps the loop inside both strings.
bool equal_ignoring_case(const std::string& a, const char* b) {
    std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// One control request without an overlapped record; true when the driver accepted it.
bool send_request(devio::Device& driver, std::uint32_t code, std::span<const std::uint8_t> in,
                  std::span<std::uint8_t> out, std::size_t& returned) {
    // Cleared before the validity test, so a caller never reads a stale length when no request was
    // sent. An invalid handle fails without reaching the driver, and then the last driver error
    // says nothing about this call.
    returned = 0;
    if (!driver.valid()) return false;
    return driver.control(code, in, out, returned);
}

}  // namespace

// Expects the device fields in host byte order already; query_import_device corrects the reply
// before it gets here.
vbus_plugin_record vbus_make_plugin_record(const usbip_usb_device& device, std::uint8_t int0_class,
                                           std::uint8_t int0_subclass, std::uint8_t int0_protocol,
                                           int port) {
    vbus_plugin_record r{};
    // The bus number takes the upper 16 bits and the device number the lower ones: bus 3, device 5
    // gives 0x00030005. A device number above 0xFFFF would run into the bus part.
    r.devid = (device.busnum << 16) | device.devnum;
    r.vendor = device.idVendor;
    r.product = device.idProduct;
    r.version = device.bcdDevice;
    r.speed = static_cast<std::uint8_t>(device.speed);
    r.inum = device.bNumInterfaces;
    r.int0_class = int0_class;
    r.int0_subclass = int0_subclass;
    r.int0_protocol = int0_protocol;
    // The record has one byte for the port, so a port outside 0 to 255 would be cut to its low
    // eight bits.
    r.port = static_cast<std::uint8_t>(port);
    return r;
}

// Each field goes to the offset it has in the struct, but through explicit little-endian stores,
// so the bytes are the same on a big-endian host. Moving a member of vbus_plugin_record therefore
// changes what the driver receives.
void vbus_encode_plugin(const vbus_plugin_record& r, std::uint8_t (&out)[VBUS_PLUGIN_RECORD_SIZE]) {
    platform::store_le32(out + offsetof(vbus_plugin_record, devid), r.devid);
    platform::store_le16(out + offsetof(vbus_plugin_record, vendor), r.vendor);
    platform::store_le16(out + offsetof(vbus_plugin_record, product), r.product);
    platform::store_le16(out + offsetof(vbus_plugin_record, version), r.version);
    out[offsetof(vbus_plugin_record, speed)] = r.speed;
    out[offsetof(vbus_plugin_record, inum)] = r.inum;
    out[offsetof(vbus_plugin_record, int0_class)] = r.int0_class;
    out[offsetof(vbus_plugin_record, int0_subclass)] = r.int0_subclass;
    out[offsetof(vbus_plugin_record, int0_protocol)] = r.int0_protocol;
    out[offsetof(vbus_plugin_record, port)] = r.port;
}

void vbus_encode_unplug(const vbus_unplug_record& r, std::uint8_t (&out)[VBUS_UNPLUG_RECORD_SIZE]) {
    platform::store_le32(out, r.port);
}

// Finds the driver's device path by going through the interfaces of the bus class and taking the
// first whose hardware id matches. Returns the buffer on success and nullptr when listing fails,
// nothing matches, the path is empty or it does not fit.
char* usbip_vbus_dev_node_name(char* buffer, std::size_t size) {
    std::vector<devio::InterfaceInfo> interfaces;
    if (devio::list_interfaces(USBVBUS_CLASS_GUID, interfaces) < 0) {
        usbip_err("SetupDiGetClassDevs failed: %ld\n\n", static_cast<long>(errno));
        return nullptr;
    }
    const devio::InterfaceInfo* found = nullptr;
    for (const auto& info : interfaces) {
        if (equal_ignoring_case(info.hardware_id, USBVBUS_HARDWARE_ID)) {
            found = &info;
            break;
        }
    }
    if (found == nullptr) {
        usbip_err("usbvbus interface is not registered\n\n");
        return nullptr;
    }
    if (found->path.empty()) {
        usbip_err("Error in SetupDiGetDeviceInterfaceDetail\n\n");
        return nullptr;
    }
    // Must come before the copy: with a size of 0, size - 1 would wrap to a huge number and the
    // copy would run past the buffer.
    if (buffer == nullptr || size == 0) return nullptr;
    std::size_t copied = std::min(found->path.size(), size - 1);
    std::memcpy(buffer, found->path.data(), copied);
    // The buffer is terminated even when the path was cut. A 255-character path fits a 256-byte
    // buffer; a 256-character one leaves 255 characters behind and returns nullptr.
    buffer[copied] = '\0';
    // A cut path would name another device, or none.
    if (found->path.size() >= size) return nullptr;
    return buffer;
}

namespace {

// The driver's handle, or an invalid Device with `error` saying why (kErrNotFound when
// the driver is absent, kErrDenied when the registry is shut to this user).
// `interactive`: the handle lets an agent ask this user for a password while the driver
// asks polkit.
devio::Device open_vbus_driver_telling(int& error, bool interactive = false) {
    char path[256] = {};
    if (usbip_vbus_dev_node_name(path, sizeof path) == nullptr) {
        // A path too long for the buffer lands here too and is reported as not found, unless the
        // registry was denied.
        error = devio::registry_denied() ? devio::kErrDenied : devio::kErrNotFound;
        return {};
    }
    error = 0;
    return devio::Device::open(path, error, interactive);
}

}  // namespace

// For callers that need no reason: the error is dropped and they test valid() on the result. The
// handle is opened without the password prompt.
devio::Device open_vbus_driver() {
    int error = 0;
    return open_vbus_driver_telling(error);
}

// Turns a plain EACCES into an answer that names the refused action; other codes, and actions
// without a known id, leave the error as it was. It reads the most recently refused action, so
// call it right after the failing request, before another one can replace that value.
void vbus_name_refusal(platform::Error& why) {
    if (why.code != EACCES) return;
    const std::uint32_t action = devio::last_refused_action();
    const char* id = devio::frame::action_id(action);
    if (id == nullptr) return;
    why.answer = platform::ErrorAnswer::NotAuthorised;
    why.number = static_cast<int>(action);
    why.detail = std::string(devio::frame::action_purpose(action)) + " (" + id + ")";
}

namespace {

// The lowest free port, or -1 with `error`: the request's error, EMSGSIZE for a short
// status, ENOSPC when every port is in use.
int free_port_telling(devio::Device& driver, int& error) {
    std::uint8_t status[VBUS_PORT_STATUS_SIZE] = {};
    std::size_t returned = 0;
    if (!send_request(driver, IOCTL_USBVBUS_GET_PORTS_STATUS, {}, status, returned)) {
        // On an invalid handle no request was made, so there is no driver error to read and a
        // fixed code stands in.
        error = driver.valid() ? devio::last_error() : devio::kErrNotFound;
        return -1;
    }
    // Only a full reply is trusted. The tail of a shorter one would still hold the zeros from the
    // initialiser, and those would pass for free ports.
    if (returned != sizeof status) {
        error = EMSGSIZE;
        return -1;
    }
    for (int port = VBUS_FIRST_PORT; port <= VBUS_LAST_PORT; ++port) {
        // The port number is itself the index, and a zero byte means free. Scanning upward gives
        // the lowest: if the first two ports are non-zero and the third is zero, the third is
        // returned.
        if (status[port] == 0) return port;
    }
    error = ENOSPC;
    return -1;
}

}  // namespace

int vbus_get_free_port(devio::Device& driver) {
    int ignored = 0;
    return free_port_telling(driver, ignored);
}

// Returns 0 when the driver accepted the record and -1 otherwise; after -1 the caller reads the
// reason from devio::last_error(). The port must have been found free beforehand, as nothing here
// checks it.
int vbus_plugin(devio::Device& driver, const usbip_usb_device& device, std::uint8_t int0_class,
                std::uint8_t int0_subclass, std::uint8_t int0_protocol, int port) {
    std::uint8_t record[VBUS_PLUGIN_RECORD_SIZE];
    vbus_encode_plugin(
        vbus_make_plugin_record(device, int0_class, int0_subclass, int0_protocol, port), record);
    std::size_t returned = 0;
    return send_request(driver, IOCTL_USBVBUS_PLUGIN_HARDWARE, record, {}, returned) ? 0 : -1;
}

int vbus_unplug(devio::Device& driver, int port) {
    std::uint8_t record[VBUS_UNPLUG_RECORD_SIZE];
    // The port travels as a full 32-bit value here, unlike the single byte in the plug-in record.
    vbus_encode_unplug({static_cast<std::uint32_t>(port)}, record);
    std::size_t returned = 0;
    return send_request(driver, IOCTL_USBVBUS_UNPLUG_HARDWARE, record, {}, returned) ? 0 : -1;
}

// ---- what a port holds ----------------------------------------------------------------
void vbus_encode_describe(int port, const char* busid, const char* host,
                          std::uint8_t (&out)[VBUS_DESCRIBE_SIZE]) {
    // The zero fill supplies the padding and the terminators of both strings. sizeof covers the
    // whole record because out is a reference to an array, not a pointer.
    std::memset(out, 0, sizeof out);
    // The record begins with its own size, then the port at offset 4, the bus id at 8 and the host
    // straight after the bus id field.
    platform::store_le32(out, VBUS_DESCRIBE_SIZE);
    platform::store_le32(out + 4, static_cast<std::uint32_t>(port));
    // At most one byte less than the field is copied, so the last byte stays zero and longer text
    // is cut. Neither busid nor host may be null, since both are scanned for their length.
    std::memcpy(out + 8, busid, strnlen(busid, VBUS_INFO_BUSID_SIZE - 1));
    std::memcpy(out + 8 + VBUS_INFO_BUSID_SIZE, host, strnlen(host, VBUS_INFO_HOST_SIZE - 1));
}

int vbus_decode_port_info(const std::uint8_t* in, std::size_t size, vbus_port_info& out) {
    // The byte count is tested first, so the size word is not read from a reply too short to hold
    // it. Both the transferred length and the size the record states must match exactly; otherwise
    // out is left untouched.
    if (size != VBUS_PORT_INFO_SIZE || platform::load_le32(in) != VBUS_PORT_INFO_SIZE) return -1;
    out.port = platform::load_le32(in + 4);
    out.devid = platform::load_le32(in + 8);
    out.vendor = platform::load_le16(in + 12);
    out.product = platform::load_le16(in + 14);
    out.version = platform::load_le16(in + 16);
    out.speed = in[18];
    out.inum = in[19];
    // The two texts follow the fixed fields, which end at byte 19: speed is at 18 and inum at 19.
    std::memcpy(out.busid, in + 20, sizeof out.busid);
    std::memcpy(out.host, in + 20 + sizeof out.busid, sizeof out.host);
    // The driver's bytes may fill a field completely, so the last one is overwritten to keep both
    // usable as C strings.
    out.busid[sizeof out.busid - 1] = '\0';
    out.host[sizeof out.host - 1] = '\0';
    return 0;
}

int vbus_describe_port(devio::Device& driver, int port, const char* busid, const char* host) {
    std::uint8_t record[VBUS_DESCRIBE_SIZE];
    vbus_encode_describe(port, busid, host, record);
    std::size_t returned = 0;
    return send_request(driver, IOCTL_USBVBUS_DESCRIBE_PORT, record, {}, returned) ? 0 : -1;
}

// Sends the port as four bytes and decodes what comes back. A refused request and a malformed
// reply both give -1, so the caller cannot tell them apart from the result.
int vbus_get_port_info(devio::Device& driver, int port, vbus_port_info& out) {
    std::uint8_t in[4];
    platform::store_le32(in, static_cast<std::uint32_t>(port));
    std::uint8_t record[VBUS_PORT_INFO_SIZE];
    std::size_t returned = 0;
    if (!send_request(driver, IOCTL_USBVBUS_PORT_INFO, in, record, returned)) return -1;
    return vbus_decode_port_info(record, returned, out);
}

// ---- the attach worker's attachment -----------------------------------------------------
namespace {

constexpr int kConnectMs = 3000;
constexpr int kReceiveWaitMs = 3000;
constexpr std::size_t kNameTextSize = 100;

void log_listed_device(const usbip_exported_device& device) {
    // Leaves before the name lookups, which would be wasted work when debug logging is off.
    // Relaxed order is enough because the flag guards no other data.
    if (!usbip_log_debug.load(std::memory_order_relaxed)) return;
    const usbip_usb_device& udev = device.udev;
    char product[kNameTextSize];
    char cls[kNameTextSize];
    describe_product(product, sizeof product, udev.idVendor, udev.idProduct);
    describe_class(cls, sizeof cls, udev.bDeviceClass, udev.bDeviceSubClass, udev.bDeviceProtocol);
    const std::string busid = field_text(udev.busid, sizeof udev.busid);
    const std::string path = field_text(udev.path, sizeof udev.path);
    usbip_dbg("%8s: %s\n", busid.c_str(), product);
    usbip_dbg("%8s: %s\n", " ", path.c_str());
    usbip_dbg("%8s: %s\n", " ", cls);
    for (std::size_t i = 0; i < device.interfaces.size(); ++i) {
        const usbip_usb_interface& in = device.interfaces[i];
        // Reuses the buffer that held the device class, which has been printed by now.
        describe_class(cls, sizeof cls, in.bInterfaceClass, in.bInterfaceSubClass,
                       in.bInterfaceProtocol);
        usbip_dbg("%8s: %2d - %s\n", " ", static_cast<int>(i), cls);
    }
    usbip_dbg("%s", " \n");
}

// A plain send loop without readiness waits, reporting a failure as the transport does.
bool send_whole(int sock, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        // A send may take only part of the data: if 20 of 32 bytes go out, the next round sends
        // the 12 that remain.
        long n = platform::net::send_bytes(sock, bytes + done, size - done);
        // Zero counts as a failure too; otherwise a socket that accepts nothing would keep this
        // loop running forever.
        if (n <= 0) {
            usbip_report_socket_error(n);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The socket changes under the lock, so that a stop can shut it down from its thread
// without ever reaching a descriptor that has been closed and reused.
void close_slot_socket(AttachSlot& slot) {
    platform::MutexGuard guard(slot.lock);
    if (slot.socket >= 0) platform::net::close_socket(slot.socket);
    // The reset makes a second call harmless, which matters because the failure path may run after
    // the worker has already closed this socket.
    slot.socket = -1;
}

int connect_slot(AttachSlot& slot, platform::Error& why) {
    // Runs before the lock is taken, so a connect that lasts up to 3000 ms does not hold up
    // another thread that needs the slot. The stop flag is passed in for the wait.
    const int sock = tcp_connect(slot.host, slot.service, kConnectMs, &slot.stop);
    if (sock < 0) why = {platform::ErrorStep::Connect};
    platform::MutexGuard guard(slot.lock);
    // A failed connect stores its negative value as well, which close_slot_socket takes to mean
    // that nothing is open.
    slot.socket = sock;
    return sock;
}

// Common exit for each failed attempt: records the reason with host and bus id, then releases
// driver and socket and clears the port. It returns 0 so the worker can return its result
// directly.
int fail_attempt(AttachSlot& slot, platform::Error why) {
    why.driver = platform::ErrorDriver::Older;
    why.host = field_text(slot.host, sizeof slot.host);
    why.busid = field_text(slot.busid, sizeof slot.busid);
    {
        platform::MutexGuard guard(slot.lock);
        slot.last_failure = std::move(why);
    }
    // Raised only after the reason is stored, so a thread that sees the new count finds the
    // matching failure. The count also decides whether a later attempt may ask for a password.
    slot.failure_count.fetch_add(1);
    {
        platform::MutexGuard guard(slot.lock);
        if (slot.driver.valid()) slot.driver.close();
        slot.driver = devio::Device();
    }
    // This takes slot.lock itself, so it is called after the guarded block above has ended.
    close_slot_socket(slot);
    slot.port.store(-1);
    return 0;
}

}  // namespace

// Asks for the device list and takes the codes of the first interface of the device with this bus
// id. The default reason, DeviceList, stands for transport and parsing failures; it becomes
// NotListed when the list is empty or lacks the device, and is cleared on success.
int query_interface0(int sock, const char* busid, std::uint32_t& first_interface_codes,
                     const std::atomic<std::int32_t>& stop, platform::Error& why) {
    why = {platform::ErrorStep::DeviceList};
    if (usbip_send_op_common(sock, OP_REQ_DEVLIST) < 0) {
        usbip_err("send op_common\n");
        return -1;
    }
    std::uint16_t code = OP_REP_DEVLIST;
    if (usbip_recv_op_common(sock, stop, code) < 0) {
        usbip_err("recv op_common\n");
        return -1;
    }
    bool count_read = false;
    int reads = 0;
    usbip_devlist list;
    usbip_read_devlist(
        [&](void* buffer, std::size_t length) {
            int rc = usbip_xmit(sock, buffer, length, 0, kReceiveWaitMs, &stop);
            // The first read is the one that fetches the device count. Remembering its outcome
            // separates a lost connection from a host that really exports nothing, which get
            // different reasons.
            if (reads++ == 0) count_read = rc >= 0;
            return rc;
        },
        list);
    if (!count_read) {
        usbip_err("recv op_devlist\n");
        return -1;
    }
    usbip_dbg("exportable %d devices\n", list.count);
    if (list.count <= 0) {
        why = {platform::ErrorStep::NotListed};
        return -1;
    }
    const std::string wanted = field_text(busid, USBIP_BUSID_SIZE);
    bool found = false;
    for (const usbip_exported_device& device : list.devices) {
        log_listed_device(device);
        // The plug-in record needs interface codes, so a device without interfaces cannot match
        // and ends up as NotListed.
        if (device.interfaces.empty()) continue;
        if (field_text(device.udev.busid, sizeof device.udev.busid) != wanted) continue;
        // Copies the first four bytes of the interface in memory order; import_device copies them
        // back the same way, so the integer's byte order does not matter. The loop goes on after a
        // match to log the remaining devices, and with a repeated bus id the last one wins.
        std::memcpy(&first_interface_codes, &device.interfaces[0], sizeof first_interface_codes);
        found = true;
    }
    // Checked after the loop, so the devices that did arrive are still logged. A broken list fails
    // even when the wanted device was in it, and first_interface_codes may then already have been
    // written.
    if (list.failed_interface >= 0) {
        usbip_err("recv usb_interface[%d]\n", list.failed_interface);
        return -1;
    }
    if (list.failed_device >= 0) {
        usbip_err("recv usb_device[%d]\n", list.failed_device);
        return -1;
    }
    if (list.devices.size() != static_cast<std::size_t>(list.count)) return -1;
    if (!found) {
        why = {platform::ErrorStep::NotListed};
        return -1;
    }
    why = {};
    return 0;
}

// Opens the driver, picks a free port and plugs the device in. Returns the port and moves the open
// handle into driver; on failure it returns -1, fills why and leaves the caller's handle alone.
int import_device(const usbip_usb_device& device, std::uint32_t first_interface_codes,
                  devio::Device& driver, platform::Error& why, bool may_ask) {
    int open_error = 0;
    // Attaching may let an agent ask for a password, as the newer driver's plug-in does;
    // only the attempt the user asked for, never a retry.
    const bool interactive = may_ask && devio::interaction_allowed();
    devio::Device opened = open_vbus_driver_telling(open_error, interactive);
    if (!opened.valid()) {
        usbip_err("open vbus driver\n");
        why = {platform::ErrorStep::DriverOpen, open_error};
        // A version mismatch gets extra text, because the code alone does not tell which version
        // the other side has.
        if (open_error == devio::kErrVersion) {
            why.detail = devio::version_mismatch_text(devio::refused_peer_version());
        }
        return -1;
    }
    // Choosing a free port and plugging into it are two requests; workers that both
    // ran them at once would choose the same port, and all but one would be refused.
    static platform::Mutex port_choice;
    // Held until the function returns, so it spans both the status query and the plug-in. The
    // mutex is static, so all workers in this process share it; it does not hold back other
    // processes.
    platform::MutexGuard choosing(port_choice);
    int status_error = 0;
    int port = free_port_telling(opened, status_error);
    // Port 0 is refused along with -1, so a successful return is always above zero.
    if (port <= 0) {
        usbip_err("no free port\n");
        why = {platform::ErrorStep::DriverPorts, status_error};
        vbus_name_refusal(why);
        opened.close();
        return -1;
    }
    std::uint8_t codes[4];
    std::memcpy(codes, &first_interface_codes, sizeof codes);
    usbip_dbg("call from attch here\n\n");
    // The first three bytes are class, subclass and protocol in that order: an interface stored as
    // 03 01 02 is sent as class 3, subclass 1, protocol 2. The fourth byte is not used.
    int rc = vbus_plugin(opened, device, codes[0], codes[1], codes[2], port);
    // Read straight after the request, before the log call and close() get a chance to change it.
    const int plugin_error = rc < 0 ? devio::last_error() : 0;
    usbip_dbg("return from attch here\n\n");
    if (rc < 0) {
        usbip_err("import device\n");
        why = {platform::ErrorStep::DriverPlugin, plugin_error};
        vbus_name_refusal(why);
        opened.close();
        return -1;
    }
    usbip_dbg("devfd:%p\n\n", static_cast<void*>(&driver));
    // The handle carries the device from now on; a detach on it must not wait as long as
    // a password prompt could.
    if (interactive) opened.end_interaction();
    driver = std::move(opened);
    return port;
}

// Requests the device over a fresh connection, checks the reply and passes it to import_device,
// whose port or -1 it returns. imported is filled before the plug-in is tried, so it can hold data
// even when the result is -1.
int query_import_device(int sock, const char* busid, std::uint32_t first_interface_codes,
                        const std::atomic<std::int32_t>& stop, usbip_usb_device& imported,
                        devio::Device& driver, platform::Error& why, bool may_ask) {
    // The default for a peer that drops the connection: failed sends and a lost reply keep it, and
    // only a more precise finding replaces it.
    why = {platform::ErrorStep::ImportClosed, ECONNRESET};
    usbip_usb_device reply;
    std::memset(&reply, 0, sizeof reply);
    if (usbip_send_op_common(sock, OP_REQ_IMPORT) < 0) {
        usbip_err("send op_common\n");
        return -1;
    }
    unsigned char body[USBIP_BUSID_SIZE];
    usbip_make_import_request(busid, body);
    if (!send_whole(sock, body, sizeof body)) {
        usbip_err("send op_import_request\n");
        return -1;
    }
    std::uint16_t code = OP_REP_IMPORT;
    op_common header{};
    if (const int rc = usbip_recv_op_common(sock, stop, code, header); rc < 0) {
        // A refusal is a well-formed reply with a non-zero status. The version and code tests keep
        // a garbled header from passing as one; that becomes ImportBadReply, while other negative
        // results keep ImportClosed.
        const bool refused = rc == -1 && header.version == USBIP_VERSION &&
                             header.code == OP_REP_IMPORT && header.status != 0;
        if (refused) {
            why = {platform::ErrorStep::ImportRefused, ENODEV};
        } else if (rc == -1) {
            why = {platform::ErrorStep::ImportBadReply, EPROTO};
        }
        usbip_err("recv op_common\n");
        return -1;
    }
    if (usbip_xmit(sock, &reply, sizeof reply, 0, kReceiveWaitMs, &stop) < 0) {
        usbip_err("recv op_import_reply\n");
        return -1;
    }
    // Must precede import_device, which builds the devid from the bus and device numbers. The bus
    // id is text and is unaffected.
    usb_device_correct_endian(reply);
    // The peer must answer for the device that was asked for; otherwise the codes from the list
    // would be combined with another device's ids.
    if (std::strncmp(reply.busid, busid, USBIP_BUSID_SIZE) != 0) {
        usbip_err("recv different busid %s\n", field_text(reply.busid, sizeof reply.busid).c_str());
        why = {platform::ErrorStep::ImportOtherBusid};
        return -1;
    }
    std::memcpy(&imported, &reply, sizeof reply);
    return import_device(reply, first_interface_codes, driver, why, may_ask);
}

// Runs one whole attachment and blocks until it is over. Returns 0 when the slot is inactive or
// the attempt failed, and 1 after a session that was attached and then ended.
int attach_device_thd_ext(AttachSlot& slot) {
    if (slot.active.load() == 0) return 0;
    platform::Error why;
    if (connect_slot(slot, why) < 0) {
        usbip_err("tcp connect\n");
        return fail_attempt(slot, why);
    }
    if (query_interface0(slot.socket, slot.busid, slot.first_interface_codes, slot.stop, why) < 0) {
        usbip_err("cannot find device\n");
        return fail_attempt(slot, why);
    }
    // The import runs on a connection of its own.
    close_slot_socket(slot);
    if (connect_slot(slot, why) < 0) {
        usbip_err("tcp connect\n");
        return fail_attempt(slot, why);
    }
    devio::Device driver;
    usbip_usb_device imported{};
    // Only the first attempt after the user's attach may ask for a password: retries run
    // on their own, and a prompt nobody asked for is not shown again and again.
    const bool may_ask = slot.failure_count.load() == 0;
    int port = query_import_device(slot.socket, slot.busid, slot.first_interface_codes, slot.stop,
                                   imported, driver, why, may_ask);
    if (port < 0) {
        usbip_err("query\n");
        return fail_attempt(slot, why);
    }
    // Lets any program list the device with its bus id and box; a driver that does not
    // know the request still carries the device.
    if (vbus_describe_port(driver, port, slot.busid, slot.host) < 0) {
        usbip_dbg("port %d not described: %d\n", port, devio::last_error());
    }
    devio::Device* handle = nullptr;
    {
        platform::MutexGuard guard(slot.lock);
        slot.driver = std::move(driver);
        // The forwarding loop works through this pointer into the slot, so the slot must stay in
        // place until the loop returns.
        handle = &slot.driver;
        slot.imported = imported;
        // Set in the same locked section as the handle, so a thread holding the lock sees a port
        // only together with the driver it belongs to.
        slot.port.store(port);
    }
    platform::net::set_nonblocking(slot.socket, false);
    usbip_err_plain("new usb device attached to usbvbus port %d\n\n", port);

    usbip_forward_slot forward;
    forward.active = &slot.active;
    forward.stop = &slot.stop;
    forward.sock = slot.socket;
    forward.dev = handle;
    forward.sock_read_pending = &slot.socket_read_pending;
    forward.dev_to_sock = &slot.device_to_socket;
    forward.sock_to_dev = &slot.socket_to_device;
    usbip_vbus_forward(forward);

    {
        platform::MutexGuard guard(slot.lock);
        // A detach from the window has unplugged already and cleared the port.
        std::int32_t held = slot.port.load();
        // Testing and clearing the port under the lock keeps a detach from another thread and this
        // cleanup from both unplugging it. By then the port might belong to another device.
        if (held >= 0) {
            usbip_dbg("detaching device\n");
            vbus_unplug(slot.driver, held);
            slot.port.store(-1);
        }
        usbip_dbg("closing connection to device\n");
        // Comes after the unplug, which still needs the open handle.
        slot.driver.close();
        slot.driver = devio::Device();
    }
    usbip_dbg("closing connection to peer\n");
    // The loop ends its own socket read before it returns; nothing can be pending here.
    slot.socket_read_pending.store(0);
    close_slot_socket(slot);
    slot.port.store(-1);
    usbip_dbg("done\n");
    return 1;
}
