#include "cli/cli_options.h"

#include <cerrno>
#include <cstdlib>

#include "cli/cli_boxes.h"
#include "mgmt/box_commands.h"
#include "platform/text.h"

namespace {

struct CommandName {
    const char* name;
    CliCommand command;
    int operands;
};

constexpr CommandName kCommands[] = {
    {"boxes", CliCommand::Boxes, 0},   {"devices", CliCommand::Devices, 1},
    {"config", CliCommand::Config, 1}, {"attach", CliCommand::Attach, 2},
    {"detach", CliCommand::Detach, 1}, {"attached", CliCommand::Attached, 0},
    {"set", CliCommand::Set, 1},       {"passwd", CliCommand::Passwd, 1},
    {"reboot", CliCommand::Reboot, 1}, {"help", CliCommand::Help, 0},
};

const char* const kOperandNames[][2] = {
    {"", ""},     {"", ""}, {"", ""},    {"HOST", ""}, {"BOX", ""}, {"HOST", "BUSID"},
    {"PORT", ""}, {"", ""}, {"BOX", ""}, {"BOX", ""},  {"BOX", ""},
};

// Whole decimal number in [low, high].
bool parse_number(const std::string& text, long low, long high, long& out) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    errno = 0;
    out = std::strtol(text.c_str(), nullptr, 10);
    return errno == 0 && out >= low && out <= high;
}

// "--name=value" or "--name value": true when `arg` is the option, with `value` taken
// (advancing i); a missing value is reported through `missing`.
bool option_value(const std::vector<std::string>& args, std::size_t& i, const std::string& name,
                  std::string& value, bool& missing) {
    const std::string& arg = args[i];
    if (arg.rfind(name + "=", 0) == 0) {
        value = arg.substr(name.size() + 1);
        missing = value.empty();
        return true;
    }
    if (arg != name) return false;
    if (i + 1 >= args.size()) {
        missing = true;
        return true;
    }
    value = args[++i];
    missing = false;
    return true;
}

int usage_error(std::string& error, const std::string& text) {
    error = text;
    return kCliExitUsage;
}

int check_operands(CliOptions& out, const CommandName& command,
                   const std::vector<std::string>& operands, std::string& error) {
    const auto& names = kOperandNames[static_cast<int>(command.command)];
    if (static_cast<int>(operands.size()) < command.operands) {
        return usage_error(error, std::string(command.name) + ": missing " +
                                      names[operands.size()] + " (see --help)");
    }
    if (static_cast<int>(operands.size()) > command.operands) {
        return usage_error(error, std::string(command.name) + ": unexpected argument '" +
                                      operands[command.operands] + "'");
    }
    switch (command.command) {
        case CliCommand::Devices:
            out.host = operands[0];
            break;
        case CliCommand::Config:
        case CliCommand::Set:
        case CliCommand::Passwd:
        case CliCommand::Reboot:
            out.box = operands[0];
            break;
        case CliCommand::Attach:
            out.host = operands[0];
            out.busid = operands[1];
            break;
        case CliCommand::Detach: {
            long port = 0;
            if (!parse_number(operands[0], 0, 0x7FFFFFFF, port))
                return usage_error(error,
                                   "detach: PORT must be a port number, not '" + operands[0] + "'");
            out.port = static_cast<int>(port);
            break;
        }
        default:
            break;
    }
    if (out.host.empty() &&
        (command.command == CliCommand::Devices || command.command == CliCommand::Attach))
        return usage_error(error, std::string(command.name) + ": HOST is empty");
    if (command.command == CliCommand::Attach) {
        if (out.busid.empty()) return usage_error(error, "attach: BUSID is empty");
        if (out.busid.size() > kCliBusIdMax)
            return usage_error(error, "attach: bus id '" + out.busid + "' is longer than " +
                                          std::to_string(kCliBusIdMax) + " characters");
    }
    if (command.command == CliCommand::Set && !out.settings.any())
        return usage_error(error,
                           "set: nothing to set (--alias, --dhcp, --ip, --mask or --gateway)");
    if (command.command != CliCommand::Set && out.settings.any())
        return usage_error(error, "--alias, --dhcp, --ip, --mask and --gateway belong to set");
    return 0;
}

