// `talverinoksum-cli rules`: the auto-attach rules listed, added and removed. Kept apart
// from the other commands: it parses its own words and writes only rule files.
//
// Writing rules needs root. Anyone else's `rules add` and `rules remove` go through
// pkexec to the rules helper beside the program, which polkit lets run under the action
// org.talverinoksum.manage-rules, and which writes nothing but the system's rule folder.
#pragma once

#include <string>
#include <vector>

// Whether the command line (argv[1..]) is a rules command: its first operand is "rules".
bool is_rules_command(const std::vector<std::string>& args);
// Runs it: the exit status (0, 1 failed, 2 bad command line).
int run_rules_command(const std::vector<std::string>& args);
// The rules folder: $TALV_AUTOATTACH_RULES when set, else the system's.
std::string rules_dir();
// The rules helper's path, beside the program's own files.
std::string rules_helper_path();
