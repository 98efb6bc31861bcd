/*
 * Runs the simulator as a child process inside a network namespace and talks to it in lines over
 * two pipes, one to its standard input and one from its standard output. start() has to come first
 * and succeeds once the child has said "ready"; after that control() writes one line and takes the
 * next line as its answer. Answers are matched by order alone. The destructor goes through
 * terminate(), which ends the child and closes the pipes.
 */
#include "tests/box_sim/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace boxsim_test {
namespace {

// Only a guard against a hung simulator; answers normally come at once.
constexpr int kLineGuardMs = 10000;

}  // namespace

SimProcess::~SimProcess() {
    terminate();
}

bool SimProcess::start(const std::vector<std::string>& args) {
    const char* sim = std::getenv("TALV_BOX_SIM");
    const char* ns = std::getenv("TALV_LAN_NS");
    if (!sim || !ns) return false;
    std::vector<std::string> argv_text = {"ip", "netns", "exec", ns, sim};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argv_text, which must stay unchanged until the spawn is done.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 lose
    // the flag, so just its standard input and output remain open.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    int rc = posix_spawnp(&pid_, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // If the parent kept this end open, read() would never report end of stream after the child's
    // exit.
    close(out[1]);
    to_sim_ = in[1];
    from_sim_ = out[0];
    if (rc != 0) {
        // No child exists, so terminate() must not signal or wait for one; it still closes the two
        // pipe ends stored above.
        pid_ = -1;
        return false;
    }
    return read_line() == "ready";
}

// One read may bring more than a line: from "ok\nmo" this returns "ok" and keeps "mo" for the next
// call. The guard time applies to each wait, not to the whole line.
std::string SimProcess::read_line() {
    while (true) {
        size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        pollfd p{from_sim_, POLLIN, 0};
        if (poll(&p, 1, kLineGuardMs) <= 0) return "";
        char buf[512];
        ssize_t n = read(from_sim_, buf, sizeof buf);
        if (n <= 0) return "";
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

std::string SimProcess::control(const std::string& line) {
    std::string text = line + "\n";
    if (write(to_sim_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    return read_line();
}

int SimProcess::terminate() {
    int status = -1;
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // Lets a second call, such as the destructor's after an explicit terminate(), find nothing
        // to end.
        pid_ = -1;
    }
    if (to_sim_ >= 0) close(to_sim_);
    if (from_sim_ >= 0) close(from_sim_);
    to_sim_ = from_sim_ = -1;
    return status;
}

}  // namespace boxsim_test
