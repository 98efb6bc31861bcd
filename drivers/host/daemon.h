// What both driver daemons share: their command line, the records of the private host
// requests (host_control.h), and serving their interface until SIGTERM or SIGINT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "devio/server/devio_server.h"
#include "drivers/host/host.h"

namespace drivers {

struct DaemonOptions {
    HostOptions host;
    bool help = false;
};

// --host=kernel|emulated (or --host X), --sysfs-root DIR (or =DIR), --foreground,
// --help. 0, or -1 with `error` set.
int parse_daemon_options(int argc, char** argv, DaemonOptions& out, std::string& error);
std::string daemon_usage(const std::string& program, const std::string& what);
// What --help adds about this machine when the kernel host is chosen: whether vhci_hcd
// is loaded; "" for the emulated host.
std::string host_state_note(const HostOptions& options);

// Private request records.
void put_port_state(const PortState& state, std::span<std::uint8_t> out);
// 0 with the port and the work, or EINVAL.
int parse_workload(std::span<const std::uint8_t> in, std::uint32_t& port, Workload& work);

// Whether a handle may detach a device that another uid attached (polkit's detach-any,
// put in front of the daemon's requests by daemon_access.h): 0 when it may, an errno
// value to refuse the request with, or kRequestHeld when the question is being asked:
// the handler then returns at once, and the request is served again from the start once
// the answer is in. A daemon without one lets only root.
inline constexpr int kRequestHeld = -1;
using DetachAnyCheck = std::function<int(devio::HandleId)>;

class DaemonAccess;

inline constexpr int kGoOn = -1;
// A daemon's start: blocks the termination signals, reads the command line (answering
// --help with `what`) and makes the chosen host. kGoOn with `host` set, or the exit
// status to end with (0 after --help, 2 for a bad command line or host).
int start_daemon(int argc, char** argv, const std::string& program, const std::string& what,
                 std::unique_ptr<Host>& host);

// Blocks SIGTERM and SIGINT in the calling thread and every thread started after it, so
// that they arrive only through serve_until_signal(). Call first in main().
void block_termination_signals();

// Publishes `config` and runs the server's loop until SIGTERM or SIGINT, then withdraws
// the interface; `every_tick`, when given, runs on the loop every kTickMs. `access`
// puts the gate in front of the requests (DaemonAccess::choose() when null). Tells the
// service manager it is ready once the interface is published, and keeps its status
// line saying how many devices `held` counts (read on the loop after each tick). 0, or 1
// with the reason on stderr.
inline constexpr int kTickMs = 500;
int serve_until_signal(devio::Server& server, devio::ServerConfig config,
                       const std::string& program, std::function<void()> every_tick,
                       std::function<std::size_t()> held,
                       std::shared_ptr<DaemonAccess> access = nullptr);

// The service manager's status line for `devices` held: "no devices attached",
// "1 device attached", "3 devices attached".
std::string held_status(std::size_t devices);

}  // namespace drivers
