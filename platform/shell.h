// Starting other programs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace platform::shell {

enum class Verb {
    Open,   // run as this user
    RunAs,  // run with administrator rights: directly when this process is root, else
            // through the desktop's elevation prompt (pkexec), which starts the program in
            // root's home folder rather than in `working_dir`
};

// Starts `program` with `args` (argv[1..]; never through a shell, so no text is ever
// interpreted) in `working_dir`, and returns without waiting for it. The child is
// detached: it is never left as a zombie and outlives this process. Returns 0 when the
// program was started, -1 with errno set when it could not be (missing program,
// missing folder, no elevation helper).
int execute(Verb verb, const std::string& program, const std::vector<std::string>& args,
            const std::string& working_dir);

// Test seam: when set, execute() calls it instead of starting anything and returns its
// result. Null restores the real behaviour.
using ExecuteHook = int (*)(Verb verb, const std::string& program,
                            const std::vector<std::string>& args, const std::string& working_dir);
void set_execute_hook(ExecuteHook hook);

// How far to follow a program started by execute_watched().
struct WatchLimits {
    std::size_t max_output = 4096;               // bytes of its output kept: the last ones it wrote
    std::chrono::milliseconds max_wait{180000};  // how long its end is waited for
};

// What became of a watched program.
struct WatchOutcome {
    bool timed_out = false;  // it did not end within the wait (it may still run)
    int exit_status = -1;    // its exit status; -1 when a signal ended it, or timed out
    int signal = 0;          // the signal that ended it, or 0
    // Started through the elevation helper, and the user dismissed its prompt.
    bool elevation_dismissed = false;
    std::string output;       // its standard output and error output, interleaved
    bool output_cut = false;  // more was written than `max_output`; the start is dropped
};

// A program started by execute_watched(), followed without ever blocking. Move-only; a
// run that is destroyed or gives up before the program ends stops listening to it (a
// program still writing then gets a broken pipe).
class WatchedRun {
  public:
    WatchedRun() = default;
    ~WatchedRun();
    WatchedRun(WatchedRun&& other) noexcept;
    WatchedRun& operator=(WatchedRun&& other) noexcept;
    WatchedRun(const WatchedRun&) = delete;
    WatchedRun& operator=(const WatchedRun&) = delete;

    // True from a successful start until poll() has handed out the outcome.
    bool watching() const { return status_fd_ >= 0; }
    // Takes what the program wrote since the last call. True once it has ended or the
    // wait is over: `outcome` is then final and the run stops watching. False while it
    // runs (or when nothing is watched).
    bool poll(WatchOutcome& outcome);

  private:
    friend int execute_watched(Verb, const std::string&, const std::vector<std::string>&,
                               const std::string&, const WatchLimits&, WatchedRun&);
    void read_output();
    void close_all();

    int output_fd_ = -1;
    int status_fd_ = -1;
    bool elevated_ = false;
    WatchLimits limits_;
    std::chrono::steady_clock::time_point deadline_{};
    WatchOutcome outcome_;
};

// Like execute(), but the program's standard output and error output come back through
// `run` (its input is /dev/null), and so does its end. Returns as execute() does; on
// success `run` watches the program (any run it held before is let go). Under the test
// seam the hook is called instead and `run` watches nothing.
int execute_watched(Verb verb, const std::string& program, const std::vector<std::string>& args,
                    const std::string& working_dir, const WatchLimits& limits, WatchedRun& run);

}  // namespace platform::shell
