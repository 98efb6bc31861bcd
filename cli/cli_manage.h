// The commands that manage one box under its password: config (read its settings), set,
// passwd and reboot. Each returns the program's exit status and says why on failure.
#pragma once

#include "cli/cli_options.h"

int run_config(const CliOptions& options);
int run_set(const CliOptions& options);
int run_passwd(const CliOptions& options);
int run_reboot(const CliOptions& options);
