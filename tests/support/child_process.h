// A program under test run as a child: arguments, standard input text, its output
// and error streams read as they come, signals, and its exit status. Every wait has a
// guard, so a hung child fails the test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace talv_test {

class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `argv` with `input` on its standard input (then closed). False when it
    // could not be started.
    bool start(const std::vector<std::string>& argv, const std::string& input = "");
    // Reads until the output contains `text`, the child ends, or `guard_ms` passes.
    bool wait_for_output(const std::string& text, int guard_ms);
    // The same for the error stream.
    bool wait_for_error(const std::string& text, int guard_ms);
    void signal(int sig);
    // Waits for the end (killing the child after `guard_ms`): its exit status, or -1
    // when it had to be killed or ended by a signal.
    int finish(int guard_ms);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    void read_available(int timeout_ms);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end (at most `guard_ms`).
RunResult run_program(const std::vector<std::string>& argv, const std::string& input = "",
                      int guard_ms = 20000);

// The folder the running test program lies in, with a trailing slash: the build's bin/,
// where the programs under test are.
std::string bin_dir();

}  // namespace talv_test
