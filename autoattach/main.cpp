// talverinoksum-autoattach: keeps the auto-attach rules (autoattach/keeper.h). A service
// of Type=notify: ready once the rules are read and their boxes watched, with a status
// line of the rules, the devices attached and the devices waiting.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "autoattach/keeper.h"
#include "platform/notify.h"
#include "platform/text.h"

namespace {

// The one thing the signal handler shares with the main thread: storing to a lock-free atomic is
// allowed inside a handler, while logging or locking is not.
std::atomic<bool> stop_requested{false};

void on_signal(int) {
    stop_requested.store(true);
}

constexpr char kUsage[] = R"(usage: talverinoksum-autoattach [--rules DIR] [--adapter NAME]
Attaches the USB devices that the rules in DIR (default /etc/talverinoksum/auto-attach.d)
name whenever their boxes list them, until SIGTERM or SIGINT.
  --rules DIR      the rules folder
  --adapter NAME   discover boxes on this network interface only (default: every one)
  -h, --help       this text
)";

// Each line goes out in a single fprintf call, which locks the stream, so lines from several
// threads do not mix.
void say(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    autoattach::KeeperOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // An option given last has no value and falls through to the error below: a lone "--rules"
        // is reported as unknown and exits with 2.
        if ((arg == "--rules" || arg == "--adapter") && i + 1 < argc) {
            (arg == "--rules" ? options.rules_dir : options.adapter) = argv[++i];
            continue;
        }
        std::fprintf(stderr, "talverinoksum-autoattach: unknown argument '%s'\n%s", argv[i],
                     kUsage);
        return 2;
    }
    if (const std::string problem = platform::text::ansi_code_page_problem(); !problem.empty()) {
        std::fprintf(stderr, "talverinoksum-autoattach: %s\n", problem.c_str());
        return 2;
    }
    // Installed before the keeper exists, so a signal during start-up stays in the flag until
    // run() looks at it.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A write to a connection the peer has closed now fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    options.log = say;
    say("keeping the rules in " + options.rules_dir);
    autoattach::Keeper keeper(options);
    bool ready = false;
    // Blocks until a stop signal. With two rules and one device attached, the first call sends
    // READY=1 and "STATUS=2 rules, 1 attached, 0 waiting"; later calls send the status alone.
    keeper.run(stop_requested, [&](const autoattach::KeeperStatus& status) {
        const std::string line = "STATUS=" + autoattach::status_text(status);
        platform::notify::notify(ready ? line : "READY=1\n" + line);
        ready = true;
    });
    platform::notify::notify("STOPPING=1");
    say("stopped; the newer driver keeps the devices it holds");
    return 0;
}
