#include "drivers/vbus/urb_relay.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "drivers/host/stream_io.h"
#include "drivers/host/usbip_wire.h"
#include "platform/byte_order.h"

namespace drivers::vbus {
namespace {

// The largest request or reply the handle's reader takes in one read.
constexpr std::size_t kMaxMessage = 1000000;
constexpr std::size_t kReadChunk = 64 * 1024;

std::size_t iso_bytes(const UrbHeader& h) {
    return h.has_iso() ? std::size_t{h.packets()} * kIsoDescriptorSize : 0;
}

}  // namespace

int UrbRelay::add_port(int port, HandleId owner, int fd) {
    Link& link = links_[port];
    link = Link{};
    link.owner = owner;
    link.fd = fd;
    if (server_.add_watch(fd, [this, port] { on_readable(port); }) != 0) {
        int e = errno;
        links_.erase(port);
        return e;
    }
    return 0;
}

void UrbRelay::remove_port(int port) {
    auto it = links_.find(port);
    if (it == links_.end()) return;
    if (it->second.open) server_.remove_watch(it->second.fd);
    HandleId owner = it->second.owner;
    links_.erase(it);
    std::erase_if(routes_, [port](const auto& entry) { return entry.second.port == port; });
    std::erase_if(unlinked_, [port](const auto& entry) { return entry.second == port; });
    auto h = handles_.find(owner);
    if (h != handles_.end())
        std::erase_if(h->second.messages, [port](const Message& m) { return m.port == port; });
}

void UrbRelay::close_link(int port) {
    Link& link = links_[port];
    if (!link.open) return;
    server_.remove_watch(link.fd);
    link.open = false;
    link.input.clear();
}

void UrbRelay::on_readable(int port) {
    auto it = links_.find(port);
    if (it == links_.end() || !it->second.open) return;
    Link& link = it->second;
    std::uint8_t buffer[kReadChunk];
    ssize_t n = recv(link.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        close_link(port);  // the host let the device go
        return;
    }
    link.input.insert(link.input.end(), buffer, buffer + n);
    HandleId owner = link.owner;
    if (!take_requests(port, link)) close_link(port);
    deliver(owner);
}

bool UrbRelay::take_requests(int port, Link& link) {
    std::size_t at = 0;
    bool ok = true;
    while (link.input.size() - at >= kUrbHeaderSize) {
        UrbHeader h = decode_header_be(link.input.data() + at);
        if (h.command != kCmdSubmit && h.command != kCmdUnlink) {
            ok = false;
            break;
        }
        std::size_t size = kUrbHeaderSize + request_payload(h);
        if (size > kMaxMessage) {
            ok = false;
            break;
        }
        if (link.input.size() - at < size) break;
        auto first = link.input.begin() + static_cast<long>(at);
        route_request(port, link,
                      std::vector<std::uint8_t>(first, first + static_cast<long>(size)));
        at += size;
    }
    link.input.erase(link.input.begin(), link.input.begin() + static_cast<long>(at));
    return ok;
}

std::uint32_t UrbRelay::next_seqnum() {
    do {
        ++last_seqnum_;
    } while (last_seqnum_ == 0 || routes_.count(last_seqnum_) || unlinked_.count(last_seqnum_));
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
        if (queued.size() == before) unlinked_[ours] = port;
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
    if (send_all(link.fd, data, size) != 0) close_link(port);
}

void UrbRelay::deliver(HandleId handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return;
    HandleQueue& q = it->second;
    while (!q.messages.empty() && !q.reads.empty()) {
        ReadId read = q.reads.front();
        q.reads.pop_front();
        if (q.cancelled.erase(read) > 0) continue;
        if (!server_.complete_read(handle, read, q.messages.front().bytes)) continue;
        q.messages.pop_front();
    }
}

void UrbRelay::on_read(HandleId handle, ReadId read, std::size_t) {
    handles_[handle].reads.push_back(read);
    deliver(handle);
}

void UrbRelay::on_cancel(HandleId handle, ReadId read) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return;
    HandleQueue& q = it->second;
    q.cancelled.insert(read);
    if (q.cancelled.size() * 2 > q.reads.size()) {
        std::erase_if(q.reads, [&q](ReadId r) { return q.cancelled.count(r) > 0; });
        q.cancelled.clear();
    }
}

void UrbRelay::handle_closed(HandleId handle) {
    handles_.erase(handle);
}

int UrbRelay::on_write(HandleId handle, std::span<std::uint8_t> data) {
    if (data.size() < kUrbHeaderSize) return EINVAL;
    UrbHeader h = decode_header_host(data.data());
    if (h.command != kRetSubmit && h.command != kRetUnlink) return EINVAL;
    auto route = routes_.find(h.seqnum);
    if (route == routes_.end()) {
        // The late answer to a request its host has unlinked meanwhile.
        auto dropped = unlinked_.find(h.seqnum);
        if (dropped == unlinked_.end()) return EINVAL;
        auto link = links_.find(dropped->second);
        if (link == links_.end() || link->second.owner != handle) return EINVAL;
        unlinked_.erase(dropped);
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
    if (int e = send_all(link->second.fd, wire.data(), wire.size())) {
        close_link(link->first);
        return e;
    }
    return 0;
}

}  // namespace drivers::vbus
