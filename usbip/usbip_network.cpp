/*
 * Carries USB/IP messages over TCP and turns received big-endian records into host order. A caller
 * gets a socket from tcp_connect, sends an operation header, checks the reply's header, and only
 * then reads the body that belongs to it. Records arrive as raw bytes in their own structures, and
 * each conversion copies those bytes, decodes the copy and writes the fields back, so it must run
 * exactly once per record. Waiting is cut into short slices so that a stop flag or callback is
 * noticed soon. The two log switches are the only state shared between calls.
 */
#include "usbip/usbip_network.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/tcp.h"

namespace net = platform::net;

std::atomic<bool> usbip_log_errors{false};
std::atomic<bool> usbip_log_debug{false};

// The switches are stored one after the other, so another thread may briefly see a mix of old and
// new. Debug lines need both switches on, which is why level 2 sets the error switch too.
void usbip_log_set_level(int level) {
    usbip_log_errors.store(level >= 1);
    usbip_log_debug.store(level >= 2);
}

// The whole value must match: "2" gives 2, while "3" or "10" gives 0 rather than the nearest
// level.
int usbip_log_level_from_env() {
    const char* value = std::getenv("TALV_DEBUG");
    if (value == nullptr) return 0;
    const std::string_view level(value);
    return level == "1" ? 1 : level == "2" ? 2 : 0;
}

// ---- records ---------------------------------------------------------------------------
namespace {

// A function cannot return a bare array, hence the wrapper. Callers pass `.data` of the temporary
// straight to a parser; it lives until that full expression ends, so the pointer must not be kept.
template <std::size_t N>
struct WireBytes {
    std::uint8_t data[N];
};

// A record's bytes as they came off the wire, for the codec to read.
template <std::size_t N, typename Record>
WireBytes<N> wire_bytes(const Record& record) {
    // A size that differs from the codec's would make the copy below read past the record or leave
    // part of it out, so it fails to compile.
    static_assert(sizeof(Record) == N);
    WireBytes<N> bytes;
    std::memcpy(bytes.data, &record, N);
    return bytes;
}

}  // namespace

// ---- diagnostic log -------------------------------------------------------------------
namespace {

// Formats in two passes: the first only measures, the second writes. A va_list is used up by a
// pass, so the measuring pass works on a copy and `args` is still fresh for the second.
std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // Both a formatting error (negative) and a text of no characters end here.
    if (n <= 0) return {};
    // The extra byte is for the terminator vsnprintf writes: a 5-character text needs a buffer of
    // 6, and the resize below brings the string back to 5.
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// One write per line keeps lines of different threads from interleaving.
void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Declared apart from its definition to carry the attribute that makes the compiler check
// arguments against the format.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vformat(format, args);
    va_end(args);
    return out;
}

}  // namespace

void usbip_log_line(const char* kind, const char* file, int line, const char* function,
                    const char* format, ...) {
    // Prefix and message are joined first so that they leave in a single write. The widths are
    // minimums: a longer file or function name is printed whole and shifts the columns.
    std::string text = format_text("%s%13s:%4d (%-12s) ", kind, file, line, function);
    va_list args;
    va_start(args, format);
    text += vformat(format, args);
    va_end(args);
    write_stderr(text);
}

void usbip_log_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    write_stderr(text);
}

void usbip_report_socket_error(long result) {
    // Fetched before any other call, since a later one could replace the last error code.
    int code = net::last_error();
    if (!net::error_text(code).empty()) return;
    write_stderr(format_text("[usbip_xmit] recv() returned %d - error %d\n",
                             static_cast<int>(result), code));
}

// ---- transport ------------------------------------------------------------------------
int usbip_set_nodelay(int sock) {
    int rc = net::set_nodelay(sock, true);
    if (rc < 0) usbip_err("setsockopt TCP_NODELAY\n");
    return rc;
}

int usbip_set_keepalive(int sock) {
    int rc = net::set_keepalive(sock, true);
    if (rc < 0) usbip_err("setsockopt SO_KEEPALIVE\n");
    return rc;
}

int usbip_set_dead_peer_timeout(int sock) {
    constexpr int kIdleSeconds = 4;
    constexpr int kProbeSeconds = 2;
    // Probing begins after 4 s of silence and repeats every 2 s, so several probes fit into the 10
    // s that unanswered traffic is given.
    int rc = net::set_dead_peer_timeout(sock, USBIP_DEAD_PEER_MS, kIdleSeconds, kProbeSeconds);
    if (rc < 0) usbip_err("setsockopt TCP_USER_TIMEOUT\n");
    return rc;
}

