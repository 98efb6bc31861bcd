// The USB/IP client's messages and TCP transport: record layouts and their byte-order
// conversions, the operation header exchange, connect, readiness waits, exact-length
// transfer, and the diagnostic log that the client and the attach manager write to.
//
// Every multi-byte integer on the wire is big-endian. Records are received into these
// structures as raw bytes and converted to host order in place.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "usbip/usbip_codec.h"

// ---- byte order -----------------------------------------------------------------------
using platform::load_be16;
using platform::load_be32;
using platform::store_be16;
using platform::store_be32;

// ---- records --------------------------------------------------------------------------
// The protocol's own names for the codec's numbers (usbip_codec.h encodes the records;
// the structures below are how this client holds them).
inline constexpr std::uint16_t USBIP_VERSION = usbip::kUsbipVersion;
inline constexpr std::uint16_t OP_REQ_DEVLIST = usbip::kOpReqDevlist;
inline constexpr std::uint16_t OP_REP_DEVLIST = usbip::kOpRepDevlist;
inline constexpr std::uint16_t OP_REQ_IMPORT = usbip::kOpReqImport;
inline constexpr std::uint16_t OP_REP_IMPORT = usbip::kOpRepImport;

inline constexpr std::uint32_t USBIP_CMD_SUBMIT = usbip::kCmdSubmit;
inline constexpr std::uint32_t USBIP_CMD_UNLINK = usbip::kCmdUnlink;
inline constexpr std::uint32_t USBIP_RET_SUBMIT = usbip::kRetSubmit;
inline constexpr std::uint32_t USBIP_RET_UNLINK = usbip::kRetUnlink;

inline constexpr std::size_t USBIP_BUSID_SIZE = usbip::kBusidSize;

struct op_common {
    std::uint16_t version;
    std::uint16_t code;
    std::uint32_t status;
};
static_assert(sizeof(op_common) == usbip::kOpCommonSize);

struct usbip_usb_device {
    char path[256];
    char busid[USBIP_BUSID_SIZE];
    std::uint32_t busnum;
    std::uint32_t devnum;
    std::uint32_t speed;
    std::uint16_t idVendor;
    std::uint16_t idProduct;
    std::uint16_t bcdDevice;
    std::uint8_t bDeviceClass;
    std::uint8_t bDeviceSubClass;
    std::uint8_t bDeviceProtocol;
    std::uint8_t bConfigurationValue;
    std::uint8_t bNumConfigurations;
    std::uint8_t bNumInterfaces;
};
static_assert(sizeof(usbip_usb_device) == usbip::kUsbDeviceSize);
static_assert(offsetof(usbip_usb_device, busid) == 256);
static_assert(offsetof(usbip_usb_device, busnum) == 288);
static_assert(offsetof(usbip_usb_device, speed) == 296);
static_assert(offsetof(usbip_usb_device, idVendor) == 300);
static_assert(offsetof(usbip_usb_device, bcdDevice) == 304);
static_assert(offsetof(usbip_usb_device, bDeviceClass) == 306);
static_assert(offsetof(usbip_usb_device, bNumInterfaces) == 311);

struct usbip_usb_interface {
    std::uint8_t bInterfaceClass;
    std::uint8_t bInterfaceSubClass;
    std::uint8_t bInterfaceProtocol;
    std::uint8_t padding;
};
static_assert(sizeof(usbip_usb_interface) == 4);

struct usbip_header_basic {
    std::uint32_t command;
    std::uint32_t seqnum;
    std::uint32_t devid;
    std::uint32_t direction;
    std::uint32_t ep;
};

// The two command parts share one layout, so either member of the union below may be
// read whatever was received (they form one common initial sequence).
struct usbip_header_cmd_submit {
    std::uint32_t transfer_flags;
    std::uint32_t transfer_buffer_length;
    std::uint32_t start_frame;
    std::uint32_t number_of_packets;
    std::uint32_t interval;
    std::uint8_t setup[8];
};
struct usbip_header_ret_submit {
    std::uint32_t status;
    std::uint32_t actual_length;
    std::uint32_t start_frame;
    std::uint32_t number_of_packets;
    std::uint32_t error_count;
    std::uint8_t padding[8];
};

struct usbip_header {
    usbip_header_basic base;
    union {
        usbip_header_cmd_submit cmd_submit;
        usbip_header_ret_submit ret_submit;
    } u;
};
static_assert(sizeof(usbip_header) == usbip::kUrbHeaderSize);
static_assert(offsetof(usbip_header, u) == 20);

struct usbip_iso_packet_descriptor {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t actual_length;
    std::uint32_t status;
};
static_assert(sizeof(usbip_iso_packet_descriptor) == usbip::kIsoDescriptorSize);

