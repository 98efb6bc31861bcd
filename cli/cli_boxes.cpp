#include "cli/cli_boxes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "mgmt/packet_seal.h"
#include "platform/adapters.h"
#include "platform/text.h"

namespace net = platform::net;
namespace adapters = platform::adapters;

namespace {

constexpr std::size_t kMaxAdapters = 16;
constexpr std::size_t kReceiveBufferSize = 2048;
constexpr int kDiscoveryPeriodMs = 1000;
constexpr net::Ipv4 kBroadcast{255, 255, 255, 255};

using Clock = std::chrono::steady_clock;

long remaining_us(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    return std::max<long>(0, static_cast<long>(left.count()));
}

// A socket on the adapter's address and port 60000 that sends and hears broadcasts.
net::UdpSocket open_adapter_socket(const CliAdapter& adapter, std::string& error) {
    net::UdpSocket socket = net::UdpSocket::open();
    if (!socket.valid()) {
        error = "cannot open a UDP socket";
        return socket;
    }
    if (socket.bind(adapter.ip, MGMT_LOCAL_PORT) != 0) {
        error = "cannot use UDP port " + std::to_string(MGMT_LOCAL_PORT) + " on " +
                ipv4_text(adapter.ip) + " (is another program using it?)";
        socket.close();
        return socket;
    }
    socket.set_broadcast(true);
    return socket;
}

bool parse_ipv4(const std::string& text, net::Ipv4& out) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
    if (a > 255 || b > 255 || c > 255 || d > 255) return false;
    out = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
           static_cast<std::uint8_t>(d)};
    return true;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool same_box(const std::uint8_t* packet, const DeviceRecord& box) {
    return packet_mac_equals(packet, box.mac) &&
           std::memcmp(packet_device_id(packet), box.device_id.data(), DEVICE_ID_SIZE) == 0;
}

}  // namespace

std::string ipv4_text(const std::array<std::uint8_t, 4>& ip) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return text;
}

