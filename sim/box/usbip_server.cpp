/*
 * Serves USB/IP over TCP with one listening socket per box, driven by event loop callbacks on
 * non-blocking sockets. A connection makes one request, a device list or an import; answer builds
 * the reply, bent by the box's configured fault, and flush sends it. A successful import attaches
 * a UrbSession, and the connection then carries URB traffic until it ends. The box's set of
 * imported bus ids is shared by its connections: build_import adds to it and drop releases. Since
 * drop destroys the Connection and flush may call it, callers look the descriptor up again before
 * using their reference.
 */
#include "sim/box/usbip_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/box/urb_session.h"
#include "sim/box/wire_bytes.h"

namespace boxsim {
namespace {

constexpr uint16_t kVersion = 0x0111;
constexpr uint16_t kBadVersion = 0x0110;
constexpr uint16_t kReqDevlist = 0x8005;
constexpr uint16_t kRepDevlist = 0x0005;
constexpr uint16_t kReqImport = 0x8003;
constexpr uint16_t kRepImport = 0x0003;
constexpr size_t kOpCommonSize = 8;
constexpr size_t kBusidSize = 32;
constexpr uint32_t kImportRefused = 1;

// Replies not yet taken by the client, beyond which its requests wait unread.
constexpr size_t kMaxPendingOut = 8u << 20;

// A closed-for-writing connection whose peer never hangs up is dropped after this.
constexpr auto kDrainLimit = std::chrono::seconds(5);

using Bytes = std::vector<uint8_t>;

void append(Bytes& out, const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
}

void append_op_common(Bytes& out, uint16_t version, uint16_t code, uint32_t status) {
    uint8_t h[kOpCommonSize];
    put_be16(h, version);
    put_be16(h + 2, code);
    put_be32(h + 4, status);
    append(out, h, sizeof h);
}

void append_u32(Bytes& out, uint32_t v) {
    uint8_t b[4];
    put_be32(b, v);
    append(out, b, 4);
}

// The interface count is passed separately so that a fault can announce a number that differs from
// the device's own.
void append_device(Bytes& out, const UsbDevice& dev, uint8_t num_interfaces) {
    auto record = encode_device(dev, num_interfaces);
    append(out, record.data(), record.size());
}

void append_interfaces(Bytes& out, const UsbDevice& dev) {
    for (const UsbInterface& intf : dev.interfaces) {
        auto record = encode_interface(intf);
        append(out, record.data(), record.size());
    }
}

bool is_fault(const UsbipFault& f, UsbipFault::Kind kind) {
    return f.kind == kind;
}

std::vector<UsbDevice> devices_of(const Box& box) {
    std::vector<UsbDevice> devices = default_devices(box.usb_devices);
    const UsbipFault& f = box.usbip_fault;
    // An index past the end of the list leaves the devices as they are. Listing and import both
    // come through here, so they show the same altered speed.
    if (is_fault(f, UsbipFault::Kind::speed) && f.a < devices.size()) devices[f.a].speed = f.b;
    return devices;
}

}  // namespace

struct UsbipServer::Connection {
    int fd = -1;
    size_t box = 0;
    Bytes in;
    Bytes out;
    // Bytes of out before this offset have gone; out is cleared once all of it is sent.
    size_t sent = 0;
    // Set once the single request has been taken, even if the fault is to stay silent.
    bool answered = false;
    After after = After::close;
    bool write_closed = false;
    // The peer has sent its end of stream while a reply was pending; nothing more is read, and
    // flush drops the connection when the reply is out.
    bool peer_closed = false;
    // Has a meaning only once write_closed is set.
    Clock::time_point drain_deadline{};
    std::string imported_busid;  // held by this connection until it ends
    std::unique_ptr<UrbSession> session;

