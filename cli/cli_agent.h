// An authentication agent of the command line's own, as systemctl starts one: when a
// driver asks polkit whether this user may attach and polkit wants an administrator's
// password, pkttyagent asks for it on this terminal. It is registered for this process
// alone (and only where no other agent serves it) and ends with the command.
#pragma once

#include <sys/types.h>

#include <string>

// Whether to start one: a person at a terminal (standard input and error are terminals),
// not root (root is never asked), and not turned off with --no-ask-password.
bool cli_agent_wanted(bool no_ask_password);

class CliAgent {
  public:
    CliAgent() = default;
    ~CliAgent();  // ends the agent
    CliAgent(const CliAgent&) = delete;
    CliAgent& operator=(const CliAgent&) = delete;

    // Starts `program` (pkttyagent, looked up in PATH) for this process and waits, at
    // most `wait_ms`, until it has registered with polkit. False when it could not be
    // started or did not register in time (then nothing of it is left running); the
    // command goes on without one, and polkit refuses what would need a password.
    bool start(const std::string& program = "pkttyagent", int wait_ms = 5000);
    bool running() const { return pid_ > 0; }
    void stop();

  private:
    pid_t pid_ = -1;
};
