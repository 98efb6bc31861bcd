#include "tests/support/box_sim_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace talv_test {

std::string box_sim_path() {
    const char* p = std::getenv("TALV_BOX_SIM");
    return p != nullptr ? p : "";
}

std::string box_ip(int i) {
    return "10.77." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

BoxSimProcess::BoxSimProcess(const std::vector<std::string>& args) {
    std::vector<std::string> argv_text;
    if (const char* ns = std::getenv("TALV_LAN_NS")) {
        argv_text = {"/usr/sbin/ip", "netns", "exec", ns};
        if (access("/usr/sbin/ip", X_OK) != 0) argv_text[0] = "/sbin/ip";
    }
    argv_text.push_back(box_sim_path());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0) return;
    if (pipe(out_pipe) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
    if (rc != 0) {
        pid_ = -1;
        return;
    }
    for (;;) {
        std::string line = read_line(10000);
        if (line.empty() && pending_.empty()) break;
        if (line == "ready") {
            ready_ = true;
            break;
        }
    }
}

BoxSimProcess::~BoxSimProcess() {
    stop();
}

void BoxSimProcess::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (to_child_ >= 0) close(to_child_);
    if (from_child_ >= 0) close(from_child_);
    to_child_ = from_child_ = -1;
    ready_ = false;
}

std::string BoxSimProcess::read_line(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || from_child_ < 0) return "";
        pollfd p{from_child_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = read(from_child_, buf, sizeof buf);
        if (n <= 0) return "";
        pending_.append(buf, static_cast<size_t>(n));
    }
}

std::string BoxSimProcess::command(const std::string& line) {
    if (to_child_ < 0) return "";
    std::string text = line + "\n";
    if (write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    return read_line(5000);
}

std::string BoxSimProcess::field(int box, const std::string& key) {
    std::string answer = command("get " + std::to_string(box));
    std::string needle = " " + key + "=";
    auto at = answer.find(needle);
    if (at == std::string::npos) return "";
    at += needle.size();
    auto end = answer.find(' ', at);
    return answer.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace talv_test