namespace {

// Also the longest delay, roughly, before a waiting loop looks at its stop condition again.
constexpr int kSliceMs = 100;
// No wait lasts longer, whatever limit its caller asks for: 21 s is how long a connect
// to an address that never answers takes to fail with TCP's classic retry schedule
// (3 s + 6 s + 12 s), so no wait on a box outlasts what a connect to it would.
constexpr int kLongestWaitMs = 21000;

// Each slice counts as a full 100 ms however soon the wait returned.
int wait_in_slices(int sock, net::Readiness readiness, int timeout_ms,
                   const std::atomic<std::int32_t>& stop) {
    // Time is counted in whole slices, so a limit of 250 ms allows three (elapsed 0, 100, 200) and
    // may take 300 ms. A limit of 0 or less fails without looking at the socket. A wait that fails
    // at once is retried, but the count still ends the loop after at most 210 turns.
    for (int elapsed = 0; elapsed < timeout_ms && elapsed < kLongestWaitMs; elapsed += kSliceMs) {
        // Tested before the wait, so a flag that is already set wins even over a socket that is
        // ready.
        if (stop.load(std::memory_order_relaxed) != 0) return -1;
        if (net::wait_socket(sock, readiness, kSliceMs) == 1) return 0;
    }
    return -1;
}

}  // namespace

int usbip_wait_readable(int sock, int timeout_ms, const std::atomic<std::int32_t>& stop) {
    return wait_in_slices(sock, net::Readiness::Read, timeout_ms, stop);
}

int usbip_wait_writable(int sock, int timeout_ms, const std::atomic<std::int32_t>& stop) {
    return wait_in_slices(sock, net::Readiness::Write, timeout_ms, stop);
}

namespace {

// An immediate connect, or one under way that becomes writable within the limit.
bool connected_in_time(int sock, const net::StreamAddress& address, int timeout_ms,
                       const std::atomic<std::int32_t>& stop) {
    int rc = net::connect_socket(sock, address);
    if (rc == 0) return true;
    // Any result other than "would block" is a failure at once; the wait is for a connect still
    // under way.
    return rc == net::kConnectWouldBlock && usbip_wait_writable(sock, timeout_ms, stop) == 0;
}

}  // namespace

int tcp_connect(const std::string& host, const std::string& service, int timeout_ms,
                const std::atomic<std::int32_t>* stop) {
    // Stands in for a null `stop`, so the code below can always use a reference. It lives in this
    // frame and therefore outlasts every wait that reads it.
    const std::atomic<std::int32_t> never_stop{0};
    const std::atomic<std::int32_t>& flag = stop != nullptr ? *stop : never_stop;

    std::vector<net::StreamAddress> addresses;
    // The lookup gets neither the time limit nor the stop flag; both apply only to the attempts
    // that follow.
    int rc = net::resolve_stream(host, service, addresses);
    if (rc != 0) {
        usbip_err("%s %s: %s\n", host.c_str(), service.c_str(),
                  net::resolver_error_text(rc).c_str());
        return -1;
    }
    for (const net::StreamAddress& address : addresses) {
        // Leaves by the common failure path below, so a stopped connect returns -1 like one that
        // ran out of addresses.
        if (flag.load(std::memory_order_relaxed) != 0) break;
        std::string host_text;
        std::string service_text;
        // The numeric form serves only the log lines, yet an address that cannot be printed is
        // skipped, not tried.
        rc = net::numeric_name(address, host_text, service_text);
        if (rc != 0) {
            usbip_err("%s %s: %s\n", host.c_str(), service.c_str(),
                      net::resolver_error_text(rc).c_str());
            continue;
        }
        usbip_dbg("trying %s port %s\n\n", host_text.c_str(), service_text.c_str());
        int sock = net::open_stream_socket(address);
        if (sock < 0) {
            usbip_err("socket\n");
            continue;
        }
        // The results of these three calls are ignored: a socket that refuses an option is still
        // used, and the failure is only logged.
        usbip_set_nodelay(sock);
        usbip_set_keepalive(sock);
        usbip_set_dead_peer_timeout(sock);
        // Must come before the connect, which would otherwise block in the system, out of reach of
        // timeout_ms and the stop flag. The mode is not set back on success.
        net::set_nonblocking(sock, true);
        if (connected_in_time(sock, address, timeout_ms, flag)) {
            usbip_dbg("connected to %s:%s\n", host_text.c_str(), service_text.c_str());
            // Ownership passes to the caller, who has to close the socket.
            return sock;
        }
        // Each failed attempt closes its own socket before the next address is tried, with the
        // full timeout_ms again.
        net::close_socket(sock);
    }
    usbip_dbg("%s:%s, %s\n", host.c_str(), service.c_str(), "no destination to connect to");
    return -1;
}

