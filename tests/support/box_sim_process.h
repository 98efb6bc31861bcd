// Runs the box simulator as a child process on the box side of the test network and
// talks to it over its control channel.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace talv_test {

class BoxSimProcess {
  public:
    // Starts the simulator with `args`; inside the test network's box namespace when
    // TALV_LAN_NS is set. Waits for its "ready" line (false from ready() otherwise).
    explicit BoxSimProcess(const std::vector<std::string>& args);
    ~BoxSimProcess();
    BoxSimProcess(const BoxSimProcess&) = delete;
    BoxSimProcess& operator=(const BoxSimProcess&) = delete;

    bool ready() const { return ready_; }
    // Sends one control line and returns the simulator's answer line ("" on failure).
    std::string command(const std::string& line);
    // "get I" answer parsed for one key ("alias", "password", ...).
    std::string field(int box, const std::string& key);
    void stop();

  private:
    std::string read_line(int timeout_ms);

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string pending_;
    bool ready_ = false;
};

// The simulator's path (TALV_BOX_SIM), or "" when unknown.
std::string box_sim_path();
// Address of box i on the test network.
std::string box_ip(int index);

}  // namespace talv_test