// ---- diagnostic log -------------------------------------------------------------------
// Both off at start; $TALV_DEBUG or the command line's --verbose turns them on.
extern std::atomic<bool> usbip_log_errors;
extern std::atomic<bool> usbip_log_debug;

// Sets both switches by a level: 0 off, 1 errors, 2 errors and debug lines.
void usbip_log_set_level(int level);
// The level TALV_DEBUG asks for: 1 or 2, or 0 when it is unset or says anything else.
int usbip_log_level_from_env();

// Writes one whole line to stderr: `kind` ("usbip err: " / "usbip dbg: "), the
// "%13s:%4d (%-12s) " fields, then the formatted text. Callers use the macros below.
void usbip_log_line(const char* kind, const char* file, int line, const char* function,
                    const char* format, ...) __attribute__((format(printf, 5, 6)));
// Writes the formatted text to stderr as it stands.
void usbip_log_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define usbip_err(...)                                                                \
    do {                                                                              \
        if (usbip_log_errors.load(std::memory_order_relaxed))                         \
            usbip_log_line("usbip err: ", __FILE__, __LINE__, __func__, __VA_ARGS__); \
    } while (0)
#define usbip_dbg(...)                                                                \
    do {                                                                              \
        if (usbip_log_debug.load(std::memory_order_relaxed) &&                        \
            usbip_log_errors.load(std::memory_order_relaxed))                         \
            usbip_log_line("usbip dbg: ", __FILE__, __LINE__, __func__, __VA_ARGS__); \
    } while (0)
// A line without the prefix, still governed by the error switch.
#define usbip_err_plain(...)                                                               \
    do {                                                                                   \
        if (usbip_log_errors.load(std::memory_order_relaxed)) usbip_log_text(__VA_ARGS__); \
    } while (0)

// After a failed or zero send/receive: when the system has no message text for the
// socket's last error code, writes "[usbip_xmit] recv() returned %d - error %d\n"
// whatever the switches say; otherwise writes nothing.
void usbip_report_socket_error(long result);

// ---- transport ------------------------------------------------------------------------
// Connects to host:service within timeout_ms per address, trying the resolver's
// addresses in order. Returns a connected non-blocking socket, or -1. `stop` may be
// null; nonzero makes it give up before the next address or within one 100 ms slice.
int tcp_connect(const std::string& host, const std::string& service, int timeout_ms,
                const std::atomic<std::int32_t>* stop);

// TCP_NODELAY / SO_KEEPALIVE on; the option call's result (0, or negative).
int usbip_set_nodelay(int sock);
int usbip_set_keepalive(int sock);
// A box that vanishes without a word (power cut, cable pulled) must not hold a
// connection for the system's keep-alive time of hours: unanswered data or probes end
// it after USBIP_DEAD_PEER_MS, probes starting after a few seconds of silence, so a
// silent box is noticed within 15 s. 0, or negative (logged) on failure.
inline constexpr int USBIP_DEAD_PEER_MS = 10000;
int usbip_set_dead_peer_timeout(int sock);

// 0 as soon as the socket is ready; -1 when timeout_ms runs out (never more than
// 21000 ms, in 100 ms slices) or `stop` is seen nonzero.
int usbip_wait_readable(int sock, int timeout_ms, const std::atomic<std::int32_t>& stop);
int usbip_wait_writable(int sock, int timeout_ms, const std::atomic<std::int32_t>& stop);

// Moves exactly `length` bytes out of (sending nonzero) or into `buffer`. Before each
// send/receive it waits for readiness when timeout_ms is nonzero and `stop` is given.
// Returns length (0 for length 0), or -1; on failure the buffer may be partly filled.
int usbip_xmit(int sock, void* buffer, std::size_t length, int sending, int timeout_ms,
               const std::atomic<std::int32_t>* stop);

// Moves exactly `length` bytes like usbip_xmit, on a socket in either mode, waiting in
// 100 ms slices for as long as `go_on()` answers true. Gives up (-1) as soon as it
// answers false, when no byte has moved for `stall_ms`, or on an error or a close (the
// socket error report then runs). Returns length (0 for length 0), or -1.
int usbip_xmit_while(int sock, void* buffer, std::size_t length, int sending, int stall_ms,
                     const std::function<bool()>& go_on);

