// Runs the box simulator as a child process and talks to it over its control channel.
// On a test network (TALV_LAN_NS set) it runs on the box side; otherwise it runs here,
// which suits boxes on loopback addresses (--ips 127.x.y.z).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace talv_test {

class BoxSimProcess {
  public:
    BoxSimProcess() = default;
    // Starts at once; see ready().
    explicit BoxSimProcess(const std::vector<std::string>& args) { start(args); }
    ~BoxSimProcess();
    BoxSimProcess(const BoxSimProcess&) = delete;
    BoxSimProcess& operator=(const BoxSimProcess&) = delete;

    // Starts `box_sim args...` and waits for its "ready" line; false on any failure.
    bool start(const std::vector<std::string>& args);
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    // Sends one control line and returns the answer line ("" when none came).
    std::string control(const std::string& line);
    // One field of the "get I" answer ("alias", "password", ...), "" when absent.
    std::string field(int box, const std::string& key);
    // SIGTERM and wait: the exit status as waitpid reports it, -1 when not running.
    int terminate();

  private:
    std::string read_line();

    pid_t pid_ = -1;
    int to_sim_ = -1;
    int from_sim_ = -1;
    std::string buffered_;
    bool ready_ = false;
};

// The simulator's path (TALV_BOX_SIM), or "" when unknown.
std::string box_sim_path();
// Address of box i on the test network.
std::string box_ip(int index);

}  // namespace talv_test
