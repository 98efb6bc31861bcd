// devcon: the driver installer. `devcon install "<inf>" <hardware id>` reads the driver
// package, checks that the hardware id is the package's, starts the package's driver
// daemon and waits until its interface is present in the device I/O registry. When the
// system's service manager runs and knows the package's service, the daemon is enabled
// and started as that service (so it outlives log-outs and comes back after a reboot);
// otherwise (containers, CI, a build tree) it is started detached (new session, input
// and output on /dev/null, its error output read by the installer until it publishes, so
// that a daemon that ends at once is reported with its own words). Run through the elevation prompt
// on behalf of another user, it installs only its own two packages (see own_packages.h).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "devio/client/devio.h"
#include "drivers/devcon/inf_package.h"
#include "drivers/devcon/own_packages.h"

extern char** environ;

namespace {

using drivers::devcon::InfPackage;

constexpr auto kInstallWait = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(50);

int usage(FILE* to, int code) {
    std::fputs(
        "usage: devcon install \"<inf>\" <hardware id>\n"
        "Installs the driver package <inf> for <hardware id>: starts the driver daemon named\n"
        "in the package (beside the file) and waits up to 5 s until its interface is present\n"
        "in the device registry ($TALV_DEVIO_DIR, default /run/talverinoksum).\n"
        "With a service manager that knows the package's service, enables and starts it instead.\n"
        "Run through pkexec, installs only the two packages in its own folder\n"
        "(ude/usbip2_ude.inf, vhci/USBIPEnum.inf) with their own hardware ids.\n"
        "Exit status: 0 installed (or already present), 1 failed, 2 bad command line.\n",
        to);
    return code;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "devcon failed: %s\n", why.c_str());
    return 1;
}

// True when an interface of the package's class with its hardware id is present.
bool interface_present(const InfPackage& package) {
    std::vector<devio::InterfaceInfo> found;
    if (devio::list_interfaces(package.class_guid, found) != 0) return false;
    for (const auto& i : found)
        if (drivers::devcon::same_hardware_id(i.hardware_id, package.hardware_id)) return true;
    return false;
}