// ---- operation messages ---------------------------------------------------------------
// Sends one op_common request (version 0x0111, `code`, status 0). 0 or -1.
int usbip_send_op_common(int sock, std::uint16_t code);
// Receives and checks one op_common reply (3000 ms per wait). `code`: on entry the
// expected code (0 accepts any), on success the received one. 0 or -1.
int usbip_recv_op_common(int sock, const std::atomic<std::int32_t>& stop, std::uint16_t& code);
// The same, telling a header that never came whole (-2: closed, silent or stopped) from
// one that came and was rejected (-1); `reply` is the header in host order when it came.
int usbip_recv_op_common(int sock, const std::atomic<std::int32_t>& stop, std::uint16_t& code,
                         op_common& reply);

// The OP_REQ_IMPORT body: at most 32 bytes of `busid`, zero-filled, byte 31 always 0.
void usbip_make_import_request(const char* busid, unsigned char (&body)[USBIP_BUSID_SIZE]);

// Converts one received op_common reply to host order in place and checks it as
// usbip_recv_op_common does (same order, same lines, logged under that function's
// name). `code` as there. 0 or -1.
int usbip_check_op_common(op_common& reply, std::uint16_t& code);

// In-place conversions of received records to host order.
void usb_device_correct_endian(usbip_usb_device& device);
// 0, or -1 for a command other than 1 or 3 (the basic part is converted either way).
int usbip_header_correct_endian(usbip_header& header);
void iso_desc_correct_endian(int count, usbip_iso_packet_descriptor* first);

// ---- sizes of URB messages ------------------------------------------------------------
// The largest message, header, data and iso descriptors together, that a forwarding
// loop carries in either direction: 16 MiB of data (a host may send URBs larger than the
// 1,000,000 bytes its buffers start with) and up to 1024 iso packet descriptors.
inline constexpr std::uint64_t USBIP_MAX_URB_DATA = 16u << 20;
inline constexpr std::uint64_t USBIP_MAX_ISO_PACKETS = 1024;
inline constexpr std::uint64_t USBIP_MAX_REPLY_SIZE =
    48 + USBIP_MAX_URB_DATA + 16 * USBIP_MAX_ISO_PACKETS;

// Bytes of one USB/IP reply or request on the wire: the 48-byte header, `data_length`
// bytes of data, and 16 bytes per iso packet descriptor when number_of_packets is at
// least 1 as a signed value (0 and 0xFFFFFFFF mean none). Computed in 64 bits, so no
// value a peer sends can wrap it.
std::uint64_t usbip_message_size(std::uint32_t data_length, std::uint32_t number_of_packets);
// Whether a reply of that size is one a forwarding loop carries (USBIP_MAX_REPLY_SIZE).
bool usbip_reply_fits(std::uint32_t data_length, std::uint32_t number_of_packets);
// The wire size of a submit reply whose header is already in host order: its data is
// actual_length bytes when it answers an IN request and none when it answers an OUT one.
std::uint64_t usbip_ret_submit_size(const usbip_header& header, bool answers_out);

// ---- device list ----------------------------------------------------------------------
// One device of an OP_REP_DEVLIST reply, in host order, with its interface records.
struct usbip_exported_device {
    usbip_usb_device udev;
    std::vector<usbip_usb_interface> interfaces;
};

// What a box announces is no measure of the work it may cause: one device-list reply is
// read for at most this many devices and this long in all, and past either bound it
// ends as a reply cut off at that point would.
inline constexpr std::size_t USBIP_DEVLIST_MAX_DEVICES = 256;
inline constexpr int USBIP_DEVLIST_MAX_MS = 3000;

struct usbip_devlist {
    // The device count as announced (0 when none arrived; may be negative as sent).
    std::int32_t count = 0;
    // The devices read completely, in the order of the reply.
    std::vector<usbip_exported_device> devices;
    // Where a record failed to arrive: device number, and interface number within it
    // (-1 when the device record itself failed); both -1 when none failed.
    int failed_device = -1;
    int failed_interface = -1;
};

// Reads exactly `length` bytes into `buffer`: returns length, or -1.
using usbip_reader = std::function<int(void* buffer, std::size_t length)>;

// Reads the body of an OP_REP_DEVLIST reply (the count, then the device and interface
// records) from `read`, into `list`. Reads at most `max_devices` devices. Returns 0 when
// every announced device was read, -1 when the reply ended early or announced none.
int usbip_read_devlist(const usbip_reader& read, usbip_devlist& list,
                       std::size_t max_devices = USBIP_DEVLIST_MAX_DEVICES);

// The whole device-list exchange on an open blocking socket: OP_REQ_DEVLIST, the
// checked reply header, then the body, each receive waiting at most 3000 ms and the
// whole exchange at most USBIP_DEVLIST_MAX_MS. Returns 0 when the reply header was
// accepted (the body may still have ended early), -1 when the request or the header
// failed; `list` holds what was read either way.
int usbip_query_devlist(int sock, const std::atomic<std::int32_t>& stop, usbip_devlist& list);
