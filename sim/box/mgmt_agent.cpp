/*
 * Answers management datagrams for a whole set of boxes through one UDP socket. receive_all reads
 * packets of the exact size and handle_request picks the boxes: every listening one for discovery,
 * otherwise those whose MAC and device id match. An addressed request is opened with the box's
 * password, carried out and sealed again, or refused in clear. Replies pass through send_reply,
 * which spends tokens from a shared bucket and queues what exceeds them for the timer. The timer
 * is armed while the queue holds something, and the agent must be destroyed before its loop.
 */
#include "sim/box/mgmt_agent.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/box/wire_bytes.h"

namespace boxsim {
namespace {

constexpr size_t kMacOffset = 16;
constexpr size_t kCommandOffset = 22;
constexpr size_t kParamOffset = 24;
constexpr size_t kDeviceIdOffset = 26;
constexpr size_t kPayloadOffset = 32;
constexpr size_t kPayloadSize = kPacketSize - kPayloadOffset;
static_assert(kPayloadSize == kPageSize);

// The low byte of a command holds a code in its lower six bits and two flags above: an accepted
// page write answers 0x85, a refused one 0xC5.
constexpr uint8_t kReplyBit = 0x80;
constexpr uint8_t kRefusedBit = 0x40;
constexpr uint8_t kCodeMask = 0x3f;

constexpr uint8_t kWriteConfig = 1;
constexpr uint8_t kQueryConfig = 2;
constexpr uint8_t kReboot = 3;
constexpr uint8_t kDiscover = 4;
constexpr uint8_t kWritePage = 5;

constexpr uint16_t kPasswordPage = 16;

// ConfigRecord at the start of the payload.
constexpr size_t kConfigAlias = 0;
// The alias slot is 21 bytes wide, so the longest alias still has a zero byte before kConfigDhcp.
constexpr size_t kConfigAliasMax = 20;
constexpr size_t kConfigDhcp = 21;
constexpr size_t kConfigIp = 22;
constexpr size_t kConfigMask = 26;
constexpr size_t kConfigGateway = 30;
constexpr size_t kConfigPort = 34;
constexpr size_t kConfigSize = 36;
static_assert(kConfigPort + 2 == kConfigSize);

// Discovery reply.
constexpr size_t kDiscoveryIp = 44;
constexpr size_t kDiscoveryAlias = 48;
constexpr size_t kDiscoveryAliasSize = 22;
constexpr size_t kDiscoveryMajor = 70;
constexpr size_t kDiscoveryMinor = 71;
static_assert(kDiscoveryAlias + kDiscoveryAliasSize == kDiscoveryMajor);

// At 4 replies per millisecond a full queue takes about 2 seconds to drain (8192 / 4 = 2048 ms).
constexpr size_t kMaxQueued = 8192;

// Replies leave at most kBurst at once and then kPerMillisecond: hundreds of boxes on a
// real network answer a broadcast spread over a while, never in one back-to-back burst
// that no receive buffer could hold.
constexpr double kBurst = 16;
constexpr double kPerMillisecond = 4;
// A longer tick would waste tokens at the kBurst cap and push the rate below kPerMillisecond: 4 ms
// times 4 is just 16.
constexpr long kPacingTickNs = 4000000;  // one tick refills a whole burst

bool same_bytes(const uint8_t* a, const uint8_t* b, size_t n) {
    return std::memcmp(a, b, n) == 0;
}

// Text up to the first NUL, at most max bytes.
std::string text_field(const uint8_t* p, size_t max) {
    size_t n = 0;
    while (n < max && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

void put_header(const Box& box, uint16_t command, uint16_t param, uint8_t* packet) {
    std::memcpy(packet + kMacOffset, box.mac.data(), box.mac.size());
    put_le16(packet + kCommandOffset, command);
    put_le16(packet + kParamOffset, param);
    std::memcpy(packet + kDeviceIdOffset, box.device_id.data(), box.device_id.size());
}

// Expects a zeroed record: neither the bytes after a short alias nor the NUL that ends it are
// written here.
void write_config_record(const BoxSettings& s, uint8_t* record) {
    size_t n = std::min(s.alias.size(), kConfigAliasMax);
    std::memcpy(record + kConfigAlias, s.alias.data(), n);
    record[kConfigDhcp] = s.dhcp;
    std::memcpy(record + kConfigIp, s.ip.data(), 4);
    std::memcpy(record + kConfigMask, s.mask.data(), 4);
    std::memcpy(record + kConfigGateway, s.gateway.data(), 4);
    put_le16(record + kConfigPort, s.port);
}

void read_config_record(const uint8_t* record, BoxSettings& s) {
    s.alias = text_field(record + kConfigAlias, kConfigAliasMax);
    s.dhcp = record[kConfigDhcp];
    std::memcpy(s.ip.data(), record + kConfigIp, 4);
    std::memcpy(s.mask.data(), record + kConfigMask, 4);
    std::memcpy(s.gateway.data(), record + kConfigGateway, 4);
    s.port = get_le16(record + kConfigPort);
}

in_addr to_in_addr(const Ipv4& ip) {
    in_addr a{};
    std::memcpy(&a.s_addr, ip.data(), 4);
    return a;
}

bool is_listening(const Box& box) {
    return !box.silent && Clock::now() >= box.silent_until;
}

}  // namespace

MgmtAgent::MgmtAgent(EventLoop& loop, std::vector<Box>& boxes, const Sealer& sealer,
                     int reboot_silence_ms)
    : loop_(loop), boxes_(boxes), sealer_(sealer), reboot_silence_ms_(reboot_silence_ms) {}

// Also cleans up after an open that failed halfway, since descriptors not yet created are still
// negative.
MgmtAgent::~MgmtAgent() {
    for (int fd : {fd_, timer_fd_}) {
        if (fd < 0) continue;
        loop_.remove(fd);
        close(fd);
    }
}

bool MgmtAgent::open(std::string& error) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error = std::string("udp socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Without SO_BROADCAST, Linux refuses a send to the broadcast address with EACCES.
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    // Requests may come in bursts (page after page), and every box shares this socket.
    int buffer = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kMgmtPort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = std::string("udp bind 0.0.0.0:50000: ") + std::strerror(errno);
        return false;
    }
    if (!loop_.add(fd_, EPOLLIN, [this](uint32_t) { receive_all(); })) {
        error = "udp socket not pollable";
        return false;
    }
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd_ < 0 || !loop_.add(timer_fd_, EPOLLIN, [this](uint32_t) { on_pacing_tick(); })) {
        error = "no pacing timer";
        return false;
    }
    // The bucket starts full, so the first 16 replies need not wait.
    tokens_ = kBurst;
    refilled_ = Clock::now();
    return true;
}

void MgmtAgent::refill() {
    auto now = Clock::now();
    // Fractions of a token are kept: 0.1 ms adds 0.4, so frequent calls lose nothing. After 1.5 ms
    // an empty bucket holds 6.
    double ms = std::chrono::duration<double, std::milli>(now - refilled_).count();
    tokens_ = std::min(kBurst, tokens_ + ms * kPerMillisecond);
    refilled_ = now;
}

void MgmtAgent::arm_pacing(bool on) {
    itimerspec spec{};
    if (on) spec.it_value.tv_nsec = spec.it_interval.tv_nsec = kPacingTickNs;
    timerfd_settime(timer_fd_, 0, &spec, nullptr);
}

void MgmtAgent::on_pacing_tick() {
    uint64_t expirations = 0;
    // Reading resets the expiration count; an unread timer stays readable and would wake the loop
    // again at once.
    if (read(timer_fd_, &expirations, sizeof expirations) < 0 && errno != EAGAIN) return;
    refill();
    while (!queue_.empty() && tokens_ >= 1) {
        if (!send_now(queue_.front())) return;  // socket full: retry on the next tick
        queue_.pop_front();
        tokens_ -= 1;
    }
    if (queue_.empty()) arm_pacing(false);
}

void MgmtAgent::receive_all() {
    // A bounded batch per wake-up keeps the control channel and TCP responsive.
    for (int i = 0; i < 256; ++i) {
        // The buffer is larger than a packet so that an overlong datagram shows a different
        // length; one of exactly kPacketSize would cut it to a valid size.
        uint8_t buf[2048];
        sockaddr_in sender{};
        socklen_t len = sizeof sender;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sender), &len);
        if (n < 0) {
            // EAGAIN ends the batch here. Datagrams left after 256 rounds wake the loop again,
            // because the descriptor is watched level-triggered.
            if (errno == EINTR) continue;
            return;
        }
        if (static_cast<size_t>(n) != kPacketSize || sender.sin_family != AF_INET) continue;
        Packet request;
        std::memcpy(request.data(), buf, kPacketSize);
        handle_request(request, sender);
    }
}

