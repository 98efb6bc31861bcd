// Telling the service manager how a daemon is doing: the notification datagram protocol
// over the socket named by $NOTIFY_SOCKET, spoken directly (no library needed). A daemon
// of Type=notify sends "READY=1" once it serves, "STATUS=..." whenever what it holds
// changes, and "STOPPING=1" as it ends.
#pragma once

#include <string>
#include <string_view>

namespace platform::notify {

// Sends `state` (newline-separated KEY=VALUE assignments) to the socket named by
// $NOTIFY_SOCKET. 1 when sent, 0 when no service manager listens ($NOTIFY_SOCKET unset or
// empty), or a negative errno value.
int notify(std::string_view state);

// The same to the socket `address`: an absolute path, or an abstract name written with a
// leading '@'. -EAFNOSUPPORT for any other kind of address (a manager that gives one
// this helper cannot speak to is not a fault of the daemon's), -EINVAL for a name too
// long for a socket address. Waits at most a second for room in the manager's queue.
int notify_to(const std::string& address, std::string_view state);

}  // namespace platform::notify
