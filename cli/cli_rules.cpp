/*
 * Parses the words of a `rules` command and lists, adds or removes auto-attach rules.
 * run_rules_command settles the JSON flag, parses, then picks the action by the first operand.
 * Adding and removing check their arguments before they write: root writes through the autoattach
 * functions directly, while other users go through a pkexec child whose exit status is turned into
 * this command's own. Failures pass through two small helpers that print the message and return
 * the exit status, so callers can return their result directly.
 */
#include "cli/cli_rules.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "autoattach/auto_rules.h"
#include "cli/cli_help.h"
#include "cli/cli_io.h"
#include "cli/cli_options.h"
#include "platform/sysinfo.h"

namespace aa = autoattach;

namespace {

// The first operand is the action and its arguments follow: `rules --name desk add BOX DEV` gives
// operands add, BOX, DEV and name "desk".
struct RulesArgs {
    bool json = false;
    std::string driver = "ude";
    std::string name;
    std::vector<std::string> operands;  // after "rules"
};

// Whether the command line asked for JSON: failures then also give standard output their
// token, as the other commands' do.
bool g_json = false;

int usage(const std::string& text) {
    print_failure(g_json, "usage", "rules: " + text + " (see --help)");
    std::fputs(cli_usage_line("rules").c_str(), stderr);
    return kCliExitUsage;
}

// The token is the machine-readable reason for JSON callers; cases a script may want to tell apart
// pass their own.
int fail(const std::string& text, const char* token = "failed") {
    print_failure(g_json, token, text);
    return kCliExitFailed;
}

// "--name=value" or "--name value".
bool take_value(const std::vector<std::string>& args, std::size_t& i, const std::string& name,
                std::string& value, bool& missing) {
    // rfind with position 0 matches only at the start of the word. "--name=" with nothing after it
    // counts as missing.
    if (args[i].rfind(name + "=", 0) == 0) {
        value = args[i].substr(name.size() + 1);
        missing = value.empty();
        return true;
    }
    if (args[i] != name) return false;
    // Where a value follows, the index moves onto it, so parse does not take it for an operand.
    // Where none does, the index stays on the option, which the error message then names.
    missing = i + 1 >= args.size();
    if (!missing) value = args[++i];
    return true;
}

// Returns 0, or the exit status of a usage error already printed. Options may stand before,
// between or after the operands.
int parse(const std::vector<std::string>& args, RulesArgs& out) {
    bool seen_rules = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        bool missing = false;
        if (args[i] == "--json") {
            out.json = true;
        } else if (take_value(args, i, "--driver", out.driver, missing) ||
                   take_value(args, i, "--name", out.name, missing)) {
            if (missing) return usage(args[i] + " needs a value");
        } else if (args[i].size() > 1 && args[i][0] == '-' && args[i] != "--") {
            return usage("unknown option '" + args[i] + "'");
        } else if (!seen_rules) {
            seen_rules = true;  // the word "rules" itself
        } else {
            out.operands.push_back(args[i]);
        }
    }
    return 0;
}

int list_rules(const RulesArgs& args) {
    // A rule file that fails to load does not fail the command: the good rules are printed, the
    // bad ones named, and the status stays 0.
    const aa::RuleSet set = aa::load_rules(rules_dir());
    CliTable table;
    table.keys = {"name", "box", "device", "driver"};
    table.headings = {"NAME", "BOX", "DEVICE", "DRIVER"};
    table.numeric = {false, false, false, false};
    for (const aa::AutoRule& r : set.rules) {
        table.rows.push_back(
            {r.name, aa::box_text(r.box), aa::device_text(r.device), aa::driver_text(r.driver)});
    }
    if (args.json) {
        print_json(stdout, table);
    } else {
        print_table(stdout, table);
    }
    // Files that do not read are said on standard error, the listing stays on stdout.
    for (const aa::RuleError& e : set.errors) {
        std::fprintf(stderr, "talverinoksum-cli: skipped %s\n", aa::error_text(e).c_str());
    }
    return kCliExitOk;
}

extern "C" char** environ;

