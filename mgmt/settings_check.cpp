/*
 * Checks a box's static address settings and words the texts shown about them in English and
 * Chinese. address_refusal() turns the addresses into 32-bit numbers, runs the IP, mask, subnet
 * and gateway tests in that order, and hands the first problem found to refusal(), which pairs it
 * with the field at fault and both messages. settings_refusal() feeds it from a whole record. The
 * remaining functions compare two records and build the question asked before a write. Nothing
 * here keeps state between calls, so results depend on the arguments alone.
 */
#include "mgmt/settings_check.h"

#include "mgmt/device_table.h"

namespace {

std::uint32_t host_order(const Ipv4& address) {
    return (std::uint32_t{address[0]} << 24) | (std::uint32_t{address[1]} << 16) |
           (std::uint32_t{address[2]} << 8) | std::uint32_t{address[3]};
}

// A contiguous mask is a run of ones followed by a run of zeros: its complement plus one
// is then a power of two (or zero, for all ones).
bool is_contiguous(std::uint32_t mask) {
    const std::uint32_t hosts = ~mask;
    return (hosts & (hosts + 1)) == 0;
}

SettingsRefusal refusal(SettingsProblem problem) {
    switch (problem) {
        case SettingsProblem::MaskNotContiguous:
            return {SettingsField::Mask, problem,
                    "The netmask is not contiguous: all its one bits must come before its "
                    "zero bits (for example 255.255.255.0).",
                    "子网掩码无效：掩码中的1必须连续且在0之前（例如 255.255.255.0）。"};
        case SettingsProblem::MaskZero:
            return {SettingsField::Mask, problem, "The netmask cannot be 0.0.0.0.",
                    "子网掩码不能是 0.0.0.0。"};
        case SettingsProblem::MaskAllOnes:
            return {SettingsField::Mask, problem,
                    "The netmask cannot be 255.255.255.255: it leaves no room for a "
                    "gateway or any other host.",
                    "子网掩码不能是 255.255.255.255：该子网容不下网关或其他主机。"};
        case SettingsProblem::IpZero:
            return {SettingsField::Ip, problem, "The device IP cannot be 0.0.0.0.",
                    "设备IP不能是 0.0.0.0。"};
        case SettingsProblem::IpBroadcast:
            return {SettingsField::Ip, problem,
                    "The device IP cannot be the broadcast address 255.255.255.255.",
                    "设备IP不能是广播地址 255.255.255.255。"};
        case SettingsProblem::IpLoopback:
            return {SettingsField::Ip, problem,
                    "The device IP cannot be a loopback address (127.x.x.x).",
                    "设备IP不能是环回地址（127.x.x.x）。"};
        case SettingsProblem::IpMulticast:
            return {SettingsField::Ip, problem,
                    "The device IP cannot be a multicast address (224.0.0.0 to "
                    "239.255.255.255).",
                    "设备IP不能是组播地址（224.0.0.0 至 239.255.255.255）。"};
        case SettingsProblem::IpNetworkAddress:
            return {SettingsField::Ip, problem,
                    "The device IP cannot be the network address of its own subnet.",
                    "设备IP不能是其所在子网的网络地址。"};
        case SettingsProblem::IpSubnetBroadcast:
            return {SettingsField::Ip, problem,
                    "The device IP cannot be the broadcast address of its own subnet.",
                    "设备IP不能是其所在子网的广播地址。"};
        case SettingsProblem::GatewayOutsideSubnet:
            // Leaves the switch for the return below, which also gives the function a result on a
            // value no case handles; such a value would be reported as a gateway problem.
            break;
    }
    return {SettingsField::Gateway, SettingsProblem::GatewayOutsideSubnet,
            "The gateway must be a host address in the device's subnet, or 0.0.0.0 for none.",
            "网关必须是设备所在子网内的主机地址，没有网关时填 0.0.0.0。"};
}

std::optional<SettingsProblem> ip_problem(std::uint32_t ip) {
    if (ip == 0) return SettingsProblem::IpZero;
    if (ip == 0xFFFFFFFFu) return SettingsProblem::IpBroadcast;
    if ((ip >> 24) == 127) return SettingsProblem::IpLoopback;
    // The top four bits 1110 cover first bytes 224 (0xE0) to 239 (0xEF).
    if ((ip >> 28) == 0xE) return SettingsProblem::IpMulticast;
    return std::nullopt;
}

// Zero and all ones are tested first because is_contiguous() accepts both, and each has a message
// of its own.
std::optional<SettingsProblem> mask_problem(std::uint32_t mask) {
    if (mask == 0) return SettingsProblem::MaskZero;
    if (mask == 0xFFFFFFFFu) return SettingsProblem::MaskAllOnes;
    if (!is_contiguous(mask)) return SettingsProblem::MaskNotContiguous;
    return std::nullopt;
}

// A /31 subnet has two hosts and neither a network nor a broadcast address of its own.
bool has_edge_addresses(std::uint32_t mask) {
    // The complement is the highest host number: 3 for a /30, 1 for a /31.
    return ~mask > 1;
}

std::optional<SettingsProblem> subnet_problem(std::uint32_t ip, std::uint32_t mask) {
    if (!has_edge_addresses(mask)) return std::nullopt;
    if ((ip & ~mask) == 0) return SettingsProblem::IpNetworkAddress;
    if ((ip & ~mask) == ~mask) return SettingsProblem::IpSubnetBroadcast;
    return std::nullopt;
}

bool gateway_fits(std::uint32_t gateway, std::uint32_t ip, std::uint32_t mask) {
    if (gateway == 0) return true;
    if ((gateway & mask) != (ip & mask)) return false;
    if (!has_edge_addresses(mask)) return true;
    const std::uint32_t host = gateway & ~mask;
    return host != 0 && host != ~mask;
}

}  // namespace