std::string mac_text(const std::array<std::uint8_t, MAC_SIZE>& mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

std::string version_text(const DeviceRecord& box) {
    if (box.version_major == 255 && box.version_minor == 255) return "";
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d", box.version_major + 1, box.version_minor);
    return text;
}

std::vector<CliAdapter> usable_adapters() {
    std::vector<adapters::Adapter> all;
    std::vector<CliAdapter> usable;
    if (adapters::enumerate(all) != 0) return usable;
    for (const adapters::Adapter& a : all) {
        if (usable.size() >= kMaxAdapters) break;
        if (a.oper_status != adapters::OperStatus::Up ||
            a.if_type == adapters::kIfTypeSoftwareLoopback || a.ipv4.empty())
            continue;
        usable.push_back(
            CliAdapter{a.name, a.description, a.ipv4.front(), static_cast<int>(usable.size())});
    }
    return usable;
}

int choose_adapter(const std::string& wanted, CliAdapter& out, std::string& error) {
    const std::vector<CliAdapter> usable = usable_adapters();
    if (usable.empty()) {
        error = "no network adapter is up with an IPv4 address";
        return -1;
    }
    if (wanted.empty()) {
        out = usable.front();
        return 0;
    }
    net::Ipv4 ip{};
    const bool is_ip = parse_ipv4(wanted, ip);
    for (const CliAdapter& a : usable) {
        if (a.name == wanted || (is_ip && a.ip == ip) || std::to_string(a.number) == wanted) {
            out = a;
            return 0;
        }
    }
    error = "no usable adapter '" + wanted + "'; usable:";
    for (const CliAdapter& a : usable) {
        error.append(" ").append(std::to_string(a.number)).append("=").append(a.name);
        error.append(" (").append(ipv4_text(a.ip)).append(")");
    }
    return -1;
}

int discover_boxes(const CliAdapter& adapter, int wait_ms, std::vector<DeviceRecord>& out,
                   std::string& error) {
    out.clear();
    net::UdpSocket socket = open_adapter_socket(adapter, error);
    if (!socket.valid()) return -1;
    const ProductNameField product = make_product_name_field();
    std::vector<std::uint8_t> buffer(kReceiveBufferSize);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    Clock::time_point next_send = Clock::now();
    while (Clock::now() < deadline) {
        if (Clock::now() >= next_send) {
            MgmtPacket request{};
            build_discovery_request(request.data());
            put_product_name(request.data(), product);
            socket.send_to(request.data(), request.size(), kBroadcast, MGMT_DEVICE_PORT);
            next_send += std::chrono::milliseconds(kDiscoveryPeriodMs);
        }
        const long wait_us = std::min(remaining_us(deadline), remaining_us(next_send));
        if (socket.wait_readable(std::max(wait_us, 1000L)) <= 0) continue;
        std::fill(buffer.begin(), buffer.end(), 0);
        if (socket.recv_from(buffer.data(), buffer.size()) <= 0) continue;
        std::uint8_t* packet = buffer.data();
        if (packet_command(packet) != REPLY_DISCOVER) continue;
        auto known = std::find_if(out.begin(), out.end(), [&](const DeviceRecord& box) {
            return packet_mac_equals(packet, box.mac);
        });
        DeviceRecord& box = known != out.end() ? *known : out.emplace_back();
        std::copy_n(packet_mac(packet), MAC_SIZE, box.mac.begin());
        std::copy_n(packet_device_id(packet), DEVICE_ID_SIZE, box.device_id.begin());
        box.ip_text = discovery_ip_text(packet);
        box.alias = discovery_alias(packet);
        box.version_major = discovery_version_major(packet);
        box.version_minor = discovery_version_minor(packet);
    }
    return 0;
}

int find_box(const std::vector<DeviceRecord>& boxes, const std::string& key) {
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i].ip_text == key || mac_text(boxes[i].mac) == upper(key))
            return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (!boxes[i].alias.empty() && platform::text::from_ansi(boxes[i].alias) == key)
            return static_cast<int>(i);
    }
    return -1;
}

ConfigAnswer query_box_config(const CliAdapter& adapter, const DeviceRecord& box,
                              const std::string& password, int wait_ms, ConfigRecord& out) {
    std::string error;
    net::UdpSocket socket = open_adapter_socket(adapter, error);
    if (!socket.valid()) return ConfigAnswer::SendFailed;
    load_key_text(platform::text::to_ansi(password));
    MgmtPacket request{};
    set_packet_command(request.data(), CMD_QUERY_CONFIG);
    set_packet_param(request.data(), QUERY_CONFIG_PARAM);
    address_packet(request.data(), box);
    SealPacket(request.data());
    if (socket.send_to(request.data(), request.size(), kBroadcast, MGMT_DEVICE_PORT) !=
        static_cast<long>(request.size()))
        return ConfigAnswer::SendFailed;
    std::vector<std::uint8_t> buffer(kReceiveBufferSize);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (Clock::now() < deadline) {
        if (socket.wait_readable(std::max(remaining_us(deadline), 1000L)) <= 0) continue;
        std::fill(buffer.begin(), buffer.end(), 0);
        if (socket.recv_from(buffer.data(), buffer.size()) <= 0) continue;
        std::uint8_t* packet = buffer.data();
        const std::uint16_t command = packet_command(packet);
        if (!is_reply(command) || command == REPLY_DISCOVER || !same_box(packet, box)) continue;
        if (is_refusal(command)) return ConfigAnswer::Refused;
        if (is_sealed_reply(command) && OpenPacket(packet) != 0) return ConfigAnswer::Unopenable;
        if (command != REPLY_QUERY_CONFIG) continue;
        out = read_config_record(packet_payload(packet));
        return ConfigAnswer::Ok;
    }
    return ConfigAnswer::NoAnswer;
}
