/*
 * Keeps a list of the boxes that answer broadcast discovery, each with its latest address and
 * alias. send_discovery refreshes one socket per usable adapter, sends a request from each and
 * drops boxes that have gone quiet. receive then reads the answers on those same sockets and hands
 * them to take_reply, which updates the list by MAC. The caller has to send first, because receive
 * opens no sockets and returns at once while there are none.
 */
#include "autoattach/box_finder.h"

#include <algorithm>
#include <cstring>

#include "mgmt/box_commands.h"
#include "mgmt/device_table.h"
#include "mgmt/mgmt_packet.h"
#include "platform/adapters.h"
#include "platform/text.h"

namespace autoattach {

namespace net = platform::net;
namespace adapters = platform::adapters;
using Clock = std::chrono::steady_clock;

namespace {

constexpr net::Ipv4 kBroadcast{255, 255, 255, 255};
constexpr std::size_t kReceiveBufferSize = 2048;
// Replies taken in one receive: a burst of every box's answer, and no more.
constexpr int kMaxRepliesPerReceive = 1024;

}  // namespace

void BoxFinder::open_adapters() {
    const Clock::time_point now = Clock::now();
    if (!sockets_.empty() && now - scanned_ < kAdapterRescan) return;
    if (sockets_.empty() && scanned_ != Clock::time_point{} && now - scanned_ < kAdapterRescan)
        return;
    // Stamped before the listing, so a failed enumeration also waits out kAdapterRescan; the
    // sockets already open stay in use meanwhile.
    scanned_ = now;
    std::vector<adapters::Adapter> all;
    if (adapters::enumerate(all) != 0) return;
    std::vector<AdapterSocket> kept;
    for (const adapters::Adapter& a : all) {
        if (kept.size() >= static_cast<std::size_t>(MAX_ADAPTERS)) break;
        if (!adapter_is_usable(a) || (!adapter_.empty() && a.name != adapter_)) continue;
        const net::Ipv4 ip = a.ipv4.front();
        auto same = std::find_if(sockets_.begin(), sockets_.end(), [&](const AdapterSocket& s) {
            return s.name == a.name && s.ip == ip && s.socket.valid();
        });
        // An unchanged adapter keeps its socket and with it the ephemeral port, so answers to an
        // earlier request still arrive.
        if (same != sockets_.end()) {
            kept.push_back(std::move(*same));
            continue;
        }
        AdapterSocket fresh{a.name, ip, net::UdpSocket::open()};
        // Port 0: an ephemeral port of the adapter's address, never the window's 60000.
        if (!fresh.socket.valid() || fresh.socket.bind(ip, 0) != 0 ||
            fresh.socket.set_broadcast(true) != 0) {
            // A twin that could not take broadcasts does not matter: answers come to
            // this port by unicast.
            if (!fresh.socket.valid() || !fresh.socket.deaf_to_broadcasts()) continue;
            fresh.socket.set_broadcast(true);
        }
        kept.push_back(std::move(fresh));
    }
    // Sockets not moved into `kept` go here: their adapter vanished, became unusable or changed
    // its address.
    sockets_ = std::move(kept);
}

void BoxFinder::send_discovery() {
    open_adapters();
    const ProductNameField product = make_product_name_field();
    for (AdapterSocket& s : sockets_) {
        MgmtPacket request{};
        build_discovery_request(request.data());
        complete_request(request.data(), product, PasswordKey{});
        s.socket.send_to(request.data(), request.size(), kBroadcast, MGMT_DEVICE_PORT);
    }
    const Clock::time_point now = Clock::now();
    std::erase_if(boxes_, [&](const FoundBox& b) { return now - b.seen > kForgetAfter; });
}

void BoxFinder::take_reply(std::uint8_t* packet, long length) {
    // The length is checked before a header field is read. The MAC identifies a box, so an answer
    // from a new address updates the entry instead of adding a second one.
    if (length < static_cast<long>(MGMT_PACKET_SIZE)) return;
    if (packet_command(packet) != REPLY_DISCOVER) return;
    std::array<std::uint8_t, MAC_SIZE> mac{};
    std::memcpy(mac.data(), packet_mac(packet), MAC_SIZE);
    auto box =
        std::find_if(boxes_.begin(), boxes_.end(), [&](const FoundBox& b) { return b.mac == mac; });
    if (box == boxes_.end()) {
        if (boxes_.size() >= kMaxBoxes) return;
        box = boxes_.insert(boxes_.end(), FoundBox{mac, {}, {}, {}});
    }
    box->ip = discovery_ip_text(packet);
    box->alias = platform::text::from_ansi(discovery_alias(packet));
    box->seen = Clock::now();
}

void BoxFinder::receive(int timeout_ms) {
    if (sockets_.empty()) return;
    std::vector<std::uint8_t> buffer(kReceiveBufferSize);
    // Each socket waits its share; what is already waiting is read without waiting.
    const long wait_us =
        std::max<long>(1000, 1000L * timeout_ms / static_cast<long>(sockets_.size()));
    for (AdapterSocket& s : sockets_) {
        if (s.socket.wait_readable(wait_us) <= 0) continue;
        for (int n = 0; n < kMaxRepliesPerReceive; ++n) {
            // Cleared for each reply, so a short one cannot show bytes left from a longer one
            // before it.
            std::fill(buffer.begin(), buffer.end(), 0);
            const long length = s.socket.recv_from(buffer.data(), buffer.size());
            if (length <= 0) break;
            take_reply(buffer.data(), length);
        }
    }
}

}  // namespace autoattach
