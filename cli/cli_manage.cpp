#include "cli/cli_manage.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_boxes.h"
#include "cli/cli_io.h"
#include "platform/text.h"

namespace {

// How long a box has to answer one request: it answers at once, and three seconds
// cover a loaded network.
constexpr int kAnswerWaitMs = 3000;

int failed(const std::string& message) {
    std::fprintf(stderr, "talverinoksum-cli: %s\n", message.c_str());
    return kCliExitFailed;
}

// The box `options.box` names, after discovery on the chosen adapter.
int find_target(const CliOptions& options, CliAdapter& adapter, DeviceRecord& box) {
    std::string error;
    if (choose_adapter(options.adapter, adapter, error) != 0) return failed(error);
    std::vector<DeviceRecord> boxes;
    if (discover_boxes(adapter, options.wait_ms, boxes, error) != 0) return failed(error);
    const int index = find_box(boxes, options.box);
    if (index < 0)
        return failed("no box '" + options.box + "' answered on " + adapter.name + " (" +
                      ipv4_text(adapter.ip) + ") within " + std::to_string(options.wait_ms / 1000) +
                      " s");
    box = boxes[static_cast<std::size_t>(index)];
    return 0;
}

// One line of standard input or of the terminal, as the box's code page has it.
bool read_secret(const std::string& prompt, std::string& ansi) {
    std::string utf8;
    if (!read_password(prompt, utf8)) return false;
    ansi = platform::text::to_ansi(utf8);
    return true;
}

int read_box_password(const DeviceRecord& box, std::string& password) {
    if (!read_secret("Password of " + box.ip_text + ": ", password))
        return failed("no password on standard input");
    return 0;
}

// The exit status of a request that did not succeed, after saying why.
int request_failed(const DeviceRecord& box, const CliAdapter& adapter, BoxReply reply) {
    switch (reply) {
        case BoxReply::Refused:
            return failed("box " + box.ip_text + " refused the request: wrong password? (" +
                          RESULT_REFUSED + ")");
        case BoxReply::Unopenable:
            return failed("the reply of box " + box.ip_text +
                          " does not open with this password (" + RESULT_OPEN_FAILED + ")");
        case BoxReply::NoAnswer:
            return failed("box " + box.ip_text + " did not answer within " +
                          std::to_string(kAnswerWaitMs / 1000) + " s");
        case BoxReply::SendFailed:
            return failed("the request could not be sent on " + adapter.name);
        case BoxReply::Done:
        case BoxReply::PasswordChanged:
            break;
    }
    return kCliExitOk;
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
                   {}};
    table.rows.push_back({platform::text::from_ansi(config.alias_text()),
                          config.dhcp != 0 ? "on" : "off", ipv4_text(config.ip),
                          ipv4_text(config.mask), ipv4_text(config.gateway),
                          std::to_string(config.port)});
    show(options, table);
}

}  // namespace

int run_config(const CliOptions& options) {
    CliAdapter adapter;
    DeviceRecord box;
    std::string password;
    if (const int rc = find_target(options, adapter, box)) return rc;
    if (const int rc = read_box_password(box, password)) return rc;
    ConfigRecord config;
    const BoxReply reply = query_box_config(adapter, box, password, kAnswerWaitMs, config);
    if (reply != BoxReply::Done) return request_failed(box, adapter, reply);
    show_settings(options, config);
    return kCliExitOk;
}
