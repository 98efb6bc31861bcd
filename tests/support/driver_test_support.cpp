/*
 * Helpers for tests that run a driver as a separate process and talk to it through devio. A
 * DevioRegistry points TALV_DEVIO_DIR at a temporary folder, which spawned programs inherit, so it
 * must exist before DriverProcess::start(). That call returns once the driver's interface can be
 * listed, and control() then opens the path and sends one request. ScriptedPeer plays the remote
 * end on a loopback port from its own thread, typically with bytes from import_reply(). The
 * remaining functions read and write fields in byte buffers.
 */
#include "tests/support/driver_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace talv_test {

std::string driver_dir() {
    const char* dir = std::getenv("TALV_DRIVER_DIR");
    return dir != nullptr ? dir : "";
}

TempDir::TempDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/talv_drv.XXXXXX";
    // mkdtemp fills in the name inside pattern itself. On failure path_ stays empty, which the
    // destructor takes as nothing to remove.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // A daemon that is still publishing or withdrawing its entry may change the folder
    // while remove_all walks it, which leaves it behind: look again a little later.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        if (!std::filesystem::exists(path_, ignored)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

DevioRegistry::DevioRegistry() {
    // The environment belongs to the whole process, so two registries alive at once would share
    // the later one's folder, and the end of either would unset it for both.
    setenv("TALV_DEVIO_DIR", (dir_.path() + "/registry").c_str(), 1);
}

DevioRegistry::~DevioRegistry() {
    unsetenv("TALV_DEVIO_DIR");
}

namespace {

// Returns -1 on failure, and args[0] must be a path since PATH is not searched. The arguments are
// copied because posix_spawn wants pointers to non-const text.
pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions) {
    std::vector<std::string> text = args;
    std::vector<char*> argv;
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

}  // namespace

bool DriverProcess::start(const std::string& program, const std::vector<std::string>& args,
                          const std::string& class_guid, const std::string& stderr_path) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    if (stderr_path.empty()) {
        pid_ = spawn(all, nullptr);
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_ = spawn(all, &actions);
        posix_spawn_file_actions_destroy(&actions);
    }
    if (pid_ < 0) return false;
    // There is no ready message to read, so the interface showing up in the registry is the
    // signal, looked for every 20 ms for up to five seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!interface_path(class_guid).empty()) return true;
        // A driver that exits early ends the wait at once. This call has reaped it, so pid_ is
        // cleared to keep terminate() from signalling a number that may by then belong to another
        // process.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        usleep(20 * 1000);
    }
    return false;
}

// The result is the raw waitpid status, to be taken apart with WIFEXITED and its relatives, and
// not an exit code.
int DriverProcess::terminate(int signal) {
    if (pid_ < 0) return -1;
    kill(pid_, signal);
    int status = -1;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
}

int DriverProcess::wait_exit(int timeout_ms) {
    if (pid_ < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return status;
        }
        // On a timeout the process keeps running and pid_ stays set, so the caller can wait again
        // or call terminate().
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        usleep(5 * 1000);
    }
}

// Captures standard output alone; the error stream stays the test's own. The result is the exit
// code, or -1 when the program could not start or was ended by a signal.
int run_program(const std::vector<std::string>& argv, std::string& output) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = spawn(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go before the loop below, or the read would never see end of
    // file.
    close(out[1]);
    output.clear();
    char buf[512];
    ssize_t n;
    while (pid > 0 && (n = read(out[0], buf, sizeof buf)) > 0)
        output.append(buf, static_cast<size_t>(n));
    close(out[0]);
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string interface_path(const std::string& class_guid) {
    std::vector<devio::InterfaceInfo> found;
    // A failed listing and an empty one look the same to the caller, and of several interfaces the
    // first is taken.
    if (devio::list_interfaces(class_guid, found) != 0 || found.empty()) return "";
    return found.front().path;
}

ControlResult control(const std::string& path, std::uint32_t code,
                      const std::vector<std::uint8_t>& in, std::size_t out_size) {
    ControlResult r;
    int error = 0;
    devio::Device device = devio::Device::open(path, error);
    if (!device.valid()) {
        r.error = error;
        return r;
    }
    // The buffer is first sized to the space offered to the driver, then cut to the bytes it
    // returned, or to none on failure.
    r.out.assign(out_size, 0);
    std::size_t returned = 0;
    r.ok = device.control(code, in, r.out, returned);
    r.error = r.ok ? 0 : devio::last_error();
    r.out.resize(r.ok ? returned : 0);
    return r;
}

ScriptedPeer::ScriptedPeer(std::vector<std::uint8_t> reply, bool hold, bool reply_on_release) {
    // No port is set before bind, so the system picks a free one and getsockname reads it back.
    // The socket already listens when the constructor returns, so a client can connect at once. If
    // a step fails, no thread is started.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || pipe(stop_) != 0 ||
        pipe(release_) != 0)
        return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, reply = std::move(reply), hold, reply_on_release] {
        serve(reply, hold, reply_on_release);
    });
}

