// The command line of talverinoksum-cli: commands, options, operands and their checks.
#pragma once

#include <string>
#include <vector>

enum class CliCommand {
    Help,
    Version,
    Boxes,
    Devices,
    Config,
    Attach,
    Detach,
    Attached,
    Set,
    Passwd,
    Reboot,
};
enum class CliDriver { Ude, Vhci };

inline constexpr int kCliExitOk = 0;
inline constexpr int kCliExitFailed = 1;
inline constexpr int kCliExitUsage = 2;

// A bus id travels in fields of 32 bytes with a terminating NUL.
inline constexpr std::size_t kCliBusIdMax = 31;

// What `set` changes; the settings it does not name keep the box's values.
struct CliSettings {
    bool alias_given = false;
    std::string alias;              // ANSI bytes, at most 20
    int dhcp = -1;                  // -1 keep, 0 off, 1 on
    std::string ip, mask, gateway;  // dotted IPv4 texts; empty: keep

    bool any() const {
        return alias_given || dhcp >= 0 || !ip.empty() || !mask.empty() || !gateway.empty();
    }
};

struct CliOptions {
    CliCommand command = CliCommand::Help;
    std::string help_topic;  // help: the command whose help is asked for, "" for all
    bool json = false;
    bool verbose = false;  // the USB/IP layer's error and debug lines on standard error
    std::string adapter;   // interface name, IPv4 address or list number; "" the first usable
    int wait_ms = 2000;    // how long discovery listens
    CliDriver driver = CliDriver::Ude;
    bool keep = false;  // attach: stay and attach the device again after each loss
    // attach, detach: never ask for a password (polkit refuses what would need one)
    bool no_ask_password = false;
    std::string host;      // devices, attach, detach HOST BUSID: IP, host name, alias or MAC
    std::string busid;     // attach, detach HOST BUSID
    std::string box;       // config, set, passwd, reboot: IP, host name, alias or MAC
    int port = -1;         // detach PORT
    CliSettings settings;  // set
};

// Parses argv[1..]. 0, or kCliExitUsage with `error` saying what is wrong.
int parse_cli_options(const std::vector<std::string>& args, CliOptions& out, std::string& error);

// The command a command line names (its first operand), or "" when it names none.
std::string cli_command_word(const std::vector<std::string>& args);
// Whether it asks for help (-h or --help before any "--").
bool cli_asks_for_help(const std::vector<std::string>& args);
