// Desktop notifications: a short message in the desktop's notification area, through
// the freedesktop notification service on the session bus. Sent without waiting for an
// answer, so a slow or missing service never holds the caller; without a session bus
// (or without the service) nothing is shown and nothing fails.
#pragma once

#include <string>

namespace platform::desktop {

// Shows `summary` with `body` (UTF-8 plain text) as from `app_name`. 1 when the message
// was handed to the session bus, 0 when there is no session bus, a negative errno value
// when sending failed. The connection is opened at the first call and kept.
int notify(const std::string& app_name, const std::string& summary, const std::string& body);

// Test seam: when set, notify() calls it instead of the bus and returns its result.
using NotifyHook = int (*)(const std::string& app_name, const std::string& summary,
                           const std::string& body);
void set_notify_hook(NotifyHook hook);

}  // namespace platform::desktop
