/*
 * Talks to boxes over UDP from a chosen adapter. Discovery and single requests each open their own
 * socket, bound to the adapter's address and the management port, and listen until a deadline on
 * the steady clock. Requests to one box are broadcast too, so the address put into the packet and
 * the check of each answer single that box out. query_box_config is ask_box with a settings query
 * and a decoded reply.
 */
#include "cli/cli_boxes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/adapters.h"
#include "platform/text.h"

namespace net = platform::net;
namespace adapters = platform::adapters;

namespace {

// Must stay at least MGMT_PACKET_SIZE, since ask_box copies that many bytes out of the buffer.
constexpr std::size_t kReceiveBufferSize = 2048;
constexpr int kDiscoveryPeriodMs = 1000;
constexpr net::Ipv4 kBroadcast{255, 255, 255, 255};
// How often discovery asks whether it may end early, while no reply comes.
constexpr long kSettledCheckUs = 50000;

using Clock = std::chrono::steady_clock;

// Gives 0 once the deadline has passed, never a negative wait.
long remaining_us(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    return std::max<long>(0, static_cast<long>(left.count()));
}

// A socket on the adapter's address and port 60000 that sends and hears broadcasts.
net::UdpSocket open_adapter_socket(const CliAdapter& adapter, platform::Error& error) {
    net::UdpSocket socket = net::UdpSocket::open();
    if (!socket.valid()) {
        error = {platform::ErrorStep::Socket, errno};
        return socket;
    }
    if (socket.bind(adapter.ip, MGMT_LOCAL_PORT) != 0) {
        // errno is read before close(), which could change it.
        error = {platform::ErrorStep::Socket, errno};
        error.host = ipv4_text(adapter.ip);
        error.number = MGMT_LOCAL_PORT;
        socket.close();
        return socket;
    }
    socket.set_broadcast(true);
    return socket;
}

}  // namespace

bool parse_ipv4(const std::string& text, net::Ipv4& out) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
    // Checked before the casts, which would turn 256 into 0. `out` is untouched on failure.
    if (a > 255 || b > 255 || c > 255 || d > 255) return false;
    out = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
           static_cast<std::uint8_t>(d)};
    return true;
}

// A failed enumeration gives an empty list, the same as having no usable adapter.
std::vector<CliAdapter> usable_adapters() {
    std::vector<adapters::Adapter> all;
    std::vector<CliAdapter> usable;
    if (adapters::enumerate(all) != 0) return usable;
    for (const adapters::Adapter& a : all) {
        if (usable.size() >= static_cast<std::size_t>(MAX_ADAPTERS)) break;
        if (!adapter_is_usable(a)) continue;
        // The number is the list's size before the adapter is added, so numbering starts at 0 and
        // adapters that were passed over use up no number.
        usable.push_back(
            CliAdapter{a.name, a.description, a.ipv4.front(), static_cast<int>(usable.size())});
    }
    return usable;
}

int choose_adapter(const std::string& wanted, CliAdapter& out, platform::Error& error) {
    const std::vector<CliAdapter> usable = usable_adapters();
    if (usable.empty()) {
        error = {platform::ErrorStep::Adapter};
        return -1;
    }
    if (wanted.empty()) {
        out = usable.front();
        return 0;
    }
    net::Ipv4 ip{};
    const bool is_ip = parse_ipv4(wanted, ip);
    for (const CliAdapter& a : usable) {
        // The first adapter to match in any of the three ways wins: if adapter 0 is an interface
        // named "1", then "1" picks it and not adapter 1.
        if (a.name == wanted || (is_ip && a.ip == ip) || std::to_string(a.number) == wanted) {
            out = a;
            return 0;
        }
    }
    error = {platform::ErrorStep::Adapter};
    error.host = wanted;
    for (const CliAdapter& a : usable) {
        error.detail.append(" ").append(std::to_string(a.number)).append("=").append(a.name);
        error.detail.append(" (").append(ipv4_text(a.ip)).append(")");
    }
    return -1;
}

