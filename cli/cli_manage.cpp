#include "cli/cli_manage.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_box_name.h"
#include "cli/cli_boxes.h"
#include "cli/cli_io.h"
#include "mgmt/settings_check.h"
#include "platform/text.h"

namespace {

// How long a box has to answer one request: it answers at once, and three seconds
// cover a loaded network.
constexpr int kAnswerWaitMs = 3000;

int failed(const CliOptions& options, const platform::Error& error, int status = kCliExitFailed) {
    print_failure(options.json, error);
    return status;
}

int failed(const CliOptions& options, const char* token, const std::string& message) {
    print_failure(options.json, token, message);
    return kCliExitFailed;
}

// The box `options.box` names, found by discovery on the chosen adapter.
int find_target(const CliOptions& options, CliAdapter& adapter, DeviceRecord& box) {
    platform::Error error;
    if (choose_adapter(options.adapter, adapter, error) != 0) return failed(options, error);
    const BoxName name = read_box_name(options.box, true);
    if (find_named_box(adapter, name, options.wait_ms, box, error) != 0)
        return failed(options, error);
    return 0;
}

// One line of standard input or of the terminal, as the box's code page has it.
bool read_secret(const std::string& prompt, std::string& ansi) {
    std::string utf8;
    if (!read_password(prompt, utf8)) return false;
    ansi = platform::text::to_ansi(utf8);
    return true;
}

int read_box_password(const CliOptions& options, const DeviceRecord& box, std::string& password) {
    if (!read_secret("Password of " + box.ip_text + ": ", password))
        return failed(options, "no-password", "no password on standard input");
    return 0;
}

// A box found on the chosen adapter, with the password its requests are sealed under.
struct BoxSession {
    CliAdapter adapter;
    DeviceRecord box;
    std::string password;
};

int open_session(const CliOptions& options, BoxSession& session) {
    if (const int rc = find_target(options, session.adapter, session.box)) return rc;
    return read_box_password(options, session.box, session.password);
}

void show(const CliOptions& options, const CliTable& table) {
    if (options.json) {
        print_json(stdout, table, true);
    } else {
        print_table(stdout, table);
    }
}

void show_settings(const CliOptions& options, const ConfigRecord& config) {
    CliTable table{{"alias", "dhcp", "ip", "mask", "gateway", "port"},
                   {"ALIAS", "DHCP", "IP", "MASK", "GATEWAY", "PORT"},
                   {false, false, false, false, false, true},
                   {},
                   {false, true, false, false, false, false}};
    table.rows.push_back({platform::text::from_ansi(config.alias_text()),
                          config.dhcp != 0 ? "on" : "off", ipv4_text(config.ip),
                          ipv4_text(config.mask), ipv4_text(config.gateway),
                          std::to_string(config.port)});
    show(options, table);
}

// A request carried out: the box and the result's token and sentence.
void show_result(const CliOptions& options, const DeviceRecord& box,
                 const platform::Error& result) {
    if (options.json) {
        std::printf("%s\n", json_result({{"ip", box.ip_text}}, result).c_str());
        return;
    }
    std::printf("%s: %s\n", box.ip_text.c_str(), platform::error_sentence(result).c_str());
}

// A refused setting, named by its option and the value it would have had.
platform::Error address_refused(const DeviceRecord& box, const ConfigRecord& config,
                                const SettingsRefusal& refusal) {
    const char* option = "--gateway";
    platform::net::Ipv4 value = config.gateway;
    if (refusal.field == SettingsField::Ip) {
        option = "--ip";
        value = config.ip;
    } else if (refusal.field == SettingsField::Mask) {
        option = "--mask";
        value = config.mask;
    }
    platform::Error bad{platform::ErrorStep::BadAddress};
    bad.host = box.ip_text;
    bad.detail = std::string(option) + " " + ipv4_text(value) +
                 " refused, nothing written: " + refusal.english;
    return bad;
}

// The settings `set` asks for, over the box's current ones.
ConfigRecord changed_settings(ConfigRecord config, const CliSettings& wanted) {
    if (wanted.alias_given) config.set_alias(wanted.alias);
    if (wanted.dhcp >= 0) config.dhcp = static_cast<std::uint8_t>(wanted.dhcp);
    platform::net::Ipv4 ip{};
    if (parse_ipv4(wanted.ip, ip)) config.ip = ip;
    if (parse_ipv4(wanted.mask, ip)) config.mask = ip;
    if (parse_ipv4(wanted.gateway, ip)) config.gateway = ip;
    // The window always writes the USB/IP port the boxes serve on.
    config.port = USBIP_SERVICE_PORT;
    // Byte 20 ends the alias whatever the box sent.
    config.alias[CONFIG_ALIAS_SIZE - 1] = '\0';
    return config;
}

}  // namespace

int run_config(const CliOptions& options) {
    BoxSession session;
    if (const int rc = open_session(options, session)) return rc;
    auto& [adapter, box, password] = session;
    ConfigRecord config;
    const platform::Error reply = query_box_config(adapter, box, password, kAnswerWaitMs, config);
    if (reply.failed()) return failed(options, reply);
    show_settings(options, config);
    return kCliExitOk;
}

int run_set(const CliOptions& options) {
    BoxSession session;
    if (const int rc = open_session(options, session)) return rc;
    auto& [adapter, box, password] = session;
    ConfigRecord config;
    platform::Error reply = query_box_config(adapter, box, password, kAnswerWaitMs, config);
    if (reply.failed()) return failed(options, reply);
    config = changed_settings(config, options.settings);
    // The window's rule for a box's addresses; a refused setting is never written. Addresses
    // given here are checked even with DHCP on: the box falls back to them once it is off.
    const CliSettings& wanted = options.settings;
    const bool addresses_given =
        !wanted.ip.empty() || !wanted.mask.empty() || !wanted.gateway.empty();
    const bool dhcp = config.dhcp != 0 && !addresses_given;
    if (const auto refusal = address_refusal(dhcp, config.ip, config.mask, config.gateway)) {
        return failed(options, address_refused(box, config, *refusal), kCliExitUsage);
    }
    MgmtPacket request;
    build_write_config(request.data(), config);
    reply = ask_box(adapter, box, request.data(), password, kAnswerWaitMs);
    if (reply.failed()) return failed(options, reply);
    show_settings(options, config);
    return kCliExitOk;
}

int run_passwd(const CliOptions& options) {
    BoxSession session;
    if (const int rc = open_session(options, session)) return rc;
    auto& [adapter, box, password] = session;
    std::string fresh;
    std::string again;
    if (!read_secret("New password: ", fresh) || !read_secret("New password again: ", again))
        return failed(options, "no-password", "no new password on standard input (give it twice)");
    if (const platform::Error refusal = password_change_refusal(fresh, again); refusal.failed())
        return failed(options, refusal);
    MgmtPacket request;
    build_password_change(request.data(), fresh);
    const platform::Error reply =
        ask_box(adapter, box, request.data(), password, kAnswerWaitMs, nullptr, &fresh);
    if (reply.failed()) return failed(options, reply);
    show_result(options, box, reply);
    return kCliExitOk;
}

int run_reboot(const CliOptions& options) {
    BoxSession session;
    if (const int rc = open_session(options, session)) return rc;
    auto& [adapter, box, password] = session;
    MgmtPacket request;
    build_reboot(request.data());
    const platform::Error reply = ask_box(adapter, box, request.data(), password, kAnswerWaitMs);
    if (reply.failed()) return failed(options, reply);
    show_result(options, box, reply);
    return kCliExitOk;
}
