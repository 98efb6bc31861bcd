/*
 * Carries a driver daemon from its command line to its exit. start_daemon comes first: it blocks
 * the termination signals, reads the options and makes the host. serve_until_signal then publishes
 * the interface, reports to the service manager and runs the server's loop, where termination
 * signals and the periodic tick arrive as readable descriptors. Both return an exit status, except
 * that start_daemon returns kGoOn when the caller should carry on to serving. put_port_state and
 * parse_workload convert between structs and the little-endian messages clients exchange.
 */
#include "drivers/host/daemon.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drivers/host/daemon_access.h"
#include "drivers/host/daemon_log.h"
#include "drivers/host/host_control.h"
#include "drivers/host/kernel_host.h"
#include "platform/byte_order.h"
#include "platform/notify.h"

namespace drivers {
namespace {

// Takes the value of "--name=value" or of "--name value" (advancing i).
bool option_value(int argc, char** argv, int& i, const std::string& name, std::string& value) {
    std::string arg = argv[i];
    // The "=" is part of the match, so "--hostile" is not taken for "--host". For "--host=kernel"
    // the value starts at index 7, after the six letters of the name and the sign.
    if (arg.rfind(name + "=", 0) == 0) {
        value = arg.substr(name.size() + 1);
        return true;
    }
    // A name that is the last argument has no value to take; it returns false and the parser then
    // reports it as unknown.
    if (arg == name && i + 1 < argc) {
        value = argv[++i];
        return true;
    }
    return false;
}

// The mask and the signalfd both use this set. A signal in the signalfd's set alone would still be
// delivered the ordinary way and end the process.
sigset_t termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// A periodic timer for the loop, or -1.
int start_tick_timer() {
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return -1;
    itimerspec every{};
    // timerfd accepts fewer than 1,000,000,000 nanoseconds here, so kTickMs must stay below 1000;
    // otherwise setting the timer fails and the result is -1.
    every.it_interval.tv_nsec = kTickMs * 1000000L;
    // The first expiry has to be nonzero, since a zero it_value disarms the timer whatever the
    // interval says.
    every.it_value = every.it_interval;
    if (timerfd_settime(fd, 0, &every, nullptr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The environment is read first so that a --host option overrides it. Its value is not checked
// here, unlike the option's. When an option is repeated the last one wins, and --help does not end
// the parsing, so a bad argument after it is still an error.
int parse_daemon_options(int argc, char** argv, DaemonOptions& out, std::string& error) {
    // The installer starts daemons without arguments; the environment can still choose.
    if (const char* kind = std::getenv("TALV_DRIVER_HOST"); kind != nullptr && *kind != 0)
        out.host.kind = kind;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        if (arg == "--help" || arg == "-h") {
            out.help = true;
        } else if (arg == "--foreground") {
            // The default; the installer detaches the daemon itself.
        } else if (option_value(argc, argv, i, "--host", value)) {
            if (value != "kernel" && value != "emulated") {
                error = "--host takes kernel or emulated";
                return -1;
            }
            out.host.kind = value;
        } else if (option_value(argc, argv, i, "--sysfs-root", value)) {
            if (value.empty()) {
                error = "--sysfs-root needs a folder";
                return -1;
            }
            out.host.sysfs_root = value;
        } else {
            error = "unknown argument '" + arg + "'";
            return -1;
        }
    }
    return 0;
}

std::string daemon_usage(const std::string& program, const std::string& what) {
    return "usage: " + program + " [--host=kernel|emulated] [--sysfs-root DIR] [--foreground]\n" +
           what +
           "\n"
           "  --host=KIND        kernel (the default): Linux's vhci_hcd through sysfs, so the\n"
           "                     device appears on this machine's USB bus; refuses to start\n"
           "                     when the module is not loaded. emulated: a USB stack of this\n"
           "                     program's own, for trying it out and for tests; nothing\n"
           "                     appears on this machine's USB bus. $TALV_DRIVER_HOST sets\n"
           "                     it when the option is not given.\n"
           "  --sysfs-root DIR   sysfs root for the kernel host (default $TALV_VHCI_SYSFS,\n"
           "                     else /sys)\n"
           "  --foreground       stay in the foreground (the default)\n"
           "Publishes its interface in $TALV_DEVIO_DIR (default /run/talverinoksum) and runs\n"
           "until SIGTERM or SIGINT, which withdraw it and release every device.\n";
}

std::string host_state_note(const HostOptions& options) {
    // An empty kind counts as kernel, the default. For another kind the module's state does not
    // matter and nothing is added to the help.
    if (!options.kind.empty() && options.kind != "kernel") return "";
    const std::string root = sysfs_root_of(options);
    if (KernelHost::loaded(root))
        return "On this machine vhci_hcd is loaded (" + KernelHost::controller_dir(root) + ").\n";
    return std::string("On this machine ") + KernelHost::kNotLoaded +
           "\n(the kernel host will not start; --host=emulated runs without it).\n";
}

// Writes a fixed layout that ends at byte 56 + 8 = 64, so `out` needs at least that much room. The
// first field is the record's own size. Clients read by these offsets, so moving a field breaks
// them.
void put_port_state(const PortState& s, std::span<std::uint8_t> out) {
    using namespace platform;
    std::uint8_t* p = out.data();
    store_le32(p, host_control::kPortStateSize);
    store_le32(p + 4, s.host);
    store_le32(p + 8, s.state);
    store_le32(p + 12, s.seen);
    store_le16(p + 16, s.vendor);
    store_le16(p + 18, s.product);
    p[20] = s.configuration;
    p[21] = s.interfaces;
    p[22] = s.bulk_in;
    p[23] = s.bulk_out;
    store_le32(p + 24, s.work_state);
    // The cast keeps the bits of a negative result, so -1 travels as 0xFFFFFFFF and reads back as
    // -1 when taken as signed.
    store_le32(p + 28, static_cast<std::uint32_t>(s.work_result));
    store_le64(p + 32, s.work_bytes);
    store_le32(p + 40, s.work_checksum);
    store_le32(p + 44, s.urbs);
    store_le64(p + 48, s.work_micros);
    store_le64(p + 56, s.total_bytes);
}

// Two lengths are accepted, with and without the depth field at offset 24, and the message's first
// field must repeat its length. The numbers themselves are passed on without a range check.
int parse_workload(std::span<const std::uint8_t> in, std::uint32_t& port, Workload& work) {
    using namespace platform;
    const bool with_depth = in.size() == host_control::kWorkloadSizeWithDepth;
    // The size is compared first, so the length field is read only from a message long enough to
    // hold it.
    if ((in.size() != host_control::kWorkloadSize && !with_depth) ||
        load_le32(in.data()) != in.size())
        return EINVAL;
    port = load_le32(in.data() + 4);
    work.kind = load_le32(in.data() + 8);
    work.chunk = load_le32(in.data() + 12);
    work.total = load_le64(in.data() + 16);
    // A depth of 0 stands for a message that did not carry one.
    work.depth = with_depth ? load_le32(in.data() + 24) : 0;
    return 0;
}

int start_daemon(int argc, char** argv, const std::string& program, const std::string& what,
                 std::unique_ptr<Host>& host) {
    // Done before anything else, because new threads inherit the signal mask: a thread started
    // earlier could still take SIGTERM and end the process without the orderly shutdown.
    block_termination_signals();
    set_log_program(program.c_str());
    DaemonOptions options;
    std::string error;
    if (parse_daemon_options(argc, argv, options, error) != 0) {
        std::fprintf(stderr, "%s: %s\n%s", program.c_str(), error.c_str(),
                     daemon_usage(program, "").c_str());
        // Wrong usage and a host that cannot start both give 2, while failures in
        // serve_until_signal give 1.
        return 2;
    }
    if (options.help) {
        std::fputs((daemon_usage(program, what) + host_state_note(options.host)).c_str(), stdout);
        return 0;
    }
    options.host.owner = program;
    host = make_host(options.host, error);
    // `kind` is also filled from the environment, so the hint appears only when neither that nor
    // the option chose a host.
    if (!host) {
        // Without --host the user may not know the kernel host was chosen for them.
        const char* hint = options.host.kind.empty()
                               ? " (no --host given: the kernel host is the default; "
                                 "--host=emulated runs without vhci_hcd)"
                               : "";
        drivers::log_line(drivers::LogLevel::Error, "%s%s", error.c_str(), hint);
        platform::notify::notify("STATUS=" + error);
        return 2;
    }
    drivers::log_line(drivers::LogLevel::Info, "%s host", host->name());
    return kGoOn;
}

void block_termination_signals() {
    sigset_t set = termination_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // With SIGPIPE ignored, writing to a client that has gone fails with EPIPE instead of ending
    // the daemon.
    signal(SIGPIPE, SIG_IGN);
}

std::string held_status(std::size_t devices) {
    if (devices == 0) return "no devices attached";
    if (devices == 1) return "1 device attached";
    return std::to_string(devices) + " devices attached";
}

int serve_until_signal(devio::Server& server, devio::ServerConfig config,
                       const std::string& /*program: the log's prefix, set by start_daemon*/,
                       std::function<void()> every_tick, std::function<std::size_t()> held,
                       std::shared_ptr<DaemonAccess> access) {
    sigset_t set = termination_signals();
    // Relies on the signals being blocked already, as start_daemon does; they then stay pending
    // and make this descriptor readable.
    int sigfd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sigfd < 0) {
        drivers::log_line(drivers::LogLevel::Error, "signals unavailable: %s",
                          std::strerror(errno));
        return 1;
    }
    // Who may use the driver: polkit when the system has it, else the group, said once.
    if (!access) access = DaemonAccess::choose();
    // Must come before publish, which takes `config` away by move and opens the interface to
    // clients.
    access->guard(server, config);
    std::string why;
    if (server.publish(std::move(config), &why) != 0) {
        // Saved at once, since the logging that follows may change errno.
        const int error = errno;
        drivers::log_line(drivers::LogLevel::Error, "cannot publish the interface: %s",
                          why.empty() ? std::strerror(error) : why.c_str());
        platform::notify::notify("STATUS=cannot publish the interface");
        close(sigfd);
        return 1;
    }
    // Clients can reach the interface from here on: the service has started.
    std::string status = held ? held_status(held()) : "serving";
    platform::notify::notify("READY=1\nSTATUS=" + status);
    server.add_watch(sigfd, [&server] { server.stop(); });
    // Without tick work, a device count or polkit handles to expire, no timer is made and the loop
    // is not woken for nothing. If the timer cannot be made, serving goes on without ticks.
    int timer = every_tick || held || access->asks_polkit() ? start_tick_timer() : -1;
    if (timer >= 0)
        server.add_watch(timer, [timer, &every_tick, &held, &status, &access] {
            std::uint64_t expirations = 0;
            // The read clears the timer's readiness, which would otherwise wake the loop again at
            // once. Several missed expirations arrive as one number and lead to a single tick.
            if (read(timer, &expirations, sizeof expirations) <= 0) return;
            access->tick();
            if (every_tick) every_tick();
            if (!held) return;
            std::string now = held_status(held());
            // The service manager is told only of changes: going from one device to two sends a
            // new status, a tick with nothing new sends none.
            if (now == status) return;
            status = std::move(now);
            platform::notify::notify("STATUS=" + status);
        });
    int rc = server.run();
    int error = errno;
    platform::notify::notify("STOPPING=1");
    if (timer >= 0) {
        // Watches are removed before their descriptors are closed, so the server never watches a
        // number that is closed or has been reused.
        server.remove_watch(timer);
        close(timer);
    }
    server.remove_watch(sigfd);
    // Reached after a failed run as well as after a signal, so the interface is withdrawn either
    // way before the exit status is decided.
    server.withdraw();
    close(sigfd);
    if (rc != 0) {
        drivers::log_line(drivers::LogLevel::Error, "%s", std::strerror(error));
        return 1;
    }
    return 0;
}

}  // namespace drivers