// One of set's addresses: a dotted IPv4 text.
int take_address(const std::string& name, const std::string& value, bool missing, std::string& out,
                 std::string& error) {
    platform::net::Ipv4 ip{};
    if (missing || !parse_ipv4(value, ip))
        return usage_error(error, name + " needs an IPv4 address such as 192.168.1.10");
    out = value;
    return 0;
}

}  // namespace

int parse_cli_options(const std::vector<std::string>& args, CliOptions& out, std::string& error) {
    out = CliOptions{};
    std::vector<std::string> words;
    bool only_operands = false;
    bool help = false;
    bool version = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (only_operands || arg.empty() || arg[0] != '-' || arg == "-") {
            words.push_back(arg);
            continue;
        }
        std::string value;
        bool missing = false;
        if (arg == "--") {
            only_operands = true;
        } else if (arg == "-h" || arg == "--help") {
            help = true;
        } else if (arg == "--version") {
            version = true;
        } else if (arg == "--json") {
            out.json = true;
        } else if (arg == "--verbose") {
            out.verbose = true;
        } else if (arg == "--keep") {
            out.keep = true;
        } else if (arg == "--no-ask-password") {
            out.no_ask_password = true;
        } else if (option_value(args, i, "--adapter", value, missing)) {
            if (missing)
                return usage_error(error, "--adapter needs an adapter name, address or number");
            out.adapter = value;
        } else if (option_value(args, i, "--wait", value, missing)) {
            long seconds = 0;
            if (missing || !parse_number(value, 1, 60, seconds))
                return usage_error(error, "--wait needs a number of seconds from 1 to 60");
            out.wait_ms = static_cast<int>(seconds) * 1000;
        } else if (option_value(args, i, "--driver", value, missing)) {
            if (missing || (value != "ude" && value != "vhci"))
                return usage_error(error, "--driver takes ude or vhci");
            out.driver = value == "ude" ? CliDriver::Ude : CliDriver::Vhci;
        } else if (option_value(args, i, "--alias", value, missing)) {
            // The box keeps 20 bytes of alias in its own code page; an empty one is
            // allowed and clears it. "--alias=" gives the empty alias.
            if (missing && arg != "--alias=") return usage_error(error, "--alias needs a text");
            out.settings.alias = platform::text::to_ansi(value);
            out.settings.alias_given = true;
            if (out.settings.alias.size() > MAX_ALIAS_BYTES)
                return usage_error(error, "--alias takes at most " +
                                              std::to_string(MAX_ALIAS_BYTES) + " bytes; '" +
                                              value + "' has " +
                                              std::to_string(out.settings.alias.size()));
        } else if (option_value(args, i, "--dhcp", value, missing)) {
            if (missing || (value != "on" && value != "off"))
                return usage_error(error, "--dhcp takes on or off");
            out.settings.dhcp = value == "on" ? 1 : 0;
        } else if (option_value(args, i, "--ip", value, missing)) {
            if (const int rc = take_address("--ip", value, missing, out.settings.ip, error))
                return rc;
        } else if (option_value(args, i, "--mask", value, missing)) {
            if (const int rc = take_address("--mask", value, missing, out.settings.mask, error))
                return rc;
        } else if (option_value(args, i, "--gateway", value, missing)) {
            if (const int rc =
                    take_address("--gateway", value, missing, out.settings.gateway, error))
                return rc;
        } else {
            return usage_error(error, "unknown option '" + arg + "' (see --help)");
        }
    }
    if (help) {
        out.command = CliCommand::Help;
        return 0;
    }
    if (version) {
        out.command = CliCommand::Version;
        return 0;
    }
    if (words.empty()) return usage_error(error, "no command given (see --help)");
    for (const CommandName& command : kCommands) {
        if (words[0] != command.name) continue;
        out.command = command.command;
        return check_operands(out, command, {words.begin() + 1, words.end()}, error);
    }
    return usage_error(error, "unknown command '" + words[0] + "' (see --help)");
}

