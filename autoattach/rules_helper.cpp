// talverinoksum-rules-helper: writes and removes auto-attach rules in the system's rule
// folder on behalf of a user whom polkit allowed the action
// org.talverinoksum.manage-rules (pkexec starts it as root). It takes nothing from its
// environment, checks every word as the service will read it, and writes only
// NAME.conf files of that one folder.
//   talverinoksum-rules-helper add NAME BOX DEVICE DRIVER
//   talverinoksum-rules-helper remove NAME
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "autoattach/auto_rules.h"

namespace aa = autoattach;

namespace {

int fail(const std::string& text, int status = 1) {
    std::fprintf(stderr, "talverinoksum-rules-helper: %s\n", text.c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (geteuid() != 0) return fail("runs as root only (through pkexec)");
    std::string error;
    if (args.size() == 5 && args[0] == "add") {
        aa::AutoRule rule;
        rule.name = args[1];
        if (!aa::valid_rule_name(rule.name))
            return fail("'" + rule.name + "' is not a rule name", 2);
        if (!aa::parse_box(args[2], rule.box, error) ||
            !aa::parse_device(args[3], rule.device, error) ||
            !aa::parse_driver(args[4], rule.driver, error))
            return fail(error, 2);
        return aa::write_rule(aa::kRulesDir, rule, false, error) == 0 ? 0 : fail(error);
    }
    if (args.size() == 2 && args[0] == "remove") {
        return aa::remove_rule(aa::kRulesDir, args[1], error) == 0 ? 0 : fail(error);
    }
    return fail("usage: add NAME BOX DEVICE DRIVER | remove NAME", 2);
}
