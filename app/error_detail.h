// The cause behind a failure as the window shows it under its short text: in English the
// shared error type's sentence; in Chinese what went wrong in Chinese, then that sentence
// for its particulars (the error number, the driver's own words).
#pragma once

#include <string>

#include "platform/error.h"

// Empty for a record that did not fail.
std::string error_detail(const platform::Error& error, bool chinese);