void MgmtAgent::handle_request(const Packet& request, const sockaddr_in& sender) {
    uint16_t command = get_le16(request.data() + kCommandOffset);
    // Packets with the reply bit are other boxes' answers, never requests.
    if (command & kReplyBit) return;
    // Discovery is neither sealed nor subject to box.refuse, so a box that refuses settings
    // requests can still be found.
    if (command == kDiscover) {
        for (Box& box : boxes_)
            if (is_listening(box)) answer_discovery(box, sender);
        return;
    }
    // The search does not stop at the first match: boxes sharing both MAC and device id each
    // answer.
    for (Box& box : boxes_) {
        if (!same_bytes(request.data() + kMacOffset, box.mac.data(), 6) ||
            !same_bytes(request.data() + kDeviceIdOffset, box.device_id.data(), 6))
            continue;
        if (is_listening(box)) answer_addressed(box, request, sender);
    }
}

void MgmtAgent::answer_discovery(Box& box, const sockaddr_in& sender) {
    Packet reply{};
    put_header(box, kReplyBit | kDiscover, 0, reply.data());
    std::memcpy(reply.data() + kDiscoveryIp, box.address.data(), 4);
    const std::string& alias = box.settings.alias;
    std::memcpy(reply.data() + kDiscoveryAlias, alias.data(),
                std::min(alias.size(), kDiscoveryAliasSize));
    reply[kDiscoveryMajor] = box.version_major;
    reply[kDiscoveryMinor] = box.version_minor;
    send_reply(box, reply, sender);
}