// The daemon's error output while the installer waits for it; what it writes later
// goes nowhere (the daemon ignores a broken pipe, as it does for its clients).
class DaemonWords {
  public:
    DaemonWords() {
        if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
        if (fds_[0] >= 0) fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    }
    ~DaemonWords() {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    DaemonWords(const DaemonWords&) = delete;
    DaemonWords& operator=(const DaemonWords&) = delete;

    int write_end() const { return fds_[1]; }
    void started() {
        if (fds_[1] >= 0) close(fds_[1]);
        fds_[1] = -1;
    }
    // Takes what it wrote since; the last 2 KiB are kept.
    void take() {
        char buffer[1024];
        ssize_t got = 0;
        while (fds_[0] >= 0 && (got = read(fds_[0], buffer, sizeof buffer)) > 0) {
            words_.append(buffer, static_cast<std::size_t>(got));
            if (words_.size() > kKept) words_.erase(0, words_.size() - kKept);
        }
    }
    // Its last words on one line, or empty.
    std::string last_words() {
        take();
        std::string line;
        for (char c : words_) line.push_back(c == '\n' ? ' ' : c);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        return line;
    }

  private:
    static constexpr std::size_t kKept = 2048;
    int fds_[2] = {-1, -1};
    std::string words_;
};

pid_t start_detached(const std::string& program, int error_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
        if (fd == 2 && error_fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, error_fd, 2);
        else
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                             fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string arg0 = program, arg1 = "--foreground";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// The service manager runs (the check systemd itself documents), unless
// $TALV_SERVICE_MANAGER says "systemd" or "none".
bool service_manager_running() {
    const char* forced = std::getenv("TALV_SERVICE_MANAGER");
    if (forced != nullptr && *forced != 0) return std::string(forced) == "systemd";
    struct stat info {};
    return lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

// Runs a program found on PATH and waits for it: its exit status, or -1. Its standard
// output goes to /dev/null; its error output stays ours unless `quiet`.
int run_and_wait(std::vector<std::string> args, bool quiet) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program found on PATH (its error output on /dev/null) and gives its standard
// output, at most `limit` bytes of it, on one line; empty when it fails.
std::string run_and_read(std::vector<std::string> args, std::size_t limit) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[1024];
    ssize_t got = 0;
    while (rc == 0 && (got = read(out[0], buffer, sizeof buffer)) != 0) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (text.size() < limit)
            text.append(buffer, std::min(static_cast<std::size_t>(got), limit - text.size()));
    }
    close(out[0]);
    int status = 0;
    if (rc != 0) return {};
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

bool wait_for_interface(const InfPackage& package) {
    auto deadline = std::chrono::steady_clock::now() + kInstallWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (interface_present(package)) return true;
        std::this_thread::sleep_for(kPollInterval);
    }
    return false;
}

// Through the service manager: enabled for the next boots and started now. A service
// that fails to start is reported with what its daemon logged meanwhile.
int install_as_service(const InfPackage& package) {
    const std::string since = "--since=@" + std::to_string(std::time(nullptr) - 1);
    if (run_and_wait({"systemctl", "enable", "--now", package.service}, false) != 0) {
        const std::string said =
            run_and_read({"journalctl", "--quiet", "--no-pager", "--output=cat", "--lines=5", since,
                          "--unit=" + package.service},
                         2048);
        return fail("the service manager could not start " + package.service +
                    (said.empty() ? "" : ": " + said));
    }
    if (!wait_for_interface(package))
        return fail(package.service + " did not publish its interface within 5 s");
    std::printf("Drivers installed successfully.\nStarted service %s.\n", package.service.c_str());
    return 0;
}

int install(const std::string& given_inf, const std::string& hardware_id) {
    InfPackage package;
    std::string error;
    std::string inf = given_inf;
    const bool restricted = drivers::devcon::acting_for_another_user();
    if (restricted && drivers::devcon::check_own_package_path(
                          drivers::devcon::own_folder(), given_inf, hardware_id, inf, error) != 0)
        return fail(error);
    if (drivers::devcon::read_inf_package(inf, package, error) != 0) return fail(error);
    if (restricted && drivers::devcon::check_own_package_contents(package, error) != 0)
        return fail(error);
    if (!drivers::devcon::same_hardware_id(hardware_id, package.hardware_id))
        return fail("hardware id " + hardware_id + " is not the one of " + inf + " (" +
                    package.hardware_id + ")");
    if (interface_present(package)) {
        std::printf("%s is already installed and running.\n", package.hardware_id.c_str());
        return 0;
    }
    if (!package.service.empty() && service_manager_running() &&
        run_and_wait({"systemctl", "cat", package.service}, true) == 0)
        return install_as_service(package);
    std::string program = package.folder + "/" + package.program;
    if (access(program.c_str(), X_OK) != 0) return fail("driver program " + program + " missing");
    DaemonWords words;
    pid_t pid = start_detached(program, words.write_end());
    if (pid < 0) return fail("cannot start " + program);
    words.started();
    auto deadline = std::chrono::steady_clock::now() + kInstallWait;
    while (std::chrono::steady_clock::now() < deadline) {
        words.take();
        if (interface_present(package)) {
            std::printf("Drivers installed successfully.\nStarted %s as process %d.\n",
                        program.c_str(), static_cast<int>(pid));
            return 0;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            const std::string said = words.last_words();
            return fail(program + " ended before publishing its interface (status " +
                        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")" +
                        (said.empty() ? "" : ": " + said));
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    const std::string said = words.last_words();
    return fail(program + " did not publish its interface within 5 s" +
                (said.empty() ? "" : ": " + said));
}

// Package paths written the Windows way ("driver\ude\usbip2_ude.inf") are taken as the
// same path with slashes when no file has the name as written.
std::string local_path(const std::string& path) {
    if (access(path.c_str(), F_OK) == 0 || path.find('\\') == std::string::npos) return path;
    std::string local = path;
    std::replace(local.begin(), local.end(), '\\', '/');
    return local;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return usage(stdout, 0);
    if (args.size() != 3 || args[0] != "install") return usage(stderr, 2);
    return install(local_path(args[1]), args[2]);
}
