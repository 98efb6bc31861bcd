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
#include <string>

// ---- byte order -----------------------------------------------------------------------
inline std::uint16_t load_be16(const unsigned char* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load_be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
inline void store_be16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void store_be32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
// A field holding wire bytes, reinterpreted as a big-endian number (and back).
void be16_in_place(std::uint16_t& field);
void be32_in_place(std::uint32_t& field);
void host_to_be16_in_place(std::uint16_t& field);
void host_to_be32_in_place(std::uint32_t& field);

// ---- records --------------------------------------------------------------------------
inline constexpr std::uint16_t USBIP_VERSION = 0x0111;
inline constexpr std::uint16_t OP_REQ_DEVLIST = 0x8005;
inline constexpr std::uint16_t OP_REP_DEVLIST = 0x0005;
inline constexpr std::uint16_t OP_REQ_IMPORT = 0x8003;
inline constexpr std::uint16_t OP_REP_IMPORT = 0x0003;

inline constexpr std::uint32_t USBIP_CMD_SUBMIT = 1;
inline constexpr std::uint32_t USBIP_CMD_UNLINK = 2;
inline constexpr std::uint32_t USBIP_RET_SUBMIT = 3;
inline constexpr std::uint32_t USBIP_RET_UNLINK = 4;

inline constexpr std::size_t USBIP_BUSID_SIZE = 32;

struct op_common {
    std::uint16_t version;
    std::uint16_t code;
    std::uint32_t status;
};
static_assert(sizeof(op_common) == 8);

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
static_assert(sizeof(usbip_usb_device) == 312);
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
static_assert(sizeof(usbip_header) == 48);
static_assert(offsetof(usbip_header, u) == 20);

struct usbip_iso_packet_descriptor {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t actual_length;
    std::uint32_t status;
};
static_assert(sizeof(usbip_iso_packet_descriptor) == 16);

// ---- diagnostic log -------------------------------------------------------------------
// Both off at start; nothing in the program turns them on.
extern std::atomic<bool> usbip_log_errors;
extern std::atomic<bool> usbip_log_debug;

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

// 0 as soon as the socket is ready; -1 when timeout_ms runs out (never more than
// 21000 ms, in 100 ms slices) or `stop` is seen nonzero.
int usbip_wait_readable(int sock, int timeout_ms, const std::atomic<std::int32_t>& stop);
int usbip_wait_writable(int sock, int timeout_ms, const std::atomic<std::int32_t>& stop);

// Moves exactly `length` bytes out of (sending nonzero) or into `buffer`. Before each
// send/receive it waits for readiness when timeout_ms is nonzero and `stop` is given.
// Returns length (0 for length 0), or -1; on failure the buffer may be partly filled.
int usbip_xmit(int sock, void* buffer, std::size_t length, int sending, int timeout_ms,
               const std::atomic<std::int32_t>* stop);

// ---- operation messages ---------------------------------------------------------------
// Sends one op_common request (version 0x0111, `code`, status 0). 0 or -1.
int usbip_send_op_common(int sock, std::uint16_t code);
// Receives and checks one op_common reply (3000 ms per wait). `code`: on entry the
// expected code (0 accepts any), on success the received one. 0 or -1.
int usbip_recv_op_common(int sock, const std::atomic<std::int32_t>& stop, std::uint16_t& code);

// The OP_REQ_IMPORT body: at most 32 bytes of `busid`, zero-filled, byte 31 always 0.
void usbip_make_import_request(const char* busid, unsigned char (&body)[USBIP_BUSID_SIZE]);

// In-place conversions of received records to host order.
void usb_device_correct_endian(usbip_usb_device& device);
// 0, or -1 for a command other than 1 or 3 (the basic part is converted either way).
int usbip_header_correct_endian(usbip_header& header);
void iso_desc_correct_endian(int count, usbip_iso_packet_descriptor* first);
