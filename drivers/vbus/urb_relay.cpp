#include "drivers/vbus/urb_relay.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "drivers/host/daemon_log.h"
#include "drivers/host/stream_io.h"
#include "drivers/host/usbip_wire.h"
#include "platform/byte_order.h"

namespace drivers::vbus {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// The most one readiness call takes of a large request: the loop serves others between.
constexpr std::size_t kLargeReadChunk = 1u << 20;

std::size_t iso_bytes(const UrbHeader& h) {
    return h.has_iso() ? std::size_t{h.packets()} * kIsoDescriptorSize : 0;
}

// What a submit's reply may bring back: its IN data and its iso descriptors.
std::uint64_t largest_reply(const UrbHeader& h) {
    const std::uint64_t data = h.direction == kDirIn ? h.words[1] : 0;
    return kUrbHeaderSize + data + iso_bytes(h);
}

}  // namespace

int UrbRelay::add_port(int port, HandleId owner, int fd) {
    Link& link = links_[port];
    link = Link{};
    link.owner = owner;
    link.fd = fd;
    link.generation = ++last_generation_;
    if (server_.add_watch(fd, [this, port] { on_readable(port); }) != 0) {
        int e = errno;
        links_.erase(port);
        return e;
    }
    handles_[owner].ended = false;
    return 0;
}

void UrbRelay::remove_port(int port) {
    auto it = links_.find(port);
    if (it == links_.end()) return;
    if (it->second.open) server_.remove_watch(it->second.fd);
    HandleId owner = it->second.owner;
    links_.erase(it);
    auto h = handles_.find(owner);
    if (h != handles_.end())
        std::erase_if(h->second.messages, [&](const Message& m) {
            if (m.port != port) return false;
            routes_.erase(platform::load_be32(m.bytes.data() + 4));
            return true;
        });
    // What the reader already has may still be answered; those answers are dropped.
    for (auto route = routes_.begin(); route != routes_.end();) {
        if (route->second.port != port) {
            ++route;
            continue;
        }
        dropped_[route->first] = owner;
        route = routes_.erase(route);
    }
}

void UrbRelay::close_link(int port) {
    Link& link = links_[port];
    if (!link.open) return;
    server_.remove_watch(link.fd);
    link.open = false;
}

void UrbRelay::end_port(int port) {
    auto it = links_.find(port);
    if (it == links_.end()) return;
    close_link(port);
    const std::uint64_t generation = it->second.generation;
    // Posted, so that the port goes after the call that found its end has left the link.
    server_.post([this, port, generation] { port_gone(port, generation); });
}

void UrbRelay::port_gone(int port, std::uint64_t generation) {
    auto it = links_.find(port);
    if (it == links_.end() || it->second.generation != generation) return;
    const HandleId owner = it->second.owner;
    port_ended_(port);
    remove_port(port);  // in case the owner kept it
    for (const auto& entry : links_)
        if (entry.second.owner == owner) return;
    // Nothing more will come for this handle: its reader learns it now.
    HandleQueue& q = handles_[owner];
    q.ended = true;
    while (!q.reads.empty()) {
        const ReadId read = q.reads.front().read;
        q.reads.pop_front();
        if (q.cancelled.erase(read) == 0) server_.complete_read(owner, read, {}, ENODEV);
    }
    q.cancelled.clear();
}

void UrbRelay::on_readable(int port) {
    auto it = links_.find(port);
    if (it == links_.end() || !it->second.open) return;
    Link& link = it->second;
    // A large request is taken in large pieces, straight into the link's input.
    std::size_t want = kReadChunk;
    if (link.skip > 0) {
        want = std::min(link.skip, kLargeReadChunk);
    } else if (link.input.size() >= kUrbHeaderSize) {
        const UrbHeader h = decode_header_be(link.input.data());
        const std::uint64_t size = kUrbHeaderSize + request_payload(h);
        if (size > link.input.size())
            want = std::clamp<std::uint64_t>(size - link.input.size(), kReadChunk, kLargeReadChunk);
    }
    const std::size_t held = link.input.size();
    link.input.resize(held + want);
    ssize_t n = recv(link.fd, link.input.data() + held, want, MSG_DONTWAIT);
    link.input.resize(held + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        drivers::log_line(drivers::LogLevel::Info, "port %d: its host let the device go", port);
        end_port(port);
        return;
    }
    HandleId owner = link.owner;
    if (!take_requests(port, link)) {
        drivers::log_line(drivers::LogLevel::Warning,
                          "port %d: its host sent what is not a request", port);
        end_port(port);
    }
    if (!link.open) link.input.clear();
    deliver(owner);
}

