// box_sim: simulates any number of boxes (management agent and USB/IP server) in one
// process, for tests, benchmarks and the demo.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "sim/box/control.h"
#include "sim/box/event_loop.h"
#include "sim/box/mgmt_agent.h"
#include "sim/box/options.h"
#include "sim/box/seal.h"
#include "sim/box/usbip_server.h"

namespace {

constexpr int kTickMs = 250;

// Termination requests arrive as readable data, so shutdown runs in the loop.
int open_signal_fd() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // The signals must be blocked first: otherwise their default action ends the process and the
    // descriptor never sees them.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

// Every box holds a listener, and each client a connection: take all the descriptors
// the system allows.
void raise_descriptor_limit() {
    rlimit limit{};
    // Raising the soft limit up to the hard one needs no privilege; on failure the old limit
    // simply stays in force.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int fail(const std::string& why, int code) {
    std::fprintf(stderr, "box_sim: %s\n", why.c_str());
    return code;
}

// The loop is declared first and so destroyed last, because the agent's destructor still takes its
// descriptors out of it. sealer likewise outlives mgmt, which keeps a reference to it, and
// options.boxes is shared by reference, so the vector must not be resized while these objects
// live.
int run(boxsim::SimOptions& options) {
    using namespace boxsim;
    EventLoop loop;
    if (!loop.valid()) return fail("epoll unavailable", 1);
    int sigfd = open_signal_fd();
    if (sigfd < 0) return fail("signals unavailable", 1);
    loop.add(sigfd, EPOLLIN, [&loop](uint32_t) { loop.stop(); });

    Sealer sealer(options.seal_key, options.seal_chain);
    MgmtAgent mgmt(loop, options.boxes, sealer, options.reboot_silence_ms);
    UsbipServer usbip(loop, options.boxes);
    ControlChannel control(loop, options.boxes, [&loop] { loop.stop(); });
    std::string error;
    int rc = 0;
    // The second open is skipped once the first has failed, so one reason is printed.
    if (options.mgmt && !mgmt.open(error)) rc = fail(error, 1);
    if (rc == 0 && options.usbip && !usbip.open(error)) rc = fail(error, 1);
    if (rc == 0) {
        // Printed once each requested open has succeeded, so a parent process can wait for this
        // line; the flush matters on a pipe, where stdout is fully buffered.
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        control.start();
        loop.run(kTickMs);
    }
    // epoll_ctl needs a descriptor that is still open, so remove comes before close.
    loop.remove(sigfd);
    close(sigfd);
    return rc;
}

}  // namespace

constexpr char kUsage[] = R"(usage: box_sim [switches]
  --boxes N                 number of boxes (default 3; with --ips alone, one per address)
  --ips A,B,...             addresses of boxes 0.. (default 10.77.(1+i/250).(1+i%250))
  --password P              every box's password (default empty)
  --box I:KEY=VALUE         one box's setting, repeatable; KEY: alias, password, mac,
                            device-id, version, silent, refuse, reply, usb-devices,
                            usbip-fault, echo-fault
  --reply unicast|broadcast default reply mode
  --reboot-silence-ms MS    silence after a reboot reply (default 3000)
  --seal-key-hex HEX32      derivation block (default: the build's value)
  --seal-chain-hex HEX32    initial chain (default: the build's value)
  --no-usbip / --no-mgmt    leave out the TCP servers / the UDP agent
  --usb-devices N           devices per box, 0..16 (default 3)
  --usbip-fault FAULT       USB/IP fault of every box (default none)
Control lines on stdin: set I KEY VALUE | get I | page I P | writes I | quit  (see sim/box/README.md)
)";

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // With SIGPIPE ignored, writing to a peer that has gone returns EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    auto key = boxsim::parse_hex_block(TALV_SEAL_DERIVATION_BLOCK);
    auto chain = boxsim::parse_hex_block(TALV_SEAL_INITIAL_CHAIN);
    // Checked even when both values are replaced on the command line.
    if (!key || !chain) return fail("built-in seal values are malformed", 1);
    boxsim::SimOptions options;
    std::string error;
    // Exit code 2 marks a bad command line, 1 a failure to start.
    if (!boxsim::parse_options(argc, argv, *key, *chain, options, error)) return fail(error, 2);
    return run(options);
}
