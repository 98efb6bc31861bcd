/*
 * Puts together the help and usage texts from two constant tables, one of commands and one of
 * options. A command lists its options by name, and those names are looked up in the option table,
 * so each option is described in one place for both the full help and a command's own. The
 * functions here only return strings or a yes or no; printing and exit codes are left to the
 * caller. They keep no state and can be called in any order.
 */
#include "cli/cli_help.h"

#include <cstring>
#include <sstream>

namespace {

// The texts are string literals, so the pointers hold for the whole run. `synopsis` has no newline
// after its last line, because usage_lines adds one to each; `entries` must end in a newline,
// because entries are joined with nothing between them. `names_a_box` adds the paragraph on naming
// a box to the command's own help.
struct CommandHelp {
    const char* name;
    const char* synopsis;  // usage lines after the program's name and [OPTIONS], one a line
    const char* entries;   // its lines in the Commands section
    const char* options;   // the options it takes, by name, space-separated
    bool names_a_box;
};

// The order here is the order of the Commands section. This table also decides what cli_is_command
// accepts, so a command without a row counts as unknown. The option names are keys into kOptions
// and not always the full set of switches: for set, "ip" brings in one entry that covers --ip,
// --mask and --gateway. A new option therefore needs its row in kOptions and its key in each
// command that takes it.
constexpr CommandHelp kCommands[] = {
    {"boxes", "boxes",
     "  boxes                 list the boxes that answer on the adapter, by IP: alias, IP,\n"
     "                        MAC, version\n",
     "adapter wait json", false},
    {"devices", "devices HOST",
     "  devices HOST          list the USB devices box HOST exports: bus id, speed, names\n",
     "adapter wait json verbose", true},
    {"config", "config BOX",
     "  config BOX            read the network settings of a box; the box's password is read\n"
     "                        from standard input, or asked for when standard input is a\n"
     "                        terminal; never give it as an argument\n",
     "adapter wait json", true},
    {"set", "set BOX [--alias TEXT] [--dhcp on|off] [--ip IP] [--mask IP] [--gateway IP]",
     "  set BOX               change the network settings of a box: only those given by\n"
     "                        --alias, --dhcp, --ip, --mask and --gateway, the others kept\n"
     "                        as the box reports them; the service port is always 3240. The\n"
     "                        password is read as for config; the settings written are shown.\n"
     "                        A mask, an address or a gateway the box cannot use is refused\n"
     "                        (exit status 2) and nothing is written\n",
     "alias dhcp ip adapter wait json", true},
    {"passwd", "passwd BOX",
     "  passwd BOX            change the password of a box: the current password, then the\n"
     "                        new one twice (at most 15 bytes), each a line of standard\n"
     "                        input or asked for on the terminal; never give them as arguments\n",
     "adapter wait json", true},
    {"reboot", "reboot BOX",
     "  reboot BOX            restart a box; the password is read as for config\n",
     "adapter wait json", true},
    {"attach", "attach [--keep] HOST BUSID",
     "  attach HOST BUSID     attach device BUSID of box HOST through the driver. With the\n"
     "                        newer driver (ude) the driver keeps the device after this\n"
     "                        command ends. With the older one (vhci) this program carries\n"
     "                        the device's traffic: it stays in the foreground until\n"
     "                        interrupted (Ctrl-C, SIGTERM), which detaches the device. A\n"
     "                        device attached here already is reported with its port\n"
     "  attach --keep HOST BUSID\n"
     "                        attach as above with either driver and stay in the foreground:\n"
     "                        each time the device is lost (box restarted, network down, the\n"
     "                        driver's service restarted) it is attached again as soon as the\n"
     "                        box lists it, trying after 1 s and then up to every 30 s; losses\n"
     "                        and attaches are written to standard error. Interrupting it\n"
     "                        (Ctrl-C, SIGTERM) detaches the device\n",
     "driver keep no-ask-password adapter wait json verbose", true},
    {"detach", "detach PORT\ndetach HOST BUSID",
     "  detach PORT           detach the newer driver's device on PORT (see attached)\n"
     "  detach HOST BUSID     detach the newer driver's device BUSID of box HOST\n",
     "driver no-ask-password adapter wait json", true},
    {"attached", "attached",
     "  attached              list the devices attached through the driver\n", "driver json",
     false},
    {"rules", "rules\nrules add [--driver ude|vhci] [--name NAME] BOX DEVICE\nrules remove NAME",
     "  rules                 list the auto-attach rules (talverinoksum-autoattach(8)) and\n"
     "                        the rule files that do not read\n"
     "  rules add BOX DEVICE  add a rule: BOX a host name or IP, mac:MAC, alias:ALIAS or '*'\n"
     "                        (any box); DEVICE a bus id or VENDOR:PRODUCT[:SERIAL]; through\n"
     "                        --driver (ude by default), named by --name or after BOX and\n"
     "                        DEVICE. Needs root, or polkit's org.talverinoksum.manage-rules\n"
     "  rules remove NAME     remove the rule NAME; the service lets go of what it attached\n",
     "driver name json", false},
    {"help", "help [COMMAND]",
     "  help [COMMAND]        this text, or one command's usage and options (as COMMAND --help)\n",
     "", false},
};

// `name` is the key commands use, without the leading dashes; `entry` is printed as it stands and
// ends in a newline.
struct OptionHelp {
    const char* name;
    const char* entry;
};

// The full help prints these in this order, while a command's help follows the order of its own
// list: attach shows --driver first, though --adapter leads here. No command lists "help" or
// "version": cli_command_usage adds the first itself, and the second appears in the full help
// alone.
constexpr OptionHelp kOptions[] = {
    {"adapter",
     "  --adapter NAME|IP|N   the network adapter the boxes are on: interface name, its IPv4\n"
     "                        address, or its number in the window's adapter list; default the\n"
     "                        first adapter that is up, not loopback, with an IPv4 address\n"},
    {"wait",
     "  --wait SECONDS        how long to listen for boxes: boxes lists all that answer in\n"
     "                        that time, the other commands wait at most that long for the\n"
     "                        box they name (default 2)\n"},
    {"driver", "  --driver ude|vhci     the newer (default) or the older host controller driver\n"},
    {"alias", "  --alias TEXT          set: the alias, at most 20 bytes in the boxes' code page\n"},
    {"dhcp", "  --dhcp on|off         set: whether the box takes its address by DHCP\n"},
    {"ip",
     "  --ip IP, --mask IP, --gateway IP\n"
     "                        set: the box's IPv4 address, subnet mask and gateway\n"},
    {"name",
     "  --name NAME           rules add: the rule's name (default: made of BOX and DEVICE)\n"},
    {"keep", "  --keep                attach: keep the device attached (see attach --keep)\n"},
    {"no-ask-password",
     "  --no-ask-password     attach, detach: when polkit wants a password for the driver to\n"
     "                        act, refuse instead of asking for it on the terminal (it is\n"
     "                        asked for only when standard input is a terminal)\n"},
    {"json", "  --json                machine-readable output on standard output\n"},
    {"verbose",
     "  --verbose             the USB/IP layer's error and debug lines on standard error\n"
     "                        (as TALV_DEBUG=2; TALV_DEBUG=1 gives the error lines only)\n"},
    {"help", "  -h, --help            this text; with a command, that command's help\n"},
    {"version", "  --version             the program's version\n"},
};

// Ends in a newline but starts without one; callers put the blank line before it.
constexpr const char* kBoxNames =
    "A box (BOX, HOST) is named by its IPv4 address, a host name, its alias or its MAC\n"
    "address (any case; ':', '-' or '.' between the digits, or nothing). An alias or a MAC\n"
    "is looked for by discovery on the adapter, and the command goes on as soon as the box\n"
    "has answered; an alias that two boxes answer to is refused.\n";

// Part of the full help only; a command's own help leaves it out.
constexpr const char* kExitStatus =
    "Exit status: 0 success, 1 the operation failed, 2 bad command line (or a setting set\n"
    "refuses, or a TALV_ANSI_CODEPAGE that names no code page). An attach that stays in the\n"
    "foreground ends with 0 only when it detached a device that was attached; one that lost\n"
    "its device and gave up, or was interrupted while the device was lost, ends with 1.\n"
    "Messages go to standard error. With --json a result, or a failure, also gives standard\n"
    "output an object with \"result\", a stable token (ok, password-changed, refused,\n"
    "unreadable-reply, no-reply, bad-address, ...; see talverinoksum-cli(1)), and\n"
    "\"message\", the English sentence.\n";

// The match is exact and depends on case, and an empty name finds nothing. The pointer leads into
// the constant table, so it stays valid and is not to be freed; nullptr means there is no such
// command.
const CommandHelp* find_command(const std::string& name) {
    for (const CommandHelp& c : kCommands) {
        // `name` is a std::string, so this compares the characters and not two pointers.
        if (name == c.name) return &c;
    }
    return nullptr;
}

// An unknown name gives an empty text and no error, so a key misspelt in kCommands would only show
// as an entry absent from that command's help.
std::string option_entry(const std::string& name) {
    for (const OptionHelp& o : kOptions) {
        if (name == o.name) return o.entry;
    }
    return "";
}

// Writes one full usage line for each line of the synopsis. For detach that is "usage:
// talverinoksum-cli [OPTIONS] detach PORT" and, below it, the same with "detach HOST BUSID", led
// by spaces.
std::string usage_lines(const char* synopsis) {
    std::string text;
    std::istringstream lines(synopsis);
    const char* lead = "usage: ";
    // The lead changes after the first line to seven spaces, the width of "usage: ", so the
    // program names stand below each other. getline drops the newline, which is why one is added
    // back.
    for (std::string line; std::getline(lines, line); lead = "       ")
        text += std::string(lead) + "talverinoksum-cli [OPTIONS] " + line + "\n";
    return text;
}

}  // namespace

