/*
 * Spawns the simulator with pipes on its standard input and output and exchanges single text lines
 * with it. start() must see the line "ready" before control() is of use; control() then writes one
 * line and takes the next line read as its answer, so requests and answers must stay in step.
 * Bytes read beyond a line wait in buffered_ for the next call. terminate() ends the child and
 * closes both pipes, and the destructor calls it too.
 */
#include "tests/support/box_sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace talv_test {
namespace {

// Only a guard against a hung simulator; answers normally come at once.
constexpr int kLineGuardMs = 10000;

}  // namespace

std::string box_sim_path() {
    const char* path = std::getenv("TALV_BOX_SIM");
    return path != nullptr ? path : "";
}

std::string box_ip(int i) {
    return "10.77." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

BoxSimProcess::~BoxSimProcess() {
    terminate();
}

bool BoxSimProcess::start(const std::vector<std::string>& args) {
    std::string sim = box_sim_path();
    if (sim.empty() || pid_ > 0) return false;
    std::vector<std::string> argv_text;
    if (const char* ns = std::getenv("TALV_LAN_NS")) argv_text = {"ip", "netns", "exec", ns};
    argv_text.push_back(sim);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers go into argv_text, which must not change from here until the spawn.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of the child, except for the two copies that dup2
    // makes as its standard streams.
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
    // The variant that searches PATH is needed because argv[0] may be plain "ip".
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the child's ends closed here, read_line gets end of file once the simulator is gone
    // instead of waiting for the guard.
    close(in[0]);
    close(out[1]);
    to_sim_ = in[1];
    from_sim_ = out[0];
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    ready_ = read_line() == "ready";
    return ready_;
}

std::string BoxSimProcess::read_line() {
    while (true) {
        size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        if (from_sim_ < 0) return "";
        pollfd p{from_sim_, POLLIN, 0};
        // The guard limits each wait for more bytes, not the whole line.
        if (poll(&p, 1, kLineGuardMs) <= 0) return "";
        char buf[512];
        ssize_t n = read(from_sim_, buf, sizeof buf);
        if (n <= 0) return "";
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

std::string BoxSimProcess::control(const std::string& line) {
    if (to_sim_ < 0) return "";
    std::string text = line + "\n";
    if (write(to_sim_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    return read_line();
}

std::string BoxSimProcess::field(int box, const std::string& key) {
    std::string answer = control("get " + std::to_string(box));
    // The blank before the key makes it match as a whole word: "name" does not match inside
    // "nickname=x". The value runs to the next blank or the end of the line.
    std::string needle = " " + key + "=";
    auto at = answer.find(needle);
    if (at == std::string::npos) return "";
    at += needle.size();
    auto end = answer.find(' ', at);
    return answer.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

int BoxSimProcess::terminate() {
    int status = -1;
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (to_sim_ >= 0) close(to_sim_);
    if (from_sim_ >= 0) close(from_sim_);
    to_sim_ = from_sim_ = -1;
    ready_ = false;
    return status;
}

}  // namespace talv_test
