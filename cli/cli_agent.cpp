#include "cli/cli_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

bool cli_agent_wanted(bool no_ask_password) {
    return !no_ask_password && ::geteuid() != 0 && ::isatty(STDIN_FILENO) == 1 &&
           ::isatty(STDERR_FILENO) == 1;
}

namespace {

// An agent that could not register closes the descriptor as it ends: one that is still
// there a moment later has registered. An ended one is reaped (`pid` set to -1).
bool still_running(pid_t& pid) {
    for (int i = 0; i < 10; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        ::usleep(10 * 1000);
    }
    return true;
}

}  // namespace

CliAgent::~CliAgent() {
    stop();
}

bool CliAgent::start(const std::string& program, int wait_ms) {
    stop();
    // The agent closes its end of the pipe once it has registered: until then a request
    // that needs it would find no agent.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    const std::string notify = std::to_string(ready[1]);
    const std::string process = std::to_string(::getpid());
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return false;
    }
    if (pid == 0) {
        ::close(ready[0]);
        // The notify descriptor must survive exec; everything else of ours closes.
        const int flags = ::fcntl(ready[1], F_GETFD);
        ::fcntl(ready[1], F_SETFD, flags & ~FD_CLOEXEC);
        // Ends with the command even if the command is killed.
        ::signal(SIGINT, SIG_DFL);
        const char* argv[] = {program.c_str(), "--notify-fd",   notify.c_str(), "--fallback",
                              "--process",     process.c_str(), nullptr};
        ::execvp(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(ready[1]);
    pid_ = pid;
    bool registered = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        pollfd p{ready[0], POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char c;
        const ssize_t got = ::read(ready[0], &c, 1);
        if (got < 0 && errno == EINTR) continue;
        // Closed: registered, unless the agent ended (it could not register).
        if (got == 0) registered = still_running(pid_);
        if (got <= 0) break;
    }
    ::close(ready[0]);
    if (!registered) stop();
    return registered;
}

void CliAgent::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}