int usbip_xmit(int sock, void* buffer, std::size_t length, int sending, int timeout_ms,
               const std::atomic<std::int32_t>* stop) {
    if (length == 0) return 0;
    // The length is returned as an int, so a larger one could not be reported.
    if (length > static_cast<std::size_t>(INT32_MAX)) return -1;
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        // The limit starts anew for each piece, so it bounds silence, not the whole transfer.
        // Without a limit or a flag, the call below does whatever waiting the socket's mode
        // implies; on a non-blocking socket, having nothing to move then counts as failure.
        if (timeout_ms != 0 && stop != nullptr) {
            int waited = sending ? usbip_wait_writable(sock, timeout_ms, *stop)
                                 : usbip_wait_readable(sock, timeout_ms, *stop);
            if (waited != 0) return -1;
        }
        long n = sending ? net::send_bytes(sock, bytes + done, length - done)
                         : net::recv_bytes(sock, bytes + done, length - done);
        // Zero on a receive means the peer closed the connection; with bytes still owed, that is a
        // failure too.
        if (n <= 0) {
            usbip_report_socket_error(n);
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<int>(length);
}

int usbip_xmit_while(int sock, void* buffer, std::size_t length, int sending, int stall_ms,
                     const std::function<bool()>& go_on) {
    if (length == 0) return 0;
    if (length > static_cast<std::size_t>(INT32_MAX)) return -1;
    auto* bytes = static_cast<unsigned char*>(buffer);
    const net::Readiness readiness = sending ? net::Readiness::Write : net::Readiness::Read;
    std::size_t done = 0;
    // Time without progress, counted in slices that ended without readiness; any byte moved sets
    // it back to 0.
    int idle_ms = 0;
    while (done < length) {
        // Asked on every turn, also between pieces that move without waiting, so a busy transfer
        // can be stopped as well.
        if (!go_on()) return -1;
        // Moving first lets an error or a close show at once; only a socket that has
        // nothing to give or no room waits, one slice at a time.
        long n = sending ? net::send_now(sock, bytes + done, length - done)
                         : net::recv_now(sock, bytes + done, length - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            idle_ms = 0;
            continue;
        }
        // Only meaningful for a negative result, and read before another call can change it. A
        // result of 0 falls through to the report and ends the transfer.
        const int error = net::last_error();
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) {
            // The test comes before the wait, so the socket gets one more try after the last idle
            // slice: with 21000 ms, 210 idle slices pass and the next fruitless try gives up.
            if (idle_ms >= stall_ms) return -1;
            if (net::wait_socket(sock, readiness, kSliceMs) != 1) idle_ms += kSliceMs;
            continue;
        }
        usbip_report_socket_error(n);
        return -1;
    }
    return static_cast<int>(length);
}