// Runs argv[0] (found on PATH) with the terminal and streams of this program and waits
// for it: its exit status, or -1 when it could not be started.
int run_and_wait(const std::vector<std::string>& args) {
    // The pointers borrow from `args`, which outlives the spawn. The cast is there because
    // posix_spawnp takes char* entries, and the list must end with a null pointer.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR waits again; any other
    // error ends it.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Someone other than root: the helper does the writing under pkexec, once polkit allows
// the action.
int through_helper(const std::vector<std::string>& helper_args) {
    // The helper writes only to the system's folder. With another folder chosen through the
    // environment it would change the wrong one, so this is refused before any prompt.
    if (rules_dir() != aa::kRulesDir) {
        return fail("changing rules in " + rules_dir() + " needs root", "not-allowed");
    }
    // The arguments go over as separate words with no shell between, so they need no quoting.
    std::vector<std::string> argv = {"pkexec", rules_helper_path()};
    argv.insert(argv.end(), helper_args.begin(), helper_args.end());
    const int status = run_and_wait(argv);
    if (status < 0) {
        return fail(
            "changing rules needs root or the polkit action org.talverinoksum.manage-rules, "
            "and pkexec is not installed (run it with sudo)");
    }
    // pkexec: 126 when the prompt was dismissed, 127 when not authorised.
    if (status == 126 || status == 127)
        return fail("not authorised to change the rules (org.talverinoksum.manage-rules)",
                    "not-authorised");
    // Any other non-zero status becomes a plain failure with nothing printed here; the helper
    // shares this program's error stream.
    return status == 0 ? kCliExitOk : kCliExitFailed;
}

int add_rule(const RulesArgs& args) {
    // Operand 0 is "add" itself, so a full command has three. `rules add` alone has one and lacks
    // BOX; with one more word it lacks DEVICE.
    if (args.operands.size() < 3)
        return usage(std::string("add: missing ") + (args.operands.size() < 2 ? "BOX" : "DEVICE"));
    if (args.operands.size() > 3)
        return usage("add: unexpected argument '" + args.operands[3] + "'");
    // Everything is parsed before the root check, so a mistyped command ends as a usage error and
    // never brings up a password prompt.
    aa::AutoRule rule;
    std::string why;
    if (!aa::parse_box(args.operands[1], rule.box, why)) return usage("add: " + why);
    if (!aa::parse_device(args.operands[2], rule.device, why)) return usage("add: " + why);
    if (!aa::parse_driver(args.driver, rule.driver, why)) return usage("--driver: " + why);
    // The suggestion is made from the parsed box, device and driver, so it has to come after them.
    // It goes through the same name check as a name the user gave.
    rule.name = args.name.empty() ? aa::suggested_rule_name(rule) : args.name;
    if (!aa::valid_rule_name(rule.name)) {
        return usage("'" + rule.name + "' is not a rule name (letters, digits, '-', '_', '.')");
    }
    if (geteuid() != 0) {
        // The helper gets the parsed values written out again as text, with the name already
        // settled, not the words as typed.
        const int rc = through_helper({"add", rule.name, aa::box_text(rule.box),
                                       aa::device_text(rule.device), aa::driver_text(rule.driver)});
        if (rc != kCliExitOk) return rc;
    } else if (aa::write_rule(rules_dir(), rule, false, why) != 0) {
        return fail(why);
    }
    // Both ways of writing meet here, and only after success. json_string supplies the quotes,
    // which is why the format has none around %s.
    if (args.json) {
        std::printf(
            "{\"name\": %s, \"box\": %s, \"device\": %s, \"driver\": %s, \"result\": "
            "\"added\", \"message\": %s}\n",
            json_string(rule.name).c_str(), json_string(aa::box_text(rule.box)).c_str(),
            json_string(aa::device_text(rule.device)).c_str(),
            json_string(aa::driver_text(rule.driver)).c_str(),
            json_string("added rule " + rule.name).c_str());
    } else {
        std::printf("added rule %s\n", rule.name.c_str());
    }
    return kCliExitOk;
}

int remove_rule(const RulesArgs& args) {
    if (args.operands.size() < 2) return usage("remove: missing NAME");
    // Operands here are "remove" and one name; a further word is refused, not taken as a second
    // rule to remove.
    if (args.operands.size() > 2)
        return usage("remove: unexpected argument '" + args.operands[2] + "'");
    const std::string& name = args.operands[1];
    if (!aa::valid_rule_name(name)) return usage("'" + name + "' is not a rule name");
    std::string why;
    if (geteuid() != 0) {
        const int rc = through_helper({"remove", name});
        if (rc != kCliExitOk) return rc;
    } else if (aa::remove_rule(rules_dir(), name, why) != 0) {
        return fail(why);
    }
    if (args.json) {
        std::printf("{\"removed\": %s, \"result\": \"removed\", \"message\": %s}\n",
                    json_string(name).c_str(), json_string("removed rule " + name).c_str());
    } else {
        std::printf("removed rule %s\n", name.c_str());
    }
    return kCliExitOk;
}

}  // namespace

// Looks for the first word that is neither an option nor an option's value. In `--adapter rules
// devices` the word "rules" is a value, so the answer is false. The "--wait=5" form is a single
// word and skips nothing after it.
bool is_rules_command(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Options that take a value may stand before the command.
        if (a == "--adapter" || a == "--wait" || a == "--driver" || a == "--name") {
            ++i;
            continue;
        }
        if (!a.empty() && a[0] == '-') continue;
        return a == "rules";
    }
    return false;
}

// An empty variable counts as unset. The folder is read anew on each call, so listing, writing and
// the check in through_helper follow the same rule.
std::string rules_dir() {
    const char* dir = std::getenv("TALV_AUTOATTACH_RULES");
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(aa::kRulesDir);
}

std::string rules_helper_path() {
    return platform::sysinfo::program_files_dir() + "talverinoksum-rules-helper";
}

int run_rules_command(const std::vector<std::string>& args) {
    // Settled before parsing, because parse stops at the first bad word: in `rules --bogus --json`
    // it never reaches --json, yet the failure must still be reported as JSON. The reset keeps an
    // earlier call's choice from carrying over.
    g_json = false;
    for (const std::string& arg : args) {
        if (arg == "--") break;
        g_json = g_json || arg == "--json";
    }
    RulesArgs parsed;
    if (const int rc = parse(args, parsed); rc != 0) return rc;
    // A bare `rules` lists, the same as `rules list`.
    if (parsed.operands.empty()) return list_rules(parsed);
    if (parsed.operands[0] == "add") return add_rule(parsed);
    if (parsed.operands[0] == "remove") return remove_rule(parsed);
    if (parsed.operands[0] == "list" && parsed.operands.size() == 1) return list_rules(parsed);
    return usage("unknown rules command '" + parsed.operands[0] + "' (add, remove)");
}
