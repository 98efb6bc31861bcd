// The newer driver's logic: plug-in (import from the box, hand the connection to the
// host), unplug, the listing of held devices, and the private host requests.
//
// Every handler runs on the device I/O server's loop thread, one at a time, so the table
// of held devices needs no lock. A plug-in imports on a worker thread of its own and is
// answered when the worker is done, while the loop goes on serving everybody else; a
// plug-in whose requester has gone, or that could not be answered within its time, is
// undone, never left attached. Devices stay held until they are unplugged, their box
// drops the connection, or the daemon ends, whatever happens to the handle that plugged
// them in.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devio/server/devio_server.h"
#include "drivers/host/box_import.h"
#include "drivers/host/host.h"
#include "drivers/ude/ude_records.h"

namespace drivers::ude {

// Ports run from 1; this many devices at most are held at once.
inline constexpr int kMaxHeld = 256;
// Imports running at once; a plug-in beyond them is refused with EBUSY, so that no
// client makes the daemon start threads without end.
inline constexpr int kMaxImports = 8;

struct UdeLimits {
    // From a plug-in's arrival to its answer, import included.
    int import_ms = kImportTimeLimitMs;
    int max_imports = kMaxImports;
};

class UdeDriver {
  public:
    // Answers plug-ins through `server`, which must outlive this object; its loop must
    // have ended (or run on the destroying thread) before this object is destroyed.
    UdeDriver(std::unique_ptr<Host> host, devio::Server& server, UdeLimits limits = {});
    ~UdeDriver();  // ends the imports and releases every held device
    UdeDriver(const UdeDriver&) = delete;
    UdeDriver& operator=(const UdeDriver&) = delete;

    // The control table (tool requests and private ones) and the callbacks, bound to
    // this object.
    std::vector<devio::ControlEntry> controls();
    devio::ServerCallbacks callbacks();
    void release_all();
    // How many devices are held.
    std::size_t held() const { return held_.size(); }
    // Lets go of devices whose connection ended on its own; the daemon calls it on a
    // timer too, so that a device the kernel dropped leaves the listing by itself.
    void release_gone();

  private:
    using Clock = std::chrono::steady_clock;

    struct Held {
        std::string busid;
        std::string service;
        std::string host;
        ImportedDevice device;
        int host_id = -1;
    };
    // A plug-in being imported: who asked, for what, until when.
    struct Import {
        devio::HandleId handle = 0;
        devio::ControlId answer = 0;
        PluginRequest plugin;
        Clock::time_point deadline;
        bool requester_gone = false;
        std::thread worker;
    };
    // An imported connection on its way to the loop; closed unless it is taken.
    struct Connection {
        ImportResult imported;
        ~Connection();
    };

    int plugin(devio::HandleId handle, std::span<const std::uint8_t> in);
    bool start_worker(Import& job, std::uint64_t id);
    void import_on_worker(std::uint64_t id, const PluginRequest& request, int time_limit_ms);
    void finish_import(std::uint64_t id, int error, Connection& connection);
    // Gives the connection to the host under a free port: 0 with `port`, or an errno value.
    int hold(const PluginRequest& request, Connection& connection, int& port);
    void drop(int port);
    void forget_requester(devio::HandleId handle);
    int unplug(std::span<const std::uint8_t> in);
    int list(std::span<std::uint8_t> out, std::size_t& returned);
    int query(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t& returned);
    int workload(std::span<const std::uint8_t> in);
    int free_port() const;

    std::unique_ptr<Host> host_;
    devio::Server& server_;
    const UdeLimits limits_;
    int stop_fd_ = -1;          // readable once this object is ending: the imports give up
    std::map<int, Held> held_;  // by port
    std::map<std::uint64_t, Import> imports_;
    std::uint64_t next_import_ = 1;
};

}  // namespace drivers::ude
