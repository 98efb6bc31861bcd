// talverinoksum-cli: the tool's command-line companion, for machines without a screen.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "attach/attach_manager.h"
#include "cli/cli_agent.h"
#include "cli/cli_box_name.h"
#include "cli/cli_boxes.h"
#include "cli/cli_help.h"
#include "cli/cli_io.h"
#include "cli/cli_manage.h"
#include "cli/cli_options.h"
#include "cli/cli_ports.h"
#include "cli/cli_rules.h"
#include "names/usb_ids.h"
#include "platform/net/socket_library.h"
#include "platform/sysinfo.h"
#include "platform/text.h"
#include "usbip/usbip_network.h"

namespace {

using platform::text::hex4;
using platform::text::HexLetters;

// How long the newer driver may take to show a plugged-in device, and the older
// driver's first attempt (a connect and up to three receive waits) to end.
constexpr int kUdeAttachWaitMs = 5000;
constexpr int kVhciAttachWaitMs = 15000;

// Interrupts arrive only here: they are blocked in every thread (the attach manager's
// workers inherit the mask), so no handler installed elsewhere takes them first.
sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

bool interrupted() {
    static bool seen = false;
    if (!seen) {
        const sigset_t set = interrupt_signals();
        const timespec now{0, 0};
        seen = sigtimedwait(&set, nullptr, &now) > 0;
    }
    return seen;
}

int failed(const CliOptions& options, const char* token, const std::string& message) {
    print_failure(options.json, token, message);
    return kCliExitFailed;
}

int failed(const CliOptions& options, const platform::Error& error) {
    print_failure(options.json, error);
    return kCliExitFailed;
}

// Orders boxes by their IPv4 address as a number; a text that is none sorts last.
bool ip_before(const DeviceRecord& a, const DeviceRecord& b) {
    platform::net::Ipv4 x{}, y{};
    const bool ax = parse_ipv4(a.ip_text, x), by = parse_ipv4(b.ip_text, y);
    if (ax != by) return ax;
    return ax ? x < y : a.ip_text < b.ip_text;
}

const char* speed_name(std::uint32_t speed) {
    static const char* const kNames[] = {"unknown",  "low",   "full",      "high",
                                         "wireless", "super", "super-plus"};
    return speed < std::size(kNames) ? kNames[speed] : "unknown";
}

void show(const CliOptions& options, const CliTable& table, bool single = false) {
    if (options.json) {
        print_json(stdout, table, single);
    } else {
        print_table(stdout, table);
    }
}

// usb.ids from the program's own folder, where the drivers' package links the system's
// list; the system's list itself where the command line is installed without them.
std::string usb_ids_path() {
    std::string beside = platform::sysinfo::program_files_dir() + "usb.ids";
    if (access(beside.c_str(), R_OK) == 0) return beside;
    return TALV_SYSTEM_USB_IDS;
}

// The names are read when a device list is first shown: parsing the whole list is most
// of what a short command such as a detach would otherwise spend on a slow machine.
bool names_loaded = false;
void load_names_once() {
    if (names_loaded) return;
    load_usb_ids(usb_ids_path());
    names_loaded = true;
}

CliTable device_table(const std::vector<CliDevice>& devices, bool attached) {
    load_names_once();
    CliTable table;
    if (attached) {
        table.keys = {"port"};
        table.headings = {"PORT"};
        table.numeric = {true};
    }
    table.keys.insert(table.keys.end(),
                      {"busid", "speed", "vendor_id", "product_id", "vendor", "product"});
    table.headings.insert(table.headings.end(),
                          {"BUS-ID", "SPEED", "VID", "PID", "VENDOR", "PRODUCT"});
    table.numeric.resize(table.keys.size(), false);
    if (attached) {
        table.keys.push_back("host");
        table.headings.push_back("HOST");
        table.numeric.push_back(false);
    }
    for (const CliDevice& d : devices) {
        std::vector<std::string> row;
        if (attached) row.push_back(std::to_string(d.port));
        row.insert(row.end(), {d.busid, speed_name(d.speed), hex4(d.vendor, HexLetters::lower),
                               hex4(d.product, HexLetters::lower), vendor_text(d.vendor),
                               product_text(d.vendor, d.product)});
        if (attached) row.push_back(d.host);
        table.rows.push_back(row);
    }
    return table;
}

// Discovery on the chosen adapter; 0, or the exit status after saying why not.
int find_boxes(const CliOptions& options, CliAdapter& adapter, std::vector<DeviceRecord>& boxes) {
    platform::Error error;
    if (choose_adapter(options.adapter, adapter, error) != 0) return failed(options, error);
    if (discover_boxes(adapter, options.wait_ms, boxes, error) != 0) return failed(options, error);
    std::stable_sort(boxes.begin(), boxes.end(), ip_before);
    return 0;
}

int run_boxes(const CliOptions& options) {
    CliAdapter adapter;
    std::vector<DeviceRecord> boxes;
    if (const int rc = find_boxes(options, adapter, boxes); rc != 0) return rc;
    CliTable table{{"alias", "ip", "mac", "version"}, {"ALIAS", "IP", "MAC", "VERSION"}, {}, {}};
    for (const DeviceRecord& box : boxes)
        table.rows.push_back({platform::text::from_ansi(box.alias), box.ip_text, mac_text(box.mac),
                              version_cell(box)});
    show(options, table);
    if (boxes.empty() && !options.json)
        std::fprintf(stderr, "No box answered on %s (%s) within %d s.\n", adapter.name.c_str(),
                     ipv4_text(adapter.ip).c_str(), options.wait_ms / 1000);
    return kCliExitOk;
}

int run_devices(const CliOptions& options) {
    std::vector<CliDevice> devices;
    platform::Error error;
    if (list_box_devices(options.host, devices, error) != 0) return failed(options, error);
    show(options, device_table(devices, false));
    return kCliExitOk;
}

int run_attached(const CliOptions& options) {
    std::vector<CliDevice> devices;
    platform::Error error;
    const int rc = options.driver == CliDriver::Ude ? list_attached_ude(devices, error)
                                                    : list_attached_vhci(devices, error);
    if (rc != 0) return failed(options, error);
    show(options, device_table(devices, true));
    return kCliExitOk;
}

// An attached device: its row, and with --json its result token and sentence beside it.
void report_device(const CliOptions& options, const CliDevice& device, const char* token,
                   const std::string& sentence) {
    if (options.json) {
        CliTable table = device_table({device}, true);
        table.keys.insert(table.keys.end(), {"result", "message"});
        table.headings.insert(table.headings.end(), {"RESULT", "MESSAGE"});
        table.rows.front().insert(table.rows.front().end(), {token, sentence});
        print_json(stdout, table, true);
    } else {
        std::printf("%s\n", sentence.c_str());
    }
    std::fflush(stdout);
}

void report_attached(const CliOptions& options, const CliDevice& device) {
    report_device(options, device, "attached",
                  "attached " + device.busid + " from " + device.host + " on port " +
                      std::to_string(device.port));
}

void say(const std::string& text) {
    std::fprintf(stderr, "talverinoksum-cli: %s\n", text.c_str());
}

CliHoldEvents hold_events(const CliOptions& options) {
    CliHoldEvents events;
    events.attached = [&options](const CliDevice& device) {
        report_attached(options, device);
        if (options.driver == CliDriver::Vhci) {
            std::fprintf(stderr, "Carrying the device's traffic; interrupt (Ctrl-C) to detach.\n");
        } else {
            std::fprintf(stderr, "Keeping the device attached; interrupt (Ctrl-C) to detach.\n");
        }
    };
    events.lost = say;
    events.not_yet = say;
    events.attached_again = [](const CliDevice& device) {
        say("attached " + device.busid + " from " + device.host + " again on port " +
            std::to_string(device.port));
    };
    return events;
}

// Exit 0 only when a device that was attached has been detached.
int hold_end_status(const CliOptions& options, CliHoldEnd end, const std::string& error) {
    switch (end) {
        case CliHoldEnd::Detached:
            break;
        case CliHoldEnd::NotAttached:
            return failed(options, "attach-failed", error);
        case CliHoldEnd::GaveUp:
            return failed(options, "gave-up", error);
        case CliHoldEnd::InterruptedLost:
            return failed(options, "interrupted", error);
    }
    std::fprintf(stderr, "Detached %s.\n", options.busid.c_str());
    return kCliExitOk;
}

// The device this PC's chosen driver already holds from that box, if any: an attach of
// it succeeds at once, so scripts may attach idempotently.
bool already_attached(const CliOptions& options, CliDevice& out) {
    std::vector<CliDevice> attached;
    platform::Error ignored;
    const int rc = options.driver == CliDriver::Ude ? list_attached_ude(attached, ignored)
                                                    : list_attached_vhci(attached, ignored);
    if (rc != 0) return false;
    bool found = false;
    // The driver's latest plug-in of it is listed last.
    for (const CliDevice& d : attached) {
        if (d.busid != options.busid || d.host != options.host) continue;
        out = d;
        found = true;
    }
    return found;
}

int report_already_attached(const CliOptions& options, const CliDevice& held) {
    report_device(options, held, "already-attached",
                  held.busid + " from " + held.host + " is already attached on port " +
                      std::to_string(held.port));
    return kCliExitOk;
}

int run_attach(const CliOptions& options) {
    // The older driver's ports are all live; the newer driver may list a row a restarted
    // daemon took back after its box let the device go, so there the box's refusal of
    // the import decides.
    if (options.driver == CliDriver::Vhci) {
        // A driver that is not there, or not for this user, is said before anything starts.
        std::vector<CliDevice> attached;
        platform::Error error;
        if (list_attached_vhci(attached, error) != 0) return failed(options, error);
        if (CliDevice held; already_attached(options, held))
            return report_already_attached(options, held);
    }
    if (options.driver == CliDriver::Ude && !options.keep) {
        CliDevice device;
        platform::Error why;
        if (attach_ude(options.host, options.busid, kUdeAttachWaitMs, device, why) != 0) {
            const bool box_holds_it =
                why.step == platform::ErrorStep::DriverPlugin && why.code == ENODEV;
            if (CliDevice held; box_holds_it && already_attached(options, held))
                return report_already_attached(options, held);
            return failed(options, why);
        }
        report_attached(options, device);
        return kCliExitOk;
    }
    std::string error;
    const sigset_t signals = interrupt_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (options.driver == CliDriver::Ude) {
        const CliHoldEnd end = keep_ude_until(options.host, options.busid, kUdeAttachWaitMs,
                                              interrupted, hold_events(options), error);
        return hold_end_status(options, end, error);
    }
    attach_manager_start();
    const CliHoldEnd end =
        attach_vhci_until(options.host, options.busid, kVhciAttachWaitMs, options.keep, interrupted,
                          hold_events(options), error);
    attach_manager_stop();
    return hold_end_status(options, end, error);
}

// The port of the newer driver's device `options.busid` from `options.host`.
int attached_port(const CliOptions& options, int& port) {
    std::vector<CliDevice> attached;
    platform::Error error;
    if (list_attached_ude(attached, error) != 0) return failed(options, error);
    for (const CliDevice& d : attached) {
        if (d.busid == options.busid && d.host == options.host) port = d.port;
    }
    if (port >= 0) return 0;
    error = {platform::ErrorStep::NotAttached};
    error.driver = platform::ErrorDriver::Newer;
    error.host = options.host;
    error.busid = options.busid;
    return failed(options, error);
}

int run_detach(CliOptions options) {
    if (options.driver == CliDriver::Vhci)
        return failed(options, "not-supported",
                      "the older driver's devices are detached by interrupting the attach "
                      "command that carries them");
    if (!options.busid.empty()) {
        if (const int rc = attached_port(options, options.port); rc != 0) return rc;
    }
    platform::Error error;
    if (detach_ude(options.port, error) != 0) return failed(options, error);
    const std::string sentence = "detached port " + std::to_string(options.port);
    if (options.json) {
        std::printf("{\"port\": %d, \"result\": \"detached\", \"message\": %s}\n", options.port,
                    json_string(sentence).c_str());
    } else {
        std::printf("%s\n", sentence.c_str());
    }
    return kCliExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (is_rules_command(args)) {
        if (!cli_asks_for_help(args)) return run_rules_command(args);
        std::fputs(cli_command_usage("rules").c_str(), stdout);
        return kCliExitOk;
    }
    CliOptions options;
    std::string error;
    if (parse_cli_options(args, options, error) != 0) {
        print_failure(std::find(args.begin(), args.end(), "--json") != args.end(), "usage", error);
        std::fputs(cli_usage_line(cli_command_word(args)).c_str(), stderr);
        return kCliExitUsage;
    }
    if (options.command == CliCommand::Help) {
        const std::string text =
            options.help_topic.empty() ? cli_usage() : cli_command_usage(options.help_topic);
        std::fputs(text.c_str(), stdout);
        return kCliExitOk;
    }
    if (options.command == CliCommand::Version) {
        std::printf("talverinoksum-cli %s\n", TALV_VERSION);
        return kCliExitOk;
    }
    // The window's rule: a code page the system cannot convert stops the program.
    if (const std::string problem = platform::text::ansi_code_page_problem(); !problem.empty()) {
        print_failure(options.json, "bad-code-page", problem);
        return kCliExitUsage;
    }
    usbip_log_set_level(options.verbose ? 2 : usbip_log_level_from_env());
    platform::net::LibraryVersion granted;
    if (platform::net::library_startup({1, 1}, granted) != 0)
        return failed(options, "socket-unavailable", "sockets unavailable");
    // A box named by its alias or MAC is reached at the address it answers discovery from.
    if (!options.host.empty()) {
        platform::Error error;
        const std::string named = options.host;
        if (usbip_host_of(options.adapter, named, options.wait_ms, options.host, error) != 0) {
            platform::net::library_cleanup();
            return failed(options, error);
        }
    }
    int rc = kCliExitFailed;
    switch (options.command) {
        case CliCommand::Boxes:
            rc = run_boxes(options);
            break;
        case CliCommand::Config:
            rc = run_config(options);
            break;
        case CliCommand::Set:
            rc = run_set(options);
            break;
        case CliCommand::Passwd:
            rc = run_passwd(options);
            break;
        case CliCommand::Reboot:
            rc = run_reboot(options);
            break;
        case CliCommand::Devices:
            rc = run_devices(options);
            break;
        case CliCommand::Attached:
            rc = run_attached(options);
            break;
        case CliCommand::Attach:
        case CliCommand::Detach: {
            // A person at a terminal is asked for a password here when polkit wants
            // one, by an agent of this command's own, as systemctl does.
            CliAgent agent;
            attach_allow_password_prompt(cli_agent_wanted(options.no_ask_password) &&
                                         agent.start());
            rc = options.command == CliCommand::Attach ? run_attach(options) : run_detach(options);
            break;
        }
        default:
            break;
    }
    if (names_loaded) release_usb_ids();
    platform::net::library_cleanup();
    return rc;
}
