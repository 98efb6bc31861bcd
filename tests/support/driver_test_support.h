// Helpers of the driver daemon tests: a registry folder of the test's own, driver daemons
// and other programs as child processes, one-shot control requests through device I/O,
// and a scripted USB/IP peer for the import failures the box simulator does not make.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devio/client/devio.h"

namespace talv_test {

// bin/driver of the build ($TALV_DRIVER_DIR).
std::string driver_dir();

// A stream connection to the socket at `path`, spoken to byte by byte by its caller: -1
// when it cannot be made.
int connect_unix(const std::string& path);

// A fresh folder, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Points TALV_DEVIO_DIR at a folder of this test's own for its lifetime.
class DevioRegistry {
  public:
    DevioRegistry();
    ~DevioRegistry();
    const std::string& path() const { return dir_.path(); }

  private:
    TempDir dir_;
};

// A daemon started as a child; SIGTERM and wait at the end.
class DriverProcess {
  public:
    DriverProcess() = default;
    ~DriverProcess() { terminate(); }
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    // Starts `program args...` (stderr kept, or written to the file `stderr_path` when
    // one is given) and waits up to 5 s for an interface of `class_guid` in the
    // registry. False when it did not come.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::string& class_guid, const std::string& stderr_path = "");
    // `signal` (SIGTERM by default) and wait: the status waitpid reports, or -1 when
    // not running.
    int terminate(int signal = 15);
    // Waits up to `timeout_ms` for the daemon to end on its own (after a signal sent
    // with kill(pid())): the status waitpid reports, or -1 when it is still running.
    int wait_exit(int timeout_ms);
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// Runs a program to its end: its exit status (or -1), with its standard output.
int run_program(const std::vector<std::string>& argv, std::string& output);

// The first present interface of the class, "" when none.
std::string interface_path(const std::string& class_guid);

// One control request on a handle of its own, as the tool makes them.
struct ControlResult {
    bool ok = false;
    int error = 0;
    std::vector<std::uint8_t> out;  // the bytes returned
};
ControlResult control(const std::string& path, std::uint32_t code,
                      const std::vector<std::uint8_t>& in, std::size_t out_size);

// A USB/IP peer on 127.0.0.1 that answers one import with `reply` and then closes the
// connection (or holds it open while `hold` is set, for a box that goes silent, until
// the other side closes it). With `reply_on_release` the reply waits for release(): a
// box that stalls the import for as long as the test wants.
class ScriptedPeer {
  public:
    ScriptedPeer(std::vector<std::uint8_t> reply, bool hold, bool reply_on_release = false);
    ~ScriptedPeer();
    std::string service() const { return std::to_string(port_); }

    // True once the whole import request has arrived (within timeout_ms).
    bool wait_request(int timeout_ms);
    void release();
    // True once the other side has closed the connection while held (within timeout_ms).
    bool wait_closed(int timeout_ms);

  private:
    void serve(std::vector<std::uint8_t> reply, bool hold, bool reply_on_release);
    bool hold_until(int fd, int wake);
    void note(bool ScriptedPeer::*flag);

    int listener_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    int release_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
    bool closed_ = false;
    std::thread thread_;
};

// An OP_REP_IMPORT: version, code 3, status, and (when with_device) a device record
// naming `busid`, cut after `keep` bytes.
std::vector<std::uint8_t> import_reply(std::uint32_t status, const std::string& busid,
                                       std::size_t keep = SIZE_MAX);

// Unused loopback addresses for box simulators, distinct per process and index.
std::string loopback_box_ip(int index);

// Little-endian record helpers.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v);
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at);
std::uint16_t get16(const std::vector<std::uint8_t>& b, std::size_t at);
std::uint64_t get64(const std::vector<std::uint8_t>& b, std::size_t at);
std::string text_at(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t size);

}  // namespace talv_test
