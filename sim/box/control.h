// The line-based control channel on standard input: `set I KEY VALUE`, `get I`,
// `page I P`, `quit`.
// Every line gets exactly one answer line on standard output.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/box/box.h"
#include "sim/box/event_loop.h"

namespace boxsim {

// The answer to one control line ("ok", "ok <data>" or "err <why>"); sets `quit`.
std::string run_control_line(std::vector<Box>& boxes, std::string_view line, bool& quit);

class ControlChannel {
  public:
    ControlChannel(EventLoop& loop, std::vector<Box>& boxes, std::function<void()> on_quit);
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // Watches fd 0; input that cannot be polled (a plain file) is read at once.
    void start();

  private:
    void read_available();
    void take_lines();

    EventLoop& loop_;
    std::vector<Box>& boxes_;
    std::function<void()> on_quit_;
    bool watching_ = false;
    int stdin_flags_ = -1;  // as found, restored at the end
    bool quit_ = false;
    bool overlong_ = false;  // inside a line longer than any command
    std::string pending_;
};

}  // namespace boxsim
