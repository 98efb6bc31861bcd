/*
 * Turns the argument list into a CliOptions, or into a usage error with its sentence.
 * parse_cli_options first walks all arguments, storing options at once and collecting the other
 * words, so options may stand before or after the command. Only then does it settle help and
 * version, look the first word up in kCommands and let check_operands count, store and check the
 * rest. The two functions at the end scan the raw arguments on their own and need no successful
 * parse.
 */
#include "cli/cli_options.h"

#include <cerrno>
#include <cstdlib>

#include "cli/cli_boxes.h"
#include "cli/cli_help.h"
#include "mgmt/box_commands.h"
#include "platform/text.h"

namespace {

// One row of the command table: the word typed and how many operands may follow it.
struct CommandName {
    const char* name;
    CliCommand command;
    int operands;  // at least
    int most_operands;
};

// "help" must stay the last row, since parse_cli_options picks it by position when --help comes
// together with the word help. Detach is the row whose operand counts select between two forms:
// one operand is a PORT, two are HOST BUSID.
constexpr CommandName kCommands[] = {
    {"boxes", CliCommand::Boxes, 0, 0},   {"devices", CliCommand::Devices, 1, 1},
    {"config", CliCommand::Config, 1, 1}, {"attach", CliCommand::Attach, 2, 2},
    {"detach", CliCommand::Detach, 1, 2}, {"attached", CliCommand::Attached, 0, 0},
    {"set", CliCommand::Set, 1, 1},       {"passwd", CliCommand::Passwd, 1, 1},
    {"reboot", CliCommand::Reboot, 1, 1}, {"help", CliCommand::Help, 0, 1},
};

// Indexed by the numeric value of CliCommand, not by the order of kCommands, so a new enumerator
// needs its row at the same place here. The second index is the operand's position.
const char* const kOperandNames[][2] = {
    {"", ""},     {"", ""}, {"", ""},    {"HOST", ""}, {"BOX", ""}, {"HOST", "BUSID"},
    {"PORT", ""}, {"", ""}, {"BOX", ""}, {"BOX", ""},  {"BOX", ""},
};

// Whole decimal number in [low, high].
bool parse_number(const std::string& text, long low, long high, long& out) {
    // Nine digits at most fit even a 32-bit long, so the conversion cannot overflow. Signs and
    // spaces are refused by the digit test below, which strtol alone would accept.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    // strtol does not reset errno on success, so a stale value from an earlier call would make a
    // good number fail.
    errno = 0;
    out = std::strtol(text.c_str(), nullptr, 10);
    return errno == 0 && out >= low && out <= high;
}

// "--name=value" or "--name value": true when `arg` is the option, with `value` taken
// (advancing i); a missing value is reported through `missing`.
bool option_value(const std::vector<std::string>& args, std::size_t& i, const std::string& name,
                  std::string& value, bool& missing) {
    const std::string& arg = args[i];
    // The "=" is part of the comparison, so an option matches only by its full name. "--wait="
    // matches with an empty value and counts as missing.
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
    // The next argument is taken whatever it looks like: in "--adapter --json" the adapter is
    // "--json". An empty argument is a given value here, not a missing one.
    value = args[++i];
    missing = false;
    return true;
}

// Lets a caller set the sentence and return the status in one statement.
int usage_error(std::string& error, const std::string& text) {
    error = text;
    return kCliExitUsage;
}

// Expects out.settings to be complete, because the last two checks weigh the set options against
// the command; it therefore has to run after the whole argument loop.
int check_operands(CliOptions& out, const CommandName& command,
                   const std::vector<std::string>& operands, std::string& error) {
    const auto& names = kOperandNames[static_cast<int>(command.command)];
    if (static_cast<int>(operands.size()) < command.operands) {
        // The count of operands given is also the index of the first one lacking: "attach HOST"
        // has one, so names[1] yields "attach: missing BUSID".
        return usage_error(error, std::string(command.name) + ": missing " +
                                      names[operands.size()] + " (see --help)");
    }
    if (static_cast<int>(operands.size()) > command.most_operands) {
        // The index is the first surplus operand: "config A B" allows one, so operands[1], "B", is
        // named.
        return usage_error(error, std::string(command.name) + ": unexpected argument '" +
                                      operands[command.most_operands] + "'");
    }
    switch (command.command) {
        case CliCommand::Help:
            if (operands.empty()) break;
            if (!cli_is_command(operands[0]))
                return usage_error(error, "help: no command '" + operands[0] + "'");
            out.help_topic = operands[0];
            break;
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
            // Two operands name the device by host and bus id, and out.port keeps its -1; the
            // one-operand form below leaves host and busid empty instead.
            if (operands.size() == 2) {
                out.host = operands[0];
                out.busid = operands[1];
                break;
            }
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
    // The two command forms that carry a bus id share the checks below.
    const bool by_busid = command.command == CliCommand::Attach ||
                          (command.command == CliCommand::Detach && operands.size() == 2);
    // An empty argument such as "" still counts as an operand, so passing the count check does not
    // prove there is text in it.
    if (out.host.empty() && (command.command == CliCommand::Devices || by_busid))
        return usage_error(error, std::string(command.name) + ": HOST is empty");
    if (by_busid) {
        if (out.busid.empty())
            return usage_error(error, std::string(command.name) + ": BUSID is empty");
        if (out.busid.size() > kCliBusIdMax)
            return usage_error(error, std::string(command.name) + ": bus id '" + out.busid +
                                          "' is longer than " + std::to_string(kCliBusIdMax) +
                                          " characters");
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
    // The parse only validates; the text itself is stored, where an empty string keeps meaning
    // that the address was not given.
    if (missing || !parse_ipv4(value, ip))
        return usage_error(error, name + " needs an IPv4 address such as 192.168.1.10");
    out = value;
    return 0;
}

}  // namespace

int parse_cli_options(const std::vector<std::string>& args, CliOptions& out, std::string& error) {
    // Starts from the defaults, so nothing from an earlier parse survives. On an error out may be
    // partly filled and only the status and the sentence count.
    out = CliOptions{};
    std::vector<std::string> words;
    bool only_operands = false;
    bool help = false;
    bool version = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument are operands, and after "--" so is everything, which
        // allows operands that begin with a dash.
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
            // From here on each option_value call may advance i past the value. The reference arg
            // still names the option itself, which the --alias check depends on.
            out.no_ask_password = true;
        } else if (option_value(args, i, "--adapter", value, missing)) {
            if (missing)
                return usage_error(error, "--adapter needs an adapter name, address or number");
            out.adapter = value;
        } else if (option_value(args, i, "--wait", value, missing)) {
            long seconds = 0;
            if (missing || !parse_number(value, 1, 60, seconds))
                return usage_error(error, "--wait needs a number of seconds from 1 to 60");
            // The range check keeps this between 1000 and 60000; "--wait 5" gives 5000.
            out.wait_ms = static_cast<int>(seconds) * 1000;
        } else if (option_value(args, i, "--driver", value, missing)) {
            if (missing || (value != "ude" && value != "vhci"))
                return usage_error(error, "--driver takes ude or vhci");
            out.driver = value == "ude" ? CliDriver::Ude : CliDriver::Vhci;
        } else if (option_value(args, i, "--alias", value, missing)) {
            // The box keeps 20 bytes of alias in its own code page; an empty one is
            // allowed and clears it. "--alias=" gives the empty alias.
            if (missing && arg != "--alias=") return usage_error(error, "--alias needs a text");
            // Converted before it is measured, because the limit applies to the bytes stored in
            // the box's code page, and a character may take more bytes in UTF-8.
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
            // Without this option the field stays -1, which leaves the box's own DHCP setting as
            // it is.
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
    // Checked after the loop, so a bad option is reported even when --help is present, and ahead
    // of --version, so help wins when both are given.
    if (help) {
        out.command = CliCommand::Help;
        if (!words.empty() && words[0] != "help") {
            if (!cli_is_command(words[0]))
                return usage_error(error, "unknown command '" + words[0] + "' (see --help)");
            out.help_topic = words[0];
        } else if (words.size() > 1) {
            // "help set --help" arrives here with the words help and set; the help row checks the
            // topic just as it does without the option. A lone "help --help" falls through with an
            // empty topic, meaning the whole help.
            return check_operands(out, kCommands[std::size(kCommands) - 1],
                                  {words.begin() + 1, words.end()}, error);
        }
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
        // The words after the command are its operands; the command itself is left out of the
        // count.
        return check_operands(out, command, {words.begin() + 1, words.end()}, error);
    }
    return usage_error(error, "unknown command '" + words[0] + "' (see --help)");
}

std::string cli_command_word(const std::vector<std::string>& args) {
    // Options whose value may be the next argument. Without an entry here, "--wait 5 boxes" would
    // give "5" as the command word; an option taking a value in parse_cli_options needs one too.
    static const char* const kValued[] = {"--adapter", "--wait", "--driver",  "--alias", "--dhcp",
                                          "--ip",      "--mask", "--gateway", "--name"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") return i + 1 < args.size() ? args[i + 1] : "";
        if (arg.empty() || arg[0] != '-' || arg == "-") return arg;
        for (const char* name : kValued) {
            // Skips the value. The "--wait=5" form does not equal the bare name, so nothing is
            // skipped for it.
            if (arg == name) ++i;
        }
    }
    return "";
}

bool cli_asks_for_help(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        // After "--" the words are operands, so a "-h" there is not a request for help.
        if (arg == "--") return false;
        if (arg == "-h" || arg == "--help") return true;
    }
    return false;
}