// ---- operation messages ---------------------------------------------------------------
int usbip_send_op_common(int sock, std::uint16_t code) {
    unsigned char request[sizeof(op_common)];
    usbip::put_op_common(request, code, 0);
    std::size_t done = 0;
    // A send may accept only part of the header, so the loop goes on from the first byte not yet
    // taken.
    while (done < sizeof request) {
        long n = net::send_bytes(sock, request + done, sizeof request - done);
        if (n <= 0) {
            usbip_report_socket_error(n);
            usbip_err("send op_common\n");
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int usbip_check_op_common(op_common& reply, std::uint16_t& code) {
    // Conversion comes before every check, so a rejected reply is also left in host order. A
    // second call on the same reply would swap its bytes again on a little-endian machine.
    const usbip::OpCommon received =
        usbip::parse_op_common(wire_bytes<usbip::kOpCommonSize>(reply).data);
    reply.version = received.version;
    reply.code = received.code;
    reply.status = received.status;
    if (reply.version != USBIP_VERSION) {
        // The check belongs to the reply's reception, whoever received the bytes.
        if (usbip_log_errors.load(std::memory_order_relaxed)) {
            usbip_log_line("usbip err: ", __FILE__, __LINE__, "usbip_recv_op_common",
                           "version mismatch, %d %d\n", reply.version, USBIP_VERSION);
        }
        return -1;
    }
    // `code` is written only once all checks have passed; after a failure it still holds what the
    // caller expected.
    if (code != 0 && code != reply.code) {
        usbip_err_plain("unexpected pdu %d for %d\n", reply.code, code);
        return -1;
    }
    if (reply.status != 0) {
        usbip_err_plain("request failed at peer, %d\n", static_cast<int>(reply.status));
        return -1;
    }
    code = reply.code;
    return 0;
}

int usbip_recv_op_common(int sock, const std::atomic<std::int32_t>& stop, std::uint16_t& code) {
    op_common reply{};
    return usbip_recv_op_common(sock, stop, code, reply) < 0 ? -1 : 0;
}

int usbip_recv_op_common(int sock, const std::atomic<std::int32_t>& stop, std::uint16_t& code,
                         op_common& reply) {
    reply = {};
    int rc = usbip_xmit(sock, &reply, sizeof reply, 0, 3000, &stop);
    if (rc < 0) {
        usbip_err("recv op_common, %d\n", rc);
        // On this path `reply` may hold some bytes still in wire order, so its fields mean
        // nothing.
        return -2;
    }
    return usbip_check_op_common(reply, code);
}

void usbip_make_import_request(const char* busid, unsigned char (&body)[USBIP_BUSID_SIZE]) {
    std::uint8_t request[usbip::kOpCommonSize + usbip::kBusidSize];
    // strnlen stops at 32 bytes, so a busid without a terminator in that space is not read beyond
    // it.
    usbip::put_import_request(request, std::string(busid, strnlen(busid, sizeof body)));
    // The codec builds header and body together; only the part after the 8-byte header is wanted
    // here.
    std::memcpy(body, request + usbip::kOpCommonSize, sizeof body);
}

// Only the multi-byte integers are written back. The path, the busid and the single-byte fields
// have no byte order and stay as received.
void usb_device_correct_endian(usbip_usb_device& device) {
    const usbip::ImportedDevice d =
        usbip::parse_usb_device(wire_bytes<usbip::kUsbDeviceSize>(device).data);
    device.busnum = d.busnum;
    device.devnum = d.devnum;
    device.speed = d.speed;
    device.idVendor = d.vendor;
    device.idProduct = d.product;
    device.bcdDevice = d.bcd_device;
}

int usbip_header_correct_endian(usbip_header& header) {
    const usbip::UrbHeader h =
        usbip::decode_header_be(wire_bytes<usbip::kUrbHeaderSize>(header).data);
    header.base = usbip_header_basic{h.command, h.seqnum, h.devid, h.direction, h.ep};
    // Past this point the words are known to follow the submit layout. On rejection they keep
    // their wire order, while the basic part is already converted.
    if (h.command != USBIP_CMD_SUBMIT && h.command != USBIP_RET_SUBMIT) {
        usbip_err("unknown command in pdu header: %d\n", static_cast<int>(h.command));
        return -1;
    }
    // Serves replies too, because the five words sit at the same offsets: words[1] is
    // transfer_buffer_length in a command and actual_length in a reply. The 8 bytes after them are
    // left alone.
    usbip_header_cmd_submit& words = header.u.cmd_submit;
    words.transfer_flags = h.words[0];
    words.transfer_buffer_length = h.words[1];
    words.start_frame = h.words[2];
    words.number_of_packets = h.words[3];
    words.interval = h.words[4];
    return 0;
}

// `first` must point to at least `count` descriptors; a count of 0 or less changes nothing.
void iso_desc_correct_endian(int count, usbip_iso_packet_descriptor* first) {
    for (int i = 0; i < count; ++i) {
        const usbip::IsoDescriptor d =
            usbip::decode_iso_be(wire_bytes<usbip::kIsoDescriptorSize>(first[i]).data);
        first[i] = usbip_iso_packet_descriptor{d.offset, d.length, d.actual_length, d.status};
    }
}

// ---- sizes of URB messages ------------------------------------------------------------
namespace {
constexpr std::uint64_t kHeaderSize = sizeof(usbip_header);
constexpr std::uint64_t kIsoDescriptorSize = sizeof(usbip_iso_packet_descriptor);
}  // namespace

std::uint64_t usbip_message_size(std::uint32_t data_length, std::uint32_t number_of_packets) {
    const std::uint64_t iso_packets =
        static_cast<std::int32_t>(number_of_packets) >= 1 ? number_of_packets : 0;
    // 512 bytes of data with 8 packets give 48 + 512 + 128 = 688. Even the largest inputs stay
    // below 39 billion, far from the 64-bit limit.
    return kHeaderSize + data_length + kIsoDescriptorSize * iso_packets;
}

bool usbip_reply_fits(std::uint32_t data_length, std::uint32_t number_of_packets) {
    // The limit itself still fits: 16 MiB of data with 1024 packets makes exactly 48 + 16777216 +
    // 16384 bytes.
    return usbip_message_size(data_length, number_of_packets) <= USBIP_MAX_REPLY_SIZE;
}

std::uint64_t usbip_ret_submit_size(const usbip_header& header, bool answers_out) {
    const usbip_header_ret_submit& reply = header.u.ret_submit;
    // An OUT reply's actual_length tells how much the device took, not what follows the header:
    // with 512 there and no packets, the size is still 48.
    return usbip_message_size(answers_out ? 0 : reply.actual_length, reply.number_of_packets);
}

// ---- device list ----------------------------------------------------------------------
int usbip_read_devlist(const usbip_reader& read, usbip_devlist& list, std::size_t max_devices) {
    list = usbip_devlist{};
    unsigned char count_bytes[4];
    if (read(count_bytes, sizeof count_bytes) < 0) return -1;
    list.count = static_cast<std::int32_t>(load_be32(count_bytes));
    // Records are read one by one, never sized by the announced count, so a count that
    // the box cannot back with records ends at the first record that does not come.
    for (std::int32_t i = 0; i < list.count; ++i) {
        // With 300 devices announced and a bound of 256, the first 256 stay in the list and the
        // call returns -1. failed_device stays -1, since no record failed to arrive.
        if (static_cast<std::size_t>(i) >= max_devices) return -1;
        usbip_exported_device device{};
        if (read(&device.udev, sizeof device.udev) < 0) {
            list.failed_device = i;
            return -1;
        }
        usb_device_correct_endian(device.udev);
        // The count is a single byte, so a device can ask for at most 255 interface records. These
        // consist of single bytes and need no conversion.
        device.interfaces.resize(device.udev.bNumInterfaces);
        for (int j = 0; j < device.udev.bNumInterfaces; ++j) {
            if (read(&device.interfaces[static_cast<std::size_t>(j)], sizeof(usbip_usb_interface)) <
                0) {
                list.failed_device = i;
                list.failed_interface = j;
                return -1;
            }
        }
        // Added only after its last interface has arrived, so the list never holds a partly read
        // device.
        list.devices.push_back(std::move(device));
    }
    return list.count > 0 ? 0 : -1;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kReceiveWaitMs = 3000;

// usbip_xmit's receive, with every wait cut short at `deadline` as well: a peer that
// trickles bytes cannot stretch the exchange past it.
int receive_until(int sock, void* buffer, std::size_t length, Clock::time_point deadline,
                  const std::atomic<std::int32_t>& stop) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The cast drops fractions, so less than 1 ms left already counts as expired.
        if (left <= 0) return -1;
        const int wait_ms = static_cast<int>(std::min<long long>(left, kReceiveWaitMs));
        // The wait rounds up to whole slices, so with 250 ms left it may last 300 ms before the
        // deadline is looked at again.
        if (usbip_wait_readable(sock, wait_ms, stop) != 0) return -1;
        long n = net::recv_bytes(sock, bytes + done, length - done);
        if (n <= 0) {
            usbip_report_socket_error(n);
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<int>(length);
}

}  // namespace

int usbip_query_devlist(int sock, const std::atomic<std::int32_t>& stop, usbip_devlist& list) {
    list = usbip_devlist{};
    // Taken before the request is sent and shared by all receives below, so time spent on the
    // header is no longer available for the body.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(USBIP_DEVLIST_MAX_MS);
    if (usbip_send_op_common(sock, OP_REQ_DEVLIST) < 0) return -1;
    op_common reply{};
    int rc = receive_until(sock, &reply, sizeof reply, deadline, stop);
    if (rc < 0) {
        // Logged as the reply header's reception always is.
        if (usbip_log_errors.load(std::memory_order_relaxed)) {
            usbip_log_line("usbip err: ", __FILE__, __LINE__, "usbip_recv_op_common",
                           "recv op_common, %d\n", rc);
        }
        return -1;
    }
    // Goes in as the expected code, so any other reply is rejected before its body is read.
    std::uint16_t code = OP_REP_DEVLIST;
    if (usbip_check_op_common(reply, code) < 0) return -1;
    // The result is dropped on purpose: a list that ended early is still returned with 0, and
    // `count`, `devices` and the failed_ fields show how far it got.
    usbip_read_devlist(
        [&](void* buffer, std::size_t length) {
            return receive_until(sock, buffer, length, deadline, stop);
        },
        list);
    return 0;
}
