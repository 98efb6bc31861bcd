// box_sim: simulates any number of boxes (management agent and USB/IP server) in one
// process, for tests, benchmarks and the demo.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

// Every box holds a listener, and each client a connection: take all the descriptors
// the system allows.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int fail(const std::string& why, int code) {
    std::fprintf(stderr, "box_sim: %s\n", why.c_str());
    return code;
}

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
    if (options.mgmt && !mgmt.open(error)) rc = fail(error, 1);
    if (rc == 0 && options.usbip && !usbip.open(error)) rc = fail(error, 1);
    if (rc == 0) {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        control.start();
        loop.run(kTickMs);
    }
    loop.remove(sigfd);
    close(sigfd);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    auto key = boxsim::parse_hex_block(TALV_SEAL_DERIVATION_BLOCK);
    auto chain = boxsim::parse_hex_block(TALV_SEAL_INITIAL_CHAIN);
    if (!key || !chain) return fail("built-in seal values are malformed", 1);
    boxsim::SimOptions options;
    std::string error;
    if (!boxsim::parse_options(argc, argv, *key, *chain, options, error)) return fail(error, 2);
    return run(options);
}
