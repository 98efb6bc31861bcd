// Runs the box simulator in the test network's box namespace and talks to its control
// channel.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace boxsim_test {

class SimProcess {
  public:
    SimProcess() = default;
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts `box_sim args...` and waits for its "ready" line; false on any failure.
    bool start(const std::vector<std::string>& args);
    // Sends one control line and returns the answer line ("" when none came).
    std::string control(const std::string& line);
    // SIGTERM and wait; the exit status as waitpid reports it, -1 when not running.
    int terminate();

  private:
    std::string read_line();

    pid_t pid_ = -1;
    int to_sim_ = -1;
    int from_sim_ = -1;
    std::string buffered_;
};

}  // namespace boxsim_test
