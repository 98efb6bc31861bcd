// The help texts of talverinoksum-cli: the whole of --help, one command's help (`help
// CMD`, `CMD --help`), and the usage line shown after a bad command line.
#pragma once

#include <string>

// Everything: the commands, how a box is named, the options, the exit statuses.
std::string cli_usage();
// Whether `command` is one of the commands (rules included).
bool cli_is_command(const std::string& command);
// One command's usage lines, what it does and the options it takes; empty for a word
// that names no command.
std::string cli_command_usage(const std::string& command);
// The usage line(s) of `command`, or the program's when it names none.
std::string cli_usage_line(const std::string& command);
