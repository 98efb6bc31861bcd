// What the installer may install when root runs it on behalf of another user (through
// the elevation prompt): only the two driver packages in its own folder, each with its
// fixed hardware id, program and service. Anything else would let the prompt authorise
// running arbitrary code as root.
#pragma once

#include <string>

#include "drivers/devcon/inf_package.h"

namespace drivers::devcon {

// True when the installer acts for another user: root started it through pkexec
// ($PKEXEC_UID set).
bool acting_for_another_user();

// The folder of the running installer, resolved (no symbolic links); empty when unknown.
std::string own_folder();

// 0 when `inf` (any path to it) is one of the two packages in `folder` and `hardware_id`
// is that package's own (letter case aside), with `own_inf` set to the package's resolved
// path (to be used from then on, so that a link changed meanwhile leads nowhere else);
// else -1 with `why` set. Nothing is read.
int check_own_package_path(const std::string& folder, const std::string& inf,
                           const std::string& hardware_id, std::string& own_inf, std::string& why);

// 0 when the package read from an accepted path names its fixed hardware id, program
// and service; else -1 with `why` set.
int check_own_package_contents(const InfPackage& package, std::string& why);

}  // namespace drivers::devcon