    size_t pending_out() const { return out.size() - sent; }
};

UsbipServer::UsbipServer(EventLoop& loop, std::vector<Box>& boxes) : loop_(loop), boxes_(boxes) {
    // Drain deadlines have no timers of their own; a connection goes at the first tick that finds
    // its deadline passed.
    loop_.every_tick([this] { expire_drained(); });
}

// drop erases the entry it is given, so the loop takes the first one again each time instead of
// holding an iterator across the call.
UsbipServer::~UsbipServer() {
    while (!connections_.empty()) drop(connections_.begin()->first);
    for (int fd : listeners_) {
        loop_.remove(fd);
        close(fd);
    }
}

bool UsbipServer::open(std::string& error) {
    for (size_t i = 0; i < boxes_.size(); ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = std::string("tcp socket: ") + std::strerror(errno);
            return false;
        }
        // Recorded before anything else can fail, so the destructor closes the socket on the error
        // returns below too.
        listeners_.push_back(fd);
        int one = 1;
        // Lets a restarted simulator bind the port while connections of the previous run linger in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kUsbipPort);
        // The four bytes are copied unchanged into a network-order field, so the box must hold its
        // address in that order.
        std::memcpy(&addr.sin_addr.s_addr, boxes_[i].address.data(), 4);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
            error = "tcp " + format_ipv4(boxes_[i].address) + ":3240: " + std::strerror(errno);
            return false;
        }
        if (!loop_.add(fd, EPOLLIN, [this, i, fd](uint32_t) { accept_all(i, fd); })) {
            error = "tcp listener not pollable";
            return false;
        }
    }
    return true;
}

namespace {

// A client that vanished without closing (its cable pulled) would hold its imported
// device for good; keep-alive probes find it out within seconds of silence, so the
// device can be imported again.
void watch_peer(int fd) {
    // The first probe goes out after 2 s of silence and two more follow at 2 s intervals, so a
    // dead peer is noticed after about 2 + 3 * 2 = 8 s. recv then fails and read_request drops the
    // connection.
    const int on = 1;
    const int idle_s = 2;
    const int interval_s = 2;
    const int probes = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace

void UsbipServer::accept_all(size_t box_index, int listener) {
    while (true) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // These concern one attempt or one client that left early, and others may still be
            // queued. Any other error, including an empty queue, ends the round until the next
            // event.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        watch_peer(fd);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->box = box_index;
        if (!loop_.add(fd, EPOLLIN | EPOLLRDHUP, [this, fd](uint32_t ev) { on_event(fd, ev); })) {
            close(fd);
            continue;
        }
        connections_[fd] = std::move(c);
    }
}

void UsbipServer::on_event(int fd, uint32_t events) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    Connection& c = *it->second;
    if (events & EPOLLOUT) {
        flush(c);
        // flush may have dropped the connection, which leaves c dangling; the map tells whether it
        // still exists.
        if (connections_.find(fd) == connections_.end()) return;
    }
    // Once the peer's end of stream is seen, reading again would return 0 again and could drop the
    // connection before its reply is out.
    if (!c.peer_closed && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) read_request(c);
}

void UsbipServer::read_request(Connection& c) {
    const int fd = c.fd;
    uint8_t buf[65536];
    while (true) {
        // Checked before each read, so a client that sends URBs without reading replies is stopped
        // by TCP flow control. flush asks for EPOLLIN again as output moves.
        if (c.session && c.pending_out() > kMaxPendingOut) {
            // Take no more requests until the client has read its replies.
            loop_.modify(fd, EPOLLOUT);
            return;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n == 0 && c.answered && c.pending_out() > 0) {
            // The peer only half-closed; the reply still goes out before the end.
            c.peer_closed = true;
            loop_.modify(fd, EPOLLOUT);
            return;
        }
        // Either an error or an end of stream with no reply left to send.
        if (n <= 0) {
            drop(fd);
            return;
        }
        if (c.session) {
            append(c.in, buf, static_cast<size_t>(n));
            if (!serve_urbs(c)) return;
            // A short read took all there was; the loop reports more when it comes.
            if (static_cast<size_t>(n) < sizeof buf) return;
            // A full buffer may mean that more is waiting, so the loop reads again.
            continue;
        }
        // Anything after the one request is read and ignored.
        if (c.answered) continue;
        append(c.in, buf, static_cast<size_t>(n));
        if (c.in.size() < kOpCommonSize) continue;
        uint16_t code = get_be16(c.in.data() + 2);
        // The request can arrive in pieces. An import is complete at 8 + 32 = 40 bytes, while a
        // device list request is just the 8-byte header.
        if (code == kReqImport && c.in.size() < kOpCommonSize + kBusidSize) continue;
        if (code != kReqDevlist && code != kReqImport) {
            drop(fd);
            return;
        }
        answer(c);
        if (connections_.find(fd) == connections_.end()) return;
        // URBs may have come in the same read as the import request. No further event would
        // announce them, so they are served now.
        if (c.session && !serve_urbs(c)) return;
    }
}

