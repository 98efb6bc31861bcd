// Peers for the tests of the daemons' polkit client and gate: processes of the polkit
// sandbox's users (tests/support/polkit-sandbox) connected to a socket of the test's.
#pragma once

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace talv_test {

inline bool in_polkit_sandbox() {
    return std::getenv("TALV_POLKITD_PID") != nullptr;
}

// A listening socket in a folder of its own that any user may reach.
class Listener {
  public:
    Listener() {
        char tmpl[] = "/tmp/talv-pk-test.XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::filesystem::permissions(dir_, std::filesystem::perms::all);
        path_ = dir_ + "/s";
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        chmod(path_.c_str(), 0777);
        listen(fd_, 16);
    }
    ~Listener() {
        close(fd_);
        std::filesystem::remove_all(dir_);
    }
    const std::string& path() const { return path_; }
    int accept_one() const { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

  private:
    std::string dir_, path_;
    int fd_ = -1;
};

// A process of one of the sandbox's users connected to the listener. It stays until
// its connection closes or it is killed.
class UserClient {
  public:
    UserClient(const Listener& listener, const std::string& user) {
        passwd* pw = getpwnam(user.c_str());
        if (pw == nullptr) return;
        const uid_t uid = pw->pw_uid;
        const gid_t gid = pw->pw_gid;
        pid_ = fork();
        if (pid_ == 0) {
            if (initgroups(user.c_str(), gid) != 0 || setresgid(gid, gid, gid) != 0 ||
                setresuid(uid, uid, uid) != 0)
                _exit(3);
            int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", listener.path().c_str());
            if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(4);
            char c;
            while (read(s, &c, 1) > 0) {
            }
            _exit(0);
        }
        socket_ = listener.accept_one();
    }
    ~UserClient() {
        if (socket_ >= 0) close(socket_);
        end();
    }
    int socket() const { return socket_; }
    pid_t pid() const { return pid_; }
    void end() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int socket_ = -1;
};

// Runs the authority's part of a loop until `done` or the guard passes.
template <typename Loop>
bool serve_until(Loop& authority, const bool& done, int guard_ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(guard_ms);
    while (!done && std::chrono::steady_clock::now() < until) {
        pollfd p{authority.fd(), authority.events(), 0};
        int wait = authority.timeout_ms();
        if (wait < 0 || wait > 100) wait = 100;
        poll(&p, p.fd >= 0 ? 1 : 0, wait);
        authority.process();
    }
    return done;
}

}  // namespace talv_test
