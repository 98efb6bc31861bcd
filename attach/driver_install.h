// Driver installation: the installer started elevated for one driver's package.
#pragma once

#include <string>

#include "attach/attach_manager.h"

// Starts the installer (`dir` + "driver/devcon") elevated for `driver` and returns 0
// without waiting; -1 when `dir` is too long for the texts (nothing started). The outcome
// shows only in later presence checks; whether the installer could be started is kept
// for last_attach_error().
int install_driver_for(AttachDriver driver, const std::string& dir);
// The same for the chosen driver from module_dir.
int install_driver();