bool UrbRelay::take_requests(int port, Link& link) {
    std::size_t at = 0;
    bool ok = true;
    while (link.open) {
        if (link.skip > 0) {
            const std::size_t n = std::min(link.skip, link.input.size() - at);
            at += n;
            link.skip -= n;
            if (link.skip > 0) break;
        }
        if (link.input.size() - at < kUrbHeaderSize) break;
        UrbHeader h = decode_header_be(link.input.data() + at);
        if (h.command != kCmdSubmit && h.command != kCmdUnlink) {
            ok = false;
            break;
        }
        const std::uint64_t payload = request_payload(h);
        const std::uint64_t size = kUrbHeaderSize + payload;
        if (h.command == kCmdSubmit && (size > kMaxMessage || largest_reply(h) > kMaxMessage)) {
            drivers::log_line(drivers::LogLevel::Warning,
                              "port %d: a request for %u bytes is more than %zu; "
                              "it fails with -EOVERFLOW",
                              port, h.words[1], kMaxMessage);
            fail_request(port, link, link.input.data() + at, -EOVERFLOW);
            at += kUrbHeaderSize;
            link.skip = static_cast<std::size_t>(payload);
            continue;
        }
        if (link.input.size() - at < size) break;
        auto first = link.input.begin() + static_cast<long>(at);
        std::vector<std::uint8_t> bytes = take_spare();
        bytes.assign(first, first + static_cast<long>(size));
        route_request(port, link, std::move(bytes));
        at += size;
    }
    link.input.erase(link.input.begin(), link.input.begin() + static_cast<long>(at));
    return ok;
}

void UrbRelay::fail_request(int port, Link& link, const std::uint8_t* header, std::int32_t status) {
    const UrbHeader request = decode_header_be(header);
    UrbHeader reply;
    reply.command = kRetSubmit;
    reply.seqnum = request.seqnum;
    reply.devid = request.devid;
    reply.direction = request.direction;
    reply.ep = request.ep;
    reply.words[0] = static_cast<std::uint32_t>(status);
    std::uint8_t wire[kUrbHeaderSize];
    encode_header_be(reply, wire);
    send_to_host(port, link, wire, sizeof wire);
}

std::vector<std::uint8_t> UrbRelay::take_spare() {
    if (spare_.empty()) return {};
    std::vector<std::uint8_t> bytes = std::move(spare_.back());
    spare_.pop_back();
    return bytes;
}

void UrbRelay::keep_spare(std::vector<std::uint8_t> bytes) {
    if (spare_.size() >= kSpares || bytes.capacity() > kSpareCapacity) return;
    bytes.clear();
    spare_.push_back(std::move(bytes));
}

std::uint32_t UrbRelay::next_seqnum() {
    do {
        ++last_seqnum_;
    } while (last_seqnum_ == 0 || routes_.count(last_seqnum_) || dropped_.count(last_seqnum_));
    return last_seqnum_;
}

void UrbRelay::route_request(int port, Link& link, std::vector<std::uint8_t> bytes) {
    UrbHeader h = decode_header_be(bytes.data());
    if (h.command == kCmdUnlink) {
        answer_unlink(port, link, bytes);
        return;
    }
    std::uint32_t seqnum = next_seqnum();
    routes_[seqnum] = Route{port, h.seqnum, h.direction == kDirIn};
    platform::store_be32(bytes.data() + 4, seqnum);
    handles_[link.owner].messages.push_back(Message{port, std::move(bytes)});
}

void UrbRelay::answer_unlink(int port, Link& link, const std::vector<std::uint8_t>& bytes) {
    UrbHeader unlink = decode_header_be(bytes.data());
    const std::uint32_t target = unlink.words[0];
    std::int32_t status = 0;  // already answered: nothing left to cancel
    auto route = std::find_if(routes_.begin(), routes_.end(), [&](const auto& entry) {
        return entry.second.port == port && entry.second.host_seqnum == target;
    });
    if (route != routes_.end()) {
        status = -ECONNRESET;
        const std::uint32_t ours = route->first;
        routes_.erase(route);
        auto& queued = handles_[link.owner].messages;
        const auto before = queued.size();
        std::erase_if(queued, [ours](const Message& m) {
            return platform::load_be32(m.bytes.data() + 4) == ours;
        });
        // A request the reader already has will still be answered; that answer is dropped.
        if (queued.size() == before) dropped_[ours] = link.owner;
    }
    UrbHeader reply;
    reply.command = kRetUnlink;
    reply.seqnum = unlink.seqnum;
    reply.devid = unlink.devid;
    reply.direction = unlink.direction;
    reply.ep = unlink.ep;
    reply.words[0] = static_cast<std::uint32_t>(status);
    std::uint8_t wire[kUrbHeaderSize];
    encode_header_be(reply, wire);
    send_to_host(port, link, wire, sizeof wire);
}

