// Auto-attach rules: one rule a file in /etc/talverinoksum/auto-attach.d/NAME.conf, lines
// of KEY=VALUE as the boot-attach files have them:
//
//   BOX=192.168.1.50          a host name or IPv4 address; "mac:02:00:00:00:00:01" (or
//                             the bare MAC) or "alias:LAB", found by discovery; "*" any box
//   DEVICE=1-1                a bus id, or VVVV:PPPP with an optional ":SERIAL"
//   DRIVER=ude                ude (the default) or vhci
//
// Blank lines and lines starting with '#' are skipped. The parser is free of platform
// code, so the fuzz target and the command line use it as the service does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace autoattach {

inline constexpr const char* kRulesDir = "/etc/talverinoksum/auto-attach.d";
inline constexpr const char* kRuleSuffix = ".conf";
// Bounds on what the service reads: a rule file is a few lines, a folder a few rules.
inline constexpr std::size_t kMaxRuleFileBytes = 4096;
inline constexpr std::size_t kMaxRules = 256;
inline constexpr std::size_t kMaxRuleNameBytes = 64;
inline constexpr std::size_t kMaxHostBytes = 253;
inline constexpr std::size_t kMaxAliasBytes = 63;
inline constexpr std::size_t kMaxBusIdBytes = 31;
inline constexpr std::size_t kMaxSerialBytes = 126;

enum class BoxKind { Any, Host, Mac, Alias };
enum class DeviceKind { BusId, Ids };
enum class RuleDriver { Ude, Vhci };

struct RuleBox {
    BoxKind kind = BoxKind::Any;
    std::string text;  // host name or IP, or alias (UTF-8); empty for Any and Mac
    std::array<std::uint8_t, 6> mac{};
    bool operator==(const RuleBox&) const = default;
};

struct RuleDevice {
    DeviceKind kind = DeviceKind::BusId;
    std::string busid;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::string serial;  // empty: any serial
    bool operator==(const RuleDevice&) const = default;
};

struct AutoRule {
    std::string name;  // the file's name without ".conf"
    RuleBox box;
    RuleDevice device;
    RuleDriver driver = RuleDriver::Ude;
    bool operator==(const AutoRule&) const = default;
};

// Why a rule was not taken. `line` is 1-based; 0 when the fault is the file as a whole
// (a key that is missing, a file too large or unreadable).
struct RuleError {
    std::string file;
    int line = 0;
    std::string message;
};
// "FILE:LINE: MESSAGE", or "FILE: MESSAGE" for line 0.
std::string error_text(const RuleError& error);

// The values as BOX= and DEVICE= take them (the command line takes the same words).
// true, or false with `why`.
bool parse_box(std::string_view text, RuleBox& out, std::string& why);
bool parse_device(std::string_view text, RuleDevice& out, std::string& why);
bool parse_driver(std::string_view text, RuleDriver& out, std::string& why);
// The inverse: the words the parsers take back.
std::string box_text(const RuleBox& box);
std::string device_text(const RuleDevice& device);
const char* driver_text(RuleDriver driver);

// One file's text: true with `out` filled (its name left as it was), or false with
// `error` naming the first faulty line (its file left empty).
bool parse_rule(std::string_view text, AutoRule& out, RuleError& error);
// The text a rule is written as; parse_rule reads it back to the same rule.
std::string format_rule(const AutoRule& rule);

// A rule name: 1 to kMaxRuleNameBytes of letters, digits, '-', '_' and '.', not starting
// with '.'; so NAME.conf is always a plain file name inside the folder.
bool valid_rule_name(std::string_view name);

// The rules of a folder, in name order. A file that does not parse (or is not a regular
// file of at most kMaxRuleFileBytes) is left out with its error; the others are kept.
// Past kMaxRules files the rest are left out with an error each. A missing folder holds
// no rules and is no error.
struct RuleSet {
    std::vector<AutoRule> rules;
    std::vector<RuleError> errors;
};
RuleSet load_rules(const std::string& dir);

// Writes NAME.conf into `dir` whole (a temporary file renamed over it, mode 0644):
// 0, or -1 with `error`. Refuses an invalid name and an existing rule unless `replace`.
int write_rule(const std::string& dir, const AutoRule& rule, bool replace, std::string& error);
// Removes NAME.conf: 0, or -1 with `error` (no such rule, invalid name).
int remove_rule(const std::string& dir, const std::string& name, std::string& error);

// The name `add` gives a rule when none is asked for: the box and device words folded to
// a valid name ("10.77.0.2-1-1", "any-046d-c077").
std::string suggested_rule_name(const AutoRule& rule);

}  // namespace autoattach
