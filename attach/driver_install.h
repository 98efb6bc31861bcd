// Driver installation: the installer started elevated for one driver's package.
#pragma once

#include <chrono>
#include <string>

#include "attach/attach_manager.h"
#include "platform/error.h"

// How long an installer is followed: the user's answer to the elevation prompt and the
// service manager's start of a driver's service both fit in it.
inline constexpr std::chrono::milliseconds kInstallerWait{180000};

// Starts the installer (`dir` + "driver/devcon") elevated for `driver` and returns 0
// without waiting; -1 when `dir` is too long for the texts (nothing started). Whether the
// installer could be started is kept for last_attach_error(); how it ended is told by
// installer_outcome(), for at most `wait`. A second call lets the first installer go
// unwatched. Window thread only.
int install_driver_for(AttachDriver driver, const std::string& dir,
                       std::chrono::milliseconds wait = kInstallerWait);
// The same for the chosen driver from module_dir.
int install_driver();

// How the installer the latest install_driver started ended, without waiting: 0 while it
// runs, -1 when none is followed (never started, already told), 1 once it has ended or
// its wait is over, with `why`: failed() false when it succeeded or when the user
// dismissed the elevation prompt (the user's own choice, nothing to tell); otherwise
// the installer's exit status and its last words (what it and the driver printed).
int installer_outcome(platform::Error& why);
