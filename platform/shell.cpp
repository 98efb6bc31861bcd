// Starting programs: a double fork so that the program is adopted by init (never a
// zombie of ours), and an exec-status pipe closed on exec, through which the grandchild
// reports a failed chdir or exec before this function returns. A watched program has a
// watcher process between it and init: the watcher waits for it and reports its start
// and its end on a status pipe, while the program's output goes down a pipe of its own.
#include "platform/shell.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace platform::shell {

namespace {

std::atomic<ExecuteHook> g_hook{nullptr};

// The elevation helper's exit status when the user dismissed its prompt.
constexpr int kElevationDismissed = 126;

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The program as exec will find it: a name without '/' is looked up in PATH, anything
// else is a path (relative ones against the working folder). Empty when not found.
std::string resolve_program(const std::string& program, const std::string& working_dir) {
    if (program.find('/') != std::string::npos) {
        const std::string full =
            (program[0] == '/' || working_dir.empty()) ? program : working_dir + "/" + program;
        return is_executable_file(full) ? program : std::string();
    }
    const char* path_env = std::getenv("PATH");
    const std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(':', start);
        std::string candidate = path.substr(start, end == std::string::npos ? end : end - start);
        if (candidate.empty()) candidate.push_back('.');
        candidate.push_back('/');
        candidate.append(program);
        if (is_executable_file(candidate)) return candidate;
        if (end == std::string::npos) return {};
        start = end + 1;
    }
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// In the grandchild: only async-signal-safe calls from here to exec.
[[noreturn]] void exec_child(const char* dir, char* const* argv, int status_fd) {
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    sigaction(SIGINT, &dfl, nullptr);
    // Descriptors some library opened without close-on-exec stay out of the program.
    ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    int error = 0;
    if (dir && ::chdir(dir) != 0) {
        error = errno;
    } else {
        ::execv(argv[0], argv);
        error = errno;
    }
    [[maybe_unused]] ssize_t n = ::write(status_fd, &error, sizeof error);
    ::_exit(127);
}

int spawn_detached(const std::vector<std::string>& argv_text, const std::string& dir) {
    std::vector<char*> argv;
    for (const std::string& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) {
        const int e = errno;
        ::close(status[0]);
        ::close(status[1]);
        errno = e;
        return -1;
    }
    if (child == 0) {
        ::close(status[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0)
            exec_child(dir.empty() ? nullptr : dir.c_str(), argv.data(), status[1]);
        if (grandchild < 0) {
            const int e = errno;
            [[maybe_unused]] ssize_t n = ::write(status[1], &e, sizeof e);
        }
        ::_exit(0);
    }
    ::close(status[1]);
    int wstatus = 0;
    while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(status[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(status[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        errno = error != 0 ? error : EIO;
        return -1;
    }
    return 0;
}

}  // namespace

void set_execute_hook(ExecuteHook hook) {
    g_hook.store(hook);
}

namespace {

// The argument vector that starts `program` as `verb` asks: 0, or -1 with errno set.
// `elevated` says whether the elevation helper runs it.
int build_argv(Verb verb, const std::string& program, const std::vector<std::string>& args,
               const std::string& working_dir, std::vector<std::string>& argv, bool& elevated) {
    elevated = false;
    if (program.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (!working_dir.empty() && !is_directory(working_dir)) {
        errno = ENOENT;
        return -1;
    }
    const std::string resolved = resolve_program(program, working_dir);
    if (resolved.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (verb == Verb::RunAs && ::geteuid() != 0) {
        // The elevation helper must run the program itself: its prompt names the
        // program, and the program's own policy (its text, who may allow it) is found by
        // the program's path. The helper starts the program in root's home, not in
        // `working_dir` (an option to keep the folder is missing from older helpers), so
        // programs started elevated take absolute paths. The arguments stay a vector
        // all the way: nothing is joined into one text and split again.
        const std::string pkexec = resolve_program("pkexec", {});
        if (pkexec.empty()) {
            errno = ENOENT;
            return -1;
        }
        argv = {pkexec, resolved};
        elevated = true;
    } else {
        argv = {resolved};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return 0;
}

// What the watcher says on the status pipe: one record per write, each written whole.
enum : std::int32_t { kStarted = 1, kStartFailed = 2, kEnded = 3 };
struct StatusRecord {
    std::int32_t kind = 0;
    std::int32_t value = 0;  // the errno of a failed start, the wait status of an end
};

void send_status(int fd, std::int32_t kind, std::int32_t value) {
    const StatusRecord record{kind, value};
    ssize_t n = 0;
    do {
        n = ::write(fd, &record, sizeof record);
    } while (n < 0 && errno == EINTR);
}

// Closes every descriptor from 3 up but `keep_a` and `keep_b`.
void close_all_but(int keep_a, int keep_b) {
    const int low = std::min(keep_a, keep_b);
    const int high = std::max(keep_a, keep_b);
    if (low > 3) ::close_range(3, static_cast<unsigned>(low - 1), 0);
    if (high > low + 1)
        ::close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
    ::close_range(static_cast<unsigned>(high + 1), ~0u, 0);
}

// In the watcher (a child of a forked process: only async-signal-safe calls): starts the
// program with its output on `output_fd`, waits for it and reports on `status_fd`.
[[noreturn]] void watch_program(const char* dir, char* const* argv, int output_fd, int status_fd) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);  // a caller that stopped listening is no fault
    // The watcher outlives the caller's descriptors' owners: it keeps none of them.
    close_all_but(output_fd, status_fd);
    int exec_status[2];
    if (::pipe2(exec_status, O_CLOEXEC) != 0) {
        send_status(status_fd, kStartFailed, errno);
        ::_exit(0);
    }
    const pid_t program = ::fork();
    if (program < 0) {
        send_status(status_fd, kStartFailed, errno);
        ::_exit(0);
    }
    if (program == 0) {
        ::close(exec_status[0]);
        ::close(status_fd);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0) ::dup2(null_fd, 0);
        ::dup2(output_fd, 1);
        ::dup2(output_fd, 2);
        exec_child(dir, argv, exec_status[1]);
    }
    ::close(exec_status[1]);
    ::close(output_fd);
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(exec_status[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(exec_status[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
        }
        send_status(status_fd, kStartFailed, error != 0 ? error : EIO);
        ::_exit(0);
    }
    send_status(status_fd, kStarted, 0);
    int wstatus = 0;
    while (::waitpid(program, &wstatus, 0) < 0 && errno == EINTR) {
    }
    send_status(status_fd, kEnded, wstatus);
    ::_exit(0);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Starts the watcher (adopted by init, like any started program) and waits for its word
// on the start: 0 with the read ends of both pipes, or -1 with errno set.
int spawn_watched(const std::vector<std::string>& argv_text, const std::string& dir,
                  int& output_read, int& status_read) {
    std::vector<char*> argv;
    for (const std::string& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int output[2];
    int status[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return -1;
    if (::pipe2(status, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(output[0]);
        ::close(output[1]);
        errno = e;
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(output[0]);
        ::close(status[0]);
        ::setsid();
        const pid_t watcher = ::fork();
        if (watcher == 0)
            watch_program(dir.empty() ? nullptr : dir.c_str(), argv.data(), output[1], status[1]);
        if (watcher < 0) send_status(status[1], kStartFailed, errno);
        ::_exit(0);
    }
    const int fork_error = errno;
    ::close(output[1]);
    ::close(status[1]);
    if (child < 0) {
        ::close(output[0]);
        ::close(status[0]);
        errno = fork_error;
        return -1;
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    StatusRecord record;
    ssize_t got = 0;
    do {
        got = ::read(status[0], &record, sizeof record);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof record) || record.kind != kStarted) {
        ::close(output[0]);
        ::close(status[0]);
        errno = got == static_cast<ssize_t>(sizeof record) && record.kind == kStartFailed
                    ? record.value
                    : EIO;
        return -1;
    }
    ::fcntl(output[0], F_SETFL, O_NONBLOCK);
    ::fcntl(status[0], F_SETFL, O_NONBLOCK);
    output_read = output[0];
    status_read = status[0];
    return 0;
}

}  // namespace

int execute(Verb verb, const std::string& program, const std::vector<std::string>& args,
            const std::string& working_dir) {
    if (const ExecuteHook hook = g_hook.load()) return hook(verb, program, args, working_dir);
    std::vector<std::string> argv;
    bool elevated = false;
    if (build_argv(verb, program, args, working_dir, argv, elevated) != 0) return -1;
    return spawn_detached(argv, working_dir);
}

int execute_watched(Verb verb, const std::string& program, const std::vector<std::string>& args,
                    const std::string& working_dir, const WatchLimits& limits, WatchedRun& run) {
    run = WatchedRun();
    if (const ExecuteHook hook = g_hook.load()) return hook(verb, program, args, working_dir);
    std::vector<std::string> argv;
    bool elevated = false;
    if (build_argv(verb, program, args, working_dir, argv, elevated) != 0) return -1;
    if (spawn_watched(argv, working_dir, run.output_fd_, run.status_fd_) != 0) return -1;
    run.elevated_ = elevated;
    run.limits_ = limits;
    run.deadline_ = std::chrono::steady_clock::now() + limits.max_wait;
    return 0;
}

WatchedRun::~WatchedRun() {
    close_all();
}

WatchedRun::WatchedRun(WatchedRun&& other) noexcept
    : output_fd_(std::exchange(other.output_fd_, -1)),
      status_fd_(std::exchange(other.status_fd_, -1)),
      elevated_(other.elevated_),
      limits_(other.limits_),
      deadline_(other.deadline_),
      outcome_(std::move(other.outcome_)) {}

WatchedRun& WatchedRun::operator=(WatchedRun&& other) noexcept {
    if (this != &other) {
        close_all();
        output_fd_ = std::exchange(other.output_fd_, -1);
        status_fd_ = std::exchange(other.status_fd_, -1);
        elevated_ = other.elevated_;
        limits_ = other.limits_;
        deadline_ = other.deadline_;
        outcome_ = std::move(other.outcome_);
    }
    return *this;
}

void WatchedRun::close_all() {
    close_fd(output_fd_);
    close_fd(status_fd_);
}

void WatchedRun::read_output() {
    // A program that writes without pause cannot hold the caller here: one call reads at
    // most this much, the rest waits for the next.
    constexpr std::size_t kMostPerCall = 1 << 20;
    char buffer[4096];
    std::size_t taken = 0;
    while (output_fd_ >= 0 && taken < kMostPerCall) {
        const ssize_t got = ::read(output_fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0 || errno != EAGAIN) close_fd(output_fd_);
            return;
        }
        taken += static_cast<std::size_t>(got);
        std::string& kept = outcome_.output;
        kept.append(buffer, static_cast<std::size_t>(got));
        if (kept.size() > limits_.max_output) {
            kept.erase(0, kept.size() - limits_.max_output);
            outcome_.output_cut = true;
        }
    }
}

bool WatchedRun::poll(WatchOutcome& outcome) {
    if (status_fd_ < 0) return false;
    read_output();
    StatusRecord record;
    ssize_t got = 0;
    do {
        got = ::read(status_fd_, &record, sizeof record);
    } while (got < 0 && errno == EINTR);
    bool ended = false;
    if (got == static_cast<ssize_t>(sizeof record) && record.kind == kEnded) {
        const int wstatus = record.value;
        if (WIFEXITED(wstatus)) outcome_.exit_status = WEXITSTATUS(wstatus);
        if (WIFSIGNALED(wstatus)) outcome_.signal = WTERMSIG(wstatus);
        ended = true;
    } else if (got >= 0 || errno != EAGAIN) {
        ended = true;  // the watcher is gone without a word: how the program ended is unknown
    } else if (std::chrono::steady_clock::now() >= deadline_) {
        outcome_.timed_out = true;
        ended = true;
    }
    if (!ended) return false;
    read_output();  // what it wrote last, before it ended
    outcome_.elevation_dismissed = elevated_ && outcome_.exit_status == kElevationDismissed;
    outcome = std::move(outcome_);
    outcome_ = WatchOutcome();
    close_all();
    return true;
}

}  // namespace platform::shell