// Returns false when the connection is gone, and the caller must then not touch c. An incomplete
// request stays in c.in for the next read.
bool UsbipServer::serve_urbs(Connection& c) {
    const int fd = c.fd;
    if (!c.session->consume(c.in, c.out)) {
        drop(fd);
        return false;
    }
    if (c.pending_out() > 0) flush(c);
    return connections_.find(fd) != connections_.end();
}

void UsbipServer::answer(Connection& c) {
    c.answered = true;
    const Box& box = boxes_[c.box];
    // Nothing is sent and the connection stays open, so the client is left waiting until it gives
    // up.
    if (is_fault(box.usbip_fault, UsbipFault::Kind::silent)) {
        c.after = After::hold;
        return;
    }
    if (get_be16(c.in.data() + 2) == kReqDevlist) {
        build_devlist(c);
    } else {
        build_import(c);
        // Removes the 40 bytes of the import request; what remains is the start of the URB stream.
        c.in.erase(c.in.begin(), c.in.begin() + kOpCommonSize + kBusidSize);
    }
    flush(c);
}

void UsbipServer::build_devlist(Connection& c) {
    const Box& box = boxes_[c.box];
    const UsbipFault& f = box.usbip_fault;
    using K = UsbipFault::Kind;
    uint16_t version = is_fault(f, K::bad_version) ? kBadVersion : kVersion;
    c.after = After::close;
    if (is_fault(f, K::status)) {
        append_op_common(c.out, version, kRepDevlist, f.a);
        return;
    }
    append_op_common(c.out, version, kRepDevlist, 0);
    // Announces f.a devices but sends no record and holds the connection open, so a client that
    // believes the count waits for data.
    if (is_fault(f, K::count)) {
        append_u32(c.out, f.a);
        c.after = After::hold;
        return;
    }
    std::vector<UsbDevice> devices = devices_of(box);
    append_u32(c.out, static_cast<uint32_t>(devices.size()));
    // For this fault f.a is the number of complete device records sent before closing: 0 stops
    // here, and 2 stops in the loop below after the device with i = 1.
    if (is_fault(f, K::close_after) && f.a == 0) return;
    for (size_t i = 0; i < devices.size(); ++i) {
        const UsbDevice& dev = devices[i];
        uint8_t announced = static_cast<uint8_t>(dev.interfaces.size());
        // The record announces f.b interfaces, cut to 8 bits, followed by the real ones. Later
        // devices are left out and the connection is held.
        if (is_fault(f, K::interfaces) && f.a == i) {
            append_device(c.out, dev, static_cast<uint8_t>(f.b));
            append_interfaces(c.out, dev);
            c.after = After::hold;
            return;
        }
        append_device(c.out, dev, announced);
        if (is_fault(f, K::no_interface) && f.a == i) {
            c.after = After::hold;
            return;
        }
        append_interfaces(c.out, dev);
        if (is_fault(f, K::close_after) && f.a == i + 1) return;
    }
}