void UrbRelay::send_to_host(int port, Link& link, const std::uint8_t* data, std::size_t size) {
    if (!link.open) return;
    if (send_all(link.fd, data, size) != 0) {
        drivers::log_line(drivers::LogLevel::Warning, "port %d: its host takes no more", port);
        end_port(port);
    }
}

void UrbRelay::deliver(HandleId handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return;
    HandleQueue& q = it->second;
    while (!q.messages.empty() && !q.reads.empty()) {
        const PendingRead r = q.reads.front();
        q.reads.pop_front();
        if (q.cancelled.erase(r.read) > 0) continue;
        const Message& m = q.messages.front();
        // Kept for a read with room for it; the reader learns it must ask for more.
        if (m.bytes.size() > r.capacity) {
            server_.complete_read(handle, r.read, {}, EMSGSIZE);
            continue;
        }
        if (!server_.complete_read(handle, r.read, m.bytes)) continue;
        keep_spare(std::move(q.messages.front().bytes));
        q.messages.pop_front();
    }
}

void UrbRelay::on_read(HandleId handle, ReadId read, std::size_t capacity) {
    HandleQueue& q = handles_[handle];
    if (q.ended) {
        server_.complete_read(handle, read, {}, ENODEV);
        return;
    }
    q.reads.push_back(PendingRead{read, capacity});
    deliver(handle);
}

void UrbRelay::on_cancel(HandleId handle, ReadId read) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return;
    HandleQueue& q = it->second;
    q.cancelled.insert(read);
    if (q.cancelled.size() * 2 > q.reads.size()) {
        std::erase_if(q.reads,
                      [&q](const PendingRead& r) { return q.cancelled.count(r.read) > 0; });
        q.cancelled.clear();
    }
}

void UrbRelay::handle_closed(HandleId handle) {
    handles_.erase(handle);
    std::erase_if(dropped_, [handle](const auto& entry) { return entry.second == handle; });
}

int UrbRelay::on_write(HandleId handle, std::span<std::uint8_t> data) {
    if (data.size() < kUrbHeaderSize) return EINVAL;
    UrbHeader h = decode_header_host(data.data());
    if (h.command != kRetSubmit && h.command != kRetUnlink) return EINVAL;
    auto route = routes_.find(h.seqnum);
    if (route == routes_.end()) {
        // The late answer to a request whose host will not see it.
        auto dropped = dropped_.find(h.seqnum);
        if (dropped == dropped_.end() || dropped->second != handle) return EINVAL;
        dropped_.erase(dropped);
        return 0;
    }
    auto link = links_.find(route->second.port);
    if (link == links_.end() || link->second.owner != handle) return EINVAL;
    std::size_t data_size = h.command == kRetSubmit && route->second.in ? h.actual_length() : 0;
    std::size_t iso = h.command == kRetSubmit ? iso_bytes(h) : 0;
    if (data.size() != kUrbHeaderSize + data_size + iso) return EINVAL;

    // Turned into wire form where it lies: the server lends these bytes to us.
    std::span<std::uint8_t> wire = data;
    h.seqnum = route->second.host_seqnum;
    if (h.command == kRetSubmit && !h.has_iso()) h.words[3] = 0;
    encode_header_be(h, wire.data());
    std::uint8_t* desc = wire.data() + kUrbHeaderSize + data_size;
    for (std::size_t i = 0; i < iso / 4; ++i) {
        std::uint32_t v;
        std::memcpy(&v, desc + 4 * i, 4);
        platform::store_be32(desc + 4 * i, v);
    }
    routes_.erase(route);
    if (!link->second.open) return 0;  // the host is gone; the reply has nowhere to go
    if (send_all(link->second.fd, wire.data(), wire.size()) != 0) {
        drivers::log_line(drivers::LogLevel::Warning, "port %d: its host takes no more",
                          link->first);
        end_port(link->first);
    }
    return 0;
}

}  // namespace drivers::vbus