int discover_boxes(const CliAdapter& adapter, int wait_ms, std::vector<DeviceRecord>& out,
                   platform::Error& error, const DiscoverySettled& settled) {
    out.clear();
    net::UdpSocket socket = open_adapter_socket(adapter, error);
    if (!socket.valid()) return -1;
    const ProductNameField product = make_product_name_field();
    const auto table = std::make_unique<DeviceTable>();
    DeviceTableChange change;
    std::vector<std::uint8_t> buffer(kReceiveBufferSize);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    // Due at once, so the first pass of the loop sends.
    Clock::time_point next_send = Clock::now();
    const auto rows = [&table] {
        std::vector<DeviceRecord> boxes;
        for (int row = 0; row < table->row_count(); ++row) boxes.push_back(table->row(row));
        return boxes;
    };
    while (Clock::now() < deadline) {
        if (Clock::now() >= next_send) {
            MgmtPacket request{};
            build_discovery_request(request.data());
            complete_request(request.data(), product, PasswordKey{});
            socket.send_to(request.data(), request.size(), kBroadcast, MGMT_DEVICE_PORT);
            // Counted from the planned time, not from now, so delays do not add up: a wait of 2000
            // ms sends at 0 and 1000 ms.
            next_send += std::chrono::milliseconds(kDiscoveryPeriodMs);
        }
        long wait_us = std::min(remaining_us(deadline), remaining_us(next_send));
        if (settled) wait_us = std::min(wait_us, kSettledCheckUs);
        // The floor of 1 ms keeps the loop from spinning on near-zero waits; the end may come that
        // much late.
        if (socket.wait_readable(std::max(wait_us, 1000L)) > 0) {
            // Cleared so that a short datagram is not read together with bytes of the one before.
            std::fill(buffer.begin(), buffer.end(), 0);
            const bool reply = socket.recv_from(buffer.data(), buffer.size()) > 0 &&
                               packet_command(buffer.data()) == REPLY_DISCOVER;
            if (reply) table->update(buffer.data(), change);
        }
        // Asked after a wait without a reply too; the alias grace period in find_named_box runs
        // out only because of this.
        if (settled && settled(rows())) break;
    }
    out = rows();
    return 0;
}

// Changes `request` in place and sends it once; a lost packet is not repeated and ends as NoReply.
// `reply` is written for any answer that is recognised, a refusal included, and is untouched
// otherwise.
platform::Error ask_box(const CliAdapter& adapter, const DeviceRecord& box, std::uint8_t* request,
                        const std::string& password, int wait_ms, MgmtPacket* reply,
                        const std::string* new_password) {
    platform::Error error;
    net::UdpSocket socket = open_adapter_socket(adapter, error);
    if (!socket.valid()) return error;
    // Taken before the packet is addressed and sealed; answers are matched against it.
    const std::uint16_t command = packet_command(request);
    const TargetBox target = target_of(box);
    const PasswordKey key = password_key_from_text(password);
    // The echo of a password change may open under the new password, so box_answer is given both
    // keys.
    PasswordKey new_key{};
    if (new_password != nullptr) new_key = password_key_from_text(*new_password);
    address_packet(request, box);
    complete_request(request, ProductNameField{}, key);
    // A partial send counts as a failure as well.
    if (socket.send_to(request, MGMT_PACKET_SIZE, kBroadcast, MGMT_DEVICE_PORT) !=
        static_cast<long>(MGMT_PACKET_SIZE)) {
        error = {platform::ErrorStep::Send, errno};
        error.host = box.ip_text;
        error.detail = adapter.name;
        return error;
    }
    std::vector<std::uint8_t> buffer(kReceiveBufferSize);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (Clock::now() < deadline) {
        if (socket.wait_readable(std::max(remaining_us(deadline), 1000L)) <= 0) continue;
        const long n = socket.recv_from(buffer.data(), buffer.size());
        if (n <= 0) continue;
        const BoxAnswer answer =
            box_answer(buffer.data(), static_cast<std::size_t>(n), command, target, key,
                       new_password != nullptr ? &new_key : nullptr);
        // Packets that do not answer this request are passed over, and the deadline does not move
        // for them.
        if (answer == BoxAnswer::None) continue;
        if (reply != nullptr) std::copy_n(buffer.begin(), MGMT_PACKET_SIZE, reply->begin());
        return answer_result(answer, box.ip_text);
    }
    error = {platform::ErrorStep::NoReply};
    error.host = box.ip_text;
    error.number = wait_ms;
    return error;
}

// `out` is filled only when the box answered with its settings; on any failure it keeps what it
// held.
platform::Error query_box_config(const CliAdapter& adapter, const DeviceRecord& box,
                                 const std::string& password, int wait_ms, ConfigRecord& out) {
    MgmtPacket request;
    build_query_config(request.data());
    MgmtPacket reply{};
    const platform::Error result = ask_box(adapter, box, request.data(), password, wait_ms, &reply);
    if (!result.failed()) out = read_config_record(packet_payload(reply.data()));
    return result;
}