void MgmtAgent::answer_addressed(Box& box, const Packet& request, const sockaddr_in& sender) {
    // open works in place, so it gets a copy; a refusal still needs command and parameter from the
    // request as received.
    Packet opened = request;
    bool ok = sealer_.open(opened.data(), box.password);
    if (ok) ++box.requests_opened;
    Packet reply{};
    Outcome outcome = ok && !box.refuse ? carry_out(box, opened, reply) : Outcome::refuse;
    if (outcome == Outcome::silence) return;
    if (outcome == Outcome::refuse) {
        // Refusals travel in clear with an empty payload.
        uint8_t code = request[kCommandOffset] & kCodeMask;
        // carry_out may have filled part of the reply before it refused, for instance when sealing
        // fails.
        reply.fill(0);
        put_header(box, kReplyBit | kRefusedBit | code, get_le16(request.data() + kParamOffset),
                   reply.data());
    }
    send_reply(box, reply, sender);
}

MgmtAgent::Outcome MgmtAgent::carry_out(Box& box, const Packet& request, Packet& reply) {
    uint16_t command = get_le16(request.data() + kCommandOffset);
    uint16_t param = get_le16(request.data() + kParamOffset);
    const uint8_t* payload = request.data() + kPayloadOffset;
    uint8_t* out = reply.data() + kPayloadOffset;
    switch (command) {
        case kWriteConfig:
            read_config_record(payload, box.settings);
            // The reply is built from the stored settings, not copied from the request, so it
            // shows an alias as it was cut to 20 bytes.
            write_config_record(box.settings, out);
            break;
        case kQueryConfig:
            write_config_record(box.settings, out);
            break;
        case kReboot:
            // This reply itself still goes out, as silent_until is checked only when a request
            // arrives. Settings, pages and password are left alone.
            box.silent_until = Clock::now() + std::chrono::milliseconds(reboot_silence_ms_);
            break;
        case kWritePage: {
            if (param >= kPageCount) return Outcome::refuse;
            if (box.page_writes.size() < kMaxPageWritesKept) box.page_writes.push_back(param);
            Page& page = box.pages[param];
            std::memcpy(page.data(), payload, kPageSize);
            // The password runs to the first NUL of the page, so a page starting with zero sets an
            // empty one.
            if (param == kPasswordPage) box.password = text_field(payload, kPageSize);
            bool faulty = box.echo_fault.applies_to(param);
            if (faulty && box.echo_fault.once) box.echo_fault = EchoFault{};
            if (faulty && box.echo_fault.kind == EchoFault::Kind::drop) return Outcome::silence;
            std::memcpy(out, page.data(), kPageSize);
            // A corrupted echo is still sealed properly: it opens, but differs.
            if (faulty) out[0] ^= 0xFF;
            break;
        }
        default:
            return Outcome::refuse;
    }
    put_header(box, static_cast<uint16_t>(kReplyBit | command), param, reply.data());
    // A password page echo is sealed under the password it has just set.
    return sealer_.seal(reply.data(), box.password) ? Outcome::reply : Outcome::refuse;
}

void MgmtAgent::send_reply(const Box& box, const Packet& reply, const sockaddr_in& sender) {
    Outgoing out{};
    out.data = reply;
    out.from = to_in_addr(box.address);
    if (box.reply == ReplyMode::broadcast) {
        out.to.sin_family = AF_INET;
        out.to.sin_port = htons(kPcPort);
        out.to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    } else {
        out.to = sender;
    }
    refill();
    // A direct send needs an empty queue, or the reply would overtake those waiting. If 300 boxes
    // answer one discovery, about 16 leave at once and the other 284 take roughly 18 ticks, or 72
    // ms.
    if (queue_.empty() && tokens_ >= 1 && send_now(out)) {
        tokens_ -= 1;
        return;
    }
    if (queue_.size() >= kMaxQueued) return;  // the datagram is lost, as on a busy wire
    // Arming only on the first entry keeps later ones from restarting the interval and delaying
    // the tick.
    if (queue_.empty()) arm_pacing(true);
    queue_.push_back(out);
}

// False only when the socket is full and the datagram should wait.
bool MgmtAgent::send_now(const Outgoing& out) {
    // The source address is the box's own, so each box answers from its IP, port 50000.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec iov{const_cast<uint8_t*>(out.data.data()), out.data.size()};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in*>(&out.to);
    msg.msg_namelen = sizeof out.to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // On Linux ipi_spec_dst picks the source address; the zero interface index leaves the choice
    // of interface to routing.
    info.ipi_spec_dst = out.from;
    std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    while (true) {
        if (sendmsg(fd_, &msg, MSG_NOSIGNAL) >= 0) return true;
        if (errno == EINTR) continue;
        // Other errors report the datagram as done although it was not sent: kept at the head, one
        // that can never go out would block the queue.
        return errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS;
    }
}

}  // namespace boxsim
