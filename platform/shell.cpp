// Starting programs: a double fork so that the program is adopted by init (never a
// zombie of ours), and an exec-status pipe closed on exec, through which the grandchild
// reports a failed chdir or exec before this function returns.
#include "platform/shell.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace platform::shell {

namespace {

std::atomic<ExecuteHook> g_hook{nullptr};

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

int execute(Verb verb, const std::string& program, const std::vector<std::string>& args,
            const std::string& working_dir) {
    if (const ExecuteHook hook = g_hook.load()) return hook(verb, program, args, working_dir);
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
    std::vector<std::string> argv;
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
    } else {
        argv = {resolved};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn_detached(argv, working_dir);
}

}  // namespace platform::shell