std::string cli_usage() {
    return R"(usage: talverinoksum-cli [OPTIONS] COMMAND [ARGUMENTS]

Finds USB/IP boxes on the local network, lists the USB devices they export and
attaches them to this computer, without the window.

Commands:
  boxes                 list the boxes that answer on the adapter: alias, IP, MAC, version
  devices HOST          list the USB devices box HOST exports: bus id, speed, names
  config BOX            read the network settings of a box (its IP, MAC or alias); the
                        box's password is read from standard input, or asked for when
                        standard input is a terminal; never give it as an argument
  set BOX               change the network settings of a box: only those given by
                        --alias, --dhcp, --ip, --mask and --gateway, the others kept
                        as the box reports them; the service port is always 3240. The
                        password is read as for config; the settings written are shown
  passwd BOX            change the password of a box: the current password, then the
                        new one twice (at most 15 bytes), each a line of standard
                        input or asked for on the terminal; never give them as arguments
  reboot BOX            restart a box; the password is read as for config
  attach HOST BUSID     attach device BUSID of box HOST through the driver. With the
                        newer driver (ude) the driver keeps the device after this
                        command ends. With the older one (vhci) this program carries
                        the device's traffic: it stays in the foreground until
                        interrupted (Ctrl-C, SIGTERM), which detaches the device
  attach --keep HOST BUSID
                        attach as above with either driver and stay in the foreground:
                        each time the device is lost (box restarted, network down, the
                        driver's service restarted) it is attached again as soon as the
                        box lists it, trying after 1 s and then up to every 30 s; losses
                        and attaches are written to standard error. Interrupting it
                        (Ctrl-C, SIGTERM) detaches the device
  detach PORT           detach the newer driver's device on PORT (see attached)
  attached              list the devices attached through the driver
  rules                 list the auto-attach rules (talverinoksum-autoattach(8)) and
                        the rule files that do not read
  rules add BOX DEVICE  add a rule: BOX a host name or IP, mac:MAC, alias:ALIAS or '*'
                        (any box); DEVICE a bus id or VENDOR:PRODUCT[:SERIAL]; through
                        --driver (ude by default), named by --name or after BOX and
                        DEVICE. Needs root, or polkit's org.talverinoksum.manage-rules
  rules remove NAME     remove the rule NAME; the service lets go of what it attached

Options:
  --adapter NAME|IP|N   the network adapter the boxes are on: interface name, its IPv4
                        address, or its number in the window's adapter list; default the
                        first adapter that is up, not loopback, with an IPv4 address
  --wait SECONDS        how long to listen for boxes (default 2)
  --driver ude|vhci     the newer (default) or the older host controller driver
  --alias TEXT          set: the alias, at most 20 bytes in the boxes' code page
  --dhcp on|off         set: whether the box takes its address by DHCP
  --ip IP, --mask IP, --gateway IP
                        set: the box's IPv4 address, subnet mask and gateway
  --keep                attach: keep the device attached (see attach --keep)
  --no-ask-password     attach, detach: when polkit wants a password for the driver to
                        act, refuse instead of asking for it on the terminal (it is
                        asked for only when standard input is a terminal)
  --json                machine-readable output on standard output
  --verbose             the USB/IP layer's error and debug lines on standard error
                        (as TALV_DEBUG=2; TALV_DEBUG=1 gives the error lines only)
  -h, --help            this text
  --version             the program's version

Exit status: 0 success, 1 the operation failed, 2 bad command line. An attach that
stays in the foreground ends with 0 only when it detached a device that was attached;
one that lost its device and gave up, or was interrupted while the device was lost,
ends with 1. Messages go to standard error. With --json a result, or a failure, also
gives standard output an object with "result", a stable token (ok, password-changed,
refused, unreadable-reply, no-reply, bad-address, ...; see talverinoksum-cli(1)), and
"message", the English sentence.
)";
}
