/*
 * Runs a child with three pipes and gathers its two output streams in memory. start() writes the
 * input and closes it; the wait methods and finish() then all read through read_available(), which
 * drains both streams together so that the child does not stall on a full pipe while the other one
 * is watched. A stream's descriptor becomes -1 at its end, and pid_ becomes -1 once finish() has
 * reaped the child. The gathered text stays readable after that.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace talv_test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever".
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

ChildProcess::~ChildProcess() {
    // A guard of 0 has already passed, so a child that still runs is killed and reaped at once.
    if (pid_ > 0) finish(0);
}

bool ChildProcess::start(const std::vector<std::string>& argv_text, const std::string& input) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        return false;
    }
    std::vector<std::string> args = argv_text;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // No PATH search takes place, so argv[0] must be a path to the program.
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        pid_ = -1;
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return false;
    }
    // Small inputs fit the pipe, so this never blocks on a child that does not read.
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    // Closing gives the child end of file on its input, which programs that read to the end wait
    // for.
    close(in[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    return true;
}

void ChildProcess::read_available(int timeout_ms) {
    // poll skips negative descriptors, so a stream that has already ended needs no special case.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) return;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
        // A pipe whose writers are gone may report only POLLHUP. It must still be read, because
        // the read of 0 bytes is what closes the descriptor here.
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        } else {
            close(fds[i].fd);
            (i == 0 ? out_fd_ : err_fd_) = -1;
        }
    }
}

bool ChildProcess::wait_for_output(const std::string& text, int guard_ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(guard_ms);
    // Searches all the text gathered since the start, so output that came before this call counts
    // too.
    while (out_.find(text) == std::string::npos) {
        if ((out_fd_ < 0 && err_fd_ < 0) || Clock::now() >= deadline) return false;
        read_available(std::min(remaining_ms(deadline), 100));
    }
    return true;
}

bool ChildProcess::wait_for_error(const std::string& text, int guard_ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(guard_ms);
    while (err_.find(text) == std::string::npos) {
        if ((out_fd_ < 0 && err_fd_ < 0) || Clock::now() >= deadline) return false;
        read_available(std::min(remaining_ms(deadline), 100));
    }
    return true;
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

int ChildProcess::finish(int guard_ms) {
    if (pid_ <= 0) return -1;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(guard_ms);
    // Reading comes before waiting: a child blocked on a full pipe would not exit until someone
    // emptied it.
    while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < deadline)
        read_available(std::min(remaining_ms(deadline), 100));
    int status = 0;
    bool killed = false;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        // The kill is sent once, and the loop goes on until waitpid has reaped the child, so no
        // zombie is left.
        if (Clock::now() >= deadline && !killed) {
            kill(pid_, SIGKILL);
            killed = true;
        }
        usleep(10000);
    }
    pid_ = -1;
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    out_fd_ = err_fd_ = -1;
    if (killed || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

RunResult run_program(const std::vector<std::string>& argv, const std::string& input,
                      int guard_ms) {
    // When the start fails, the result keeps its default status of -1 and empty texts.
    ChildProcess child;
    RunResult result;
    if (!child.start(argv, input)) return result;
    result.status = child.finish(guard_ms);
    result.out = child.out();
    result.err = child.err();
    return result;
}

std::string bin_dir() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink adds no NUL, so the length comes from its result. "/b/bin/t" gives "/b/bin/"; on
    // failure the text is empty, rfind returns npos, npos + 1 wraps to 0 and the answer is "".
    std::string dir(self, n > 0 ? static_cast<std::size_t>(n) : 0);
    return dir.substr(0, dir.rfind('/') + 1);
}

}  // namespace talv_test