std::optional<SettingsRefusal> address_refusal(bool dhcp, const Ipv4& ip, const Ipv4& mask,
                                               const Ipv4& gateway) {
    // With DHCP on, the static addresses are not examined at all, so even zeros pass.
    if (dhcp) return std::nullopt;
    const std::uint32_t address = host_order(ip);
    const std::uint32_t netmask = host_order(mask);
    std::optional<SettingsProblem> problem = ip_problem(address);
    // Each test runs only if the earlier ones found nothing. The order matters: the subnet and
    // gateway tests rely on a usable mask, and one message is given at a time.
    if (!problem) problem = mask_problem(netmask);
    if (!problem) problem = subnet_problem(address, netmask);
    if (!problem && !gateway_fits(host_order(gateway), address, netmask))
        problem = SettingsProblem::GatewayOutsideSubnet;
    if (!problem) return std::nullopt;
    return refusal(*problem);
}

std::optional<SettingsRefusal> settings_refusal(const ConfigRecord& config) {
    return address_refusal(config.dhcp != 0, config.ip, config.mask, config.gateway);
}

const char* settings_field_english(SettingsField field) {
    switch (field) {
        case SettingsField::Ip:
            return "Device IP";
        case SettingsField::Mask:
            return "Netmask";
        case SettingsField::Gateway:
            break;
    }
    return "Gateway";
}

const char* settings_field_chinese(SettingsField field) {
    switch (field) {
        case SettingsField::Ip:
            return "设备IP";
        case SettingsField::Mask:
            return "子网掩码";
        case SettingsField::Gateway:
            break;
    }
    return "网关";
}

// DHCP is compared as on or off, so flag bytes 1 and 2 count as equal. The addresses are compared
// even when DHCP is on in both records.
bool same_settings(const ConfigRecord& a, const ConfigRecord& b) {
    return a.alias_text() == b.alias_text() && (a.dhcp != 0) == (b.dhcp != 0) && a.ip == b.ip &&
           a.mask == b.mask && a.gateway == b.gateway;
}

std::string box_name(const std::string& alias, const std::string& ip_text,
                     const std::array<std::uint8_t, MAC_SIZE>& mac) {
    return alias + " (" + ip_text + ", MAC " + mac_text(mac) + ")";
}

// The alias shown is the one passed in; the record's own is not read here.
std::string settings_lines(const ConfigRecord& config, const std::string& alias, bool chinese) {
    const char* dhcp =
        config.dhcp != 0 ? (chinese ? "启用" : "enabled") : (chinese ? "禁用" : "disabled");
    const char* separator = chinese ? "：" : ": ";
    auto line = [&](const char* chinese_label, const char* english_label,
                    const std::string& value) {
        // The label is made a std::string first, because two C strings cannot be joined with +.
        return std::string(chinese ? chinese_label : english_label) + separator + value + "\n";
    };
    std::string lines = line("别名", "Alias", alias);
    lines += line("DHCP", "DHCP", dhcp);
    lines += line(settings_field_chinese(SettingsField::Ip),
                  settings_field_english(SettingsField::Ip), ipv4_text(config.ip));
    lines += line(settings_field_chinese(SettingsField::Mask),
                  settings_field_english(SettingsField::Mask), ipv4_text(config.mask));
    lines += line(settings_field_chinese(SettingsField::Gateway),
                  settings_field_english(SettingsField::Gateway), ipv4_text(config.gateway));
    return lines;
}

std::string settings_write_question(const std::string& target, const SettingsOrigin& origin,
                                    const std::string& settings, bool chinese) {
    std::string why;
    // The origin's box name and edited flag are used only when a read took place.
    if (!origin.read) {
        why = chinese ? "本次运行尚未读取过任何设备的配置（双击设备列表中的设备可读取）。"
                      : "No box's settings have been read in this session (double-click a "
                        "box in the device list to read them).";
    } else {
        why = chinese
                  ? "设置栏中的配置读取自 " + origin.box + (origin.edited ? "，并已修改。" : "。")
                  : "The settings fields hold what was read from " + origin.box +
                        (origin.edited ? ", edited since." : ".");
    }
    if (chinese) {
        return why + "\n\n确定要把以下配置写入 " + target + " 吗？\n\n" + settings;
    }
    return why + "\n\nWrite these settings to " + target + "?\n\n" + settings;
}