// Serves a single connection: reads the request, waits for release() if asked to, sends the reply,
// then closes or holds the socket open.
void ScriptedPeer::serve(std::vector<std::uint8_t> reply, bool hold, bool reply_on_release) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) return;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    // A USB/IP import request is 40 bytes: an 8-byte header and a 32-byte bus id. TCP may deliver
    // it in pieces, hence the loop, and a shorter one is not noted as a request.
    std::uint8_t request[40];
    std::size_t got = 0;
    while (got < sizeof request) {
        ssize_t n = recv(fd, request + got, sizeof request - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == sizeof request) note(&ScriptedPeer::requested_);
    // If the client closes or the peer is destroyed before the release, go is false and no reply
    // is sent.
    const bool go = !reply_on_release || hold_until(fd, release_[0]);
    // MSG_NOSIGNAL turns a client that has already gone into an error return; otherwise SIGPIPE
    // could end the test program.
    if (go && !reply.empty()) send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (go && hold) hold_until(fd, -1);
    close(fd);
}

// Takes (and drops) what arrives until `wake` (-1: none) is readable (true), or the
// other side closes or the peer ends (false).
bool ScriptedPeer::hold_until(int fd, int wake) {
    std::uint8_t scratch[4096];
    for (;;) {
        // With wake at -1 poll ignores the third entry and its revents stay 0, so only a close or
        // the stop byte ends the wait.
        pollfd h[3] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}, {wake, POLLIN, 0}};
        if (poll(h, 3, -1) <= 0 || (h[1].revents & POLLIN)) return false;
        if (h[2].revents & POLLIN) return true;
        ssize_t n = recv(fd, scratch, sizeof scratch, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            note(&ScriptedPeer::closed_);
            return false;
        }
    }
}

void ScriptedPeer::note(bool ScriptedPeer::*flag) {
    {
        // Setting the flag under the lock keeps a waiter from missing the change between testing
        // the flag and going to sleep.
        std::lock_guard lock(mutex_);
        this->*flag = true;
    }
    changed_.notify_all();
}

bool ScriptedPeer::wait_request(int timeout_ms) {
    std::unique_lock lock(mutex_);
    // The flag is tested before sleeping, so a request that arrived before this call returns true
    // at once.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return requested_; });
}

void ScriptedPeer::release() {
    // The byte stays in the pipe, so a release that comes before the request still takes effect.
    if (release_[1] >= 0) (void)!write(release_[1], "x", 1);
}

bool ScriptedPeer::wait_closed(int timeout_ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return closed_; });
}

ScriptedPeer::~ScriptedPeer() {
    // The stop byte is never read, so it stays visible to whichever poll comes next. The join
    // comes before the closes because the thread uses these descriptors until it ends.
    if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listener_, stop_[0], stop_[1], release_[0], release_[1]})
        if (fd >= 0) close(fd);
}

std::vector<std::uint8_t> import_reply(std::uint32_t status, const std::string& busid,
                                       std::size_t keep) {
    // An 8-byte header, then a 312-byte device record with the path at 0, the bus id at 256 and
    // numbers from 288. The header's numbers go high byte first, so status 1 becomes 0, 0, 0, 1.
    std::vector<std::uint8_t> b(8 + 312, 0);
    b[0] = 0x01, b[1] = 0x11, b[2] = 0x00, b[3] = 0x03;
    b[4] = static_cast<std::uint8_t>(status >> 24), b[5] = static_cast<std::uint8_t>(status >> 16);
    b[6] = static_cast<std::uint8_t>(status >> 8), b[7] = static_cast<std::uint8_t>(status);
    // At most 31 characters are copied, so the last byte of the 32-byte field stays NUL.
    std::memcpy(b.data() + 8 + 256, busid.data(), std::min<std::size_t>(busid.size(), 31));
    b[8 + 288 + 3] = 1;  // busnum
    b[8 + 292 + 3] = 2;  // devnum
    b[8 + 296 + 3] = 2;  // full speed
    b[8 + 300] = 0x12, b[8 + 301] = 0x34;
    // An error reply is the header alone. keep then shortens either kind: 100 leaves a success
    // reply that breaks off inside the path.
    if (status != 0) b.resize(8);
    if (keep < b.size()) b.resize(keep);
    return b;
}

std::string loopback_box_ip(int index) {
    int pid = static_cast<int>(getpid());
    return "127.91." + std::to_string((pid >> 8) % 250 + 1) + "." +
           std::to_string((pid + index) % 250 + 2);
}

// Low byte first, the reverse of import_reply: 0x01020304 is stored as 04 03 02 01. The buffer
// must already reach at + 4, as neither this nor the get functions check or grow it.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t get16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint64_t get64(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint64_t{get32(b, at)} | std::uint64_t{get32(b, at + 4)} << 32;
}
std::string text_at(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t size) {
    std::string s;
    // Stops at the first NUL, after size bytes or at the end of the buffer, so a field without a
    // NUL or a buffer that is cut short is fine.
    for (std::size_t i = at; i < at + size && i < b.size() && b[i] != 0; ++i)
        s.push_back(static_cast<char>(b[i]));
    return s;
}

int connect_unix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address starts zeroed and the copy leaves out the last byte, so sun_path ends in a NUL
    // even when a long path is cut.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace talv_test