void UsbipServer::build_import(Connection& c) {
    Box& box = boxes_[c.box];
    const UsbipFault& f = box.usbip_fault;
    using K = UsbipFault::Kind;
    uint16_t version = is_fault(f, K::bad_version) ? kBadVersion : kVersion;
    c.after = After::close;
    if (is_fault(f, K::status)) {
        append_op_common(c.out, version, kRepImport, f.a);
        return;
    }
    // The bus id field is NUL-terminated within its 32 bytes, whatever the client sent.
    const uint8_t* field = c.in.data() + kOpCommonSize;
    size_t len = 0;
    while (len < kBusidSize && field[len] != 0) ++len;
    // A field with no NUL in its 32 bytes gives an empty id, which the loop below never matches,
    // so the import is refused.
    std::string busid(reinterpret_cast<const char*>(field), len < kBusidSize ? len : 0);
    for (const UsbDevice& dev : devices_of(box)) {
        // An id that another connection holds is passed over like an unknown one, and both end in
        // the refusal after the loop.
        if (busid.empty() || dev.busid != busid || box.imported_busids.count(busid)) continue;
        append_op_common(c.out, version, kRepImport, 0);
        append_device(c.out, dev, static_cast<uint8_t>(dev.interfaces.size()));
        // Entered in the box and in the connection together: the first keeps others out, the
        // second lets drop release it.
        box.imported_busids.insert(busid);
        c.imported_busid = busid;
        c.session = std::make_unique<UrbSession>(dev);
        // Keeps flush from half-closing the connection after the reply, since URB replies still
        // have to go out on it.
        c.after = After::hold;
        return;
    }
    append_op_common(c.out, version, kRepImport, kImportRefused);
}

// Sends what is pending and, once all is out, moves the connection to its next state. It may drop
// the connection, so c must not be used afterwards without a new lookup.
void UsbipServer::flush(Connection& c) {
    while (c.sent < c.out.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would end the process.
        ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The rest goes out on the next EPOLLOUT. After the peer's end of stream, the read
            // events are left out because they would keep firing.
            loop_.modify(c.fd, c.peer_closed ? EPOLLOUT : EPOLLIN | EPOLLRDHUP | EPOLLOUT);
            return;
        }
        if (n <= 0) {
            drop(c.fd);
            return;
        }
        c.sent += static_cast<size_t>(n);
    }
    c.out.clear();
    c.sent = 0;
    if (c.peer_closed) {
        drop(c.fd);
        return;
    }
    // An idle socket is nearly always writable, so EPOLLOUT is requested only while output is
    // waiting.
    loop_.modify(c.fd, EPOLLIN | EPOLLRDHUP);
    finish_output(c);
}

void UsbipServer::finish_output(Connection& c) {
    // The write_closed test keeps a later flush from pushing the deadline back.
    if (c.after == After::hold || c.write_closed) return;
    // Half-close and wait for the peer's end, so that unread input never turns the
    // close into a reset that could destroy the reply in flight.
    shutdown(c.fd, SHUT_WR);
    c.write_closed = true;
    c.drain_deadline = Clock::now() + kDrainLimit;
}

// Ends a connection from whatever state it is in. A descriptor that is no longer in the map is
// ignored, so a second call does nothing.
void UsbipServer::drop(int fd) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    Connection& c = *it->second;
    // Gives the device back so that another client can import it.
    if (!c.imported_busid.empty()) boxes_[c.box].imported_busids.erase(c.imported_busid);
    // Removed from the loop before closing, because the system may hand the same number to the
    // next accepted connection.
    loop_.remove(fd);
    close(fd);
    connections_.erase(it);
}

void UsbipServer::expire_drained() {
    auto now = Clock::now();
    // Collected first because drop erases from the map, which would invalidate the iterator of the
    // running loop.
    std::vector<int> expired;
    for (auto& [fd, c] : connections_)
        if (c->write_closed && now >= c->drain_deadline) expired.push_back(fd);
    for (int fd : expired) drop(fd);
}

}  // namespace boxsim
