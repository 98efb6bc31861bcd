// The commands that manage one box under its password. Each returns the program's exit
// status and says why on failure.
#pragma once

#include "cli/cli_options.h"

int run_config(const CliOptions& options);