// The whole help: the general usage, every command, how a box is named, every option, then the
// exit statuses.
std::string cli_usage() {
    std::string text =
        "usage: talverinoksum-cli [OPTIONS] COMMAND [ARGUMENTS]\n"
        "       talverinoksum-cli help COMMAND\n"
        "\n"
        "Finds USB/IP boxes on the local network, lists the USB devices they export and\n"
        "attaches them to this computer, without the window.\n"
        "\n"
        "Commands:\n";
    for (const CommandHelp& c : kCommands) text += c.entries;
    // Starting from a std::string is needed, since two string pointers cannot be added. The
    // newline at the front makes the blank line after the last command.
    text += std::string("\n") + kBoxNames + "\nOptions:\n";
    for (const OptionHelp& o : kOptions) text += o.entry;
    return text + "\n" + kExitStatus;
}

// "help" counts as a command, as it has a row of its own; options such as "--help" do not.
bool cli_is_command(const std::string& command) {
    return find_command(command) != nullptr;
}

// An unknown command gives an empty text, which a caller can test for. For reboot the result is
// its usage line, its entry, the paragraph on naming a box, and the options adapter, wait, json
// and help, with blank lines between the sections.
std::string cli_command_usage(const std::string& command) {
    const CommandHelp* c = find_command(command);
    if (c == nullptr) return "";
    std::string text = usage_lines(c->synopsis) + "\n" + c->entries;
    if (c->names_a_box) text += std::string("\n") + kBoxNames;
    text += "\nOptions:\n";
    std::istringstream names(c->options);
    // Reading with >> splits at spaces and gives nothing for an empty list, so the help of the
    // help command shows only the -h, --help entry.
    for (std::string name; names >> name;) text += option_entry(name);
    // Added last for every command, so the rows in kCommands need not name it.
    return text + option_entry("help");
}

// The short form, without entries or options. Unlike cli_command_usage it has a text for an
// unknown command too, the general usage with a pointer to --help. It can be several lines despite
// its name: rules gives three.
std::string cli_usage_line(const std::string& command) {
    const CommandHelp* c = find_command(command);
    if (c == nullptr)
        return "usage: talverinoksum-cli [OPTIONS] COMMAND [ARGUMENTS] (see --help)\n";
    return usage_lines(c->synopsis);
}
