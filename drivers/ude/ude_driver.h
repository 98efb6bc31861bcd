// The newer driver's logic: plug-in (import from the box, hand the connection to the
// host), unplug, the listing of held devices, and the private host requests.
//
// Every handler runs on the device I/O server's loop thread, one at a time, so the table
// of held devices needs no lock. A plug-in imports on a worker thread of its own and is
// answered when the worker is done, while the loop goes on serving everybody else; a
// plug-in whose requester has gone, or that could not be answered within its time, is
// undone, never left attached. Devices stay held until they are unplugged, their box
// drops the connection, or the daemon ends, whatever happens to the handle that plugged
// them in. A device is unplugged at the request of the uid that plugged it in, of root,
// or of a uid the daemon's gate allows to detach any (set_detach_any_check); anybody may
// list them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devio/server/devio_server.h"
#include "drivers/host/box_import.h"
#include "drivers/host/daemon.h"
#include "drivers/host/fair_share.h"
#include "drivers/host/host.h"
#include "drivers/ude/ude_records.h"

namespace drivers::ude {

// Ports run from 1; this many devices at most are held at once.
inline constexpr int kMaxHeld = 256;
// The largest answer to a listing: every device held.
inline constexpr std::size_t kLargestList = kListHeaderSize + kMaxHeld * kImportedSize;
// Imports running at once, so that no client makes the daemon start threads without
// end. They are shared between uids (fair_share.h): a uid runs at most half of them, and
// has at most that many plug-ins running or waiting; one more is refused with EBUSY.
// A plug-in of a uid under its half while the others run every import waits for the
// next free one, within its own time.
inline constexpr int kMaxImports = 8;

struct UdeLimits {
    // From a plug-in's arrival to its answer, import included.
    int import_ms = kImportTimeLimitMs;
    int max_imports = kMaxImports;
};

// Who opened a handle; without it every handle counts as root's.
using UidOf = std::function<uid_t(devio::HandleId)>;

class UdeDriver {
  public:
    // Answers plug-ins through `server`, which must outlive this object; its loop must
    // have ended (or run on the destroying thread) before this object is destroyed.
    UdeDriver(std::unique_ptr<Host> host, devio::Server& server, UdeLimits limits = {},
              UidOf uid_of = {});
    ~UdeDriver();  // ends the imports and releases every held device
    UdeDriver(const UdeDriver&) = delete;
    UdeDriver& operator=(const UdeDriver&) = delete;

    // The control table (tool requests and private ones) and the callbacks, bound to
    // this object.
    std::vector<devio::ControlEntry> controls();
    devio::ServerCallbacks callbacks();
    void release_all();
    // Who besides root may unplug a device another uid plugged in; without it nobody.
    void set_detach_any_check(DetachAnyCheck check) { detach_any_ = std::move(check); }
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
        usbip::ImportedDevice device;
        int host_id = -1;
        uid_t attached_by = 0;  // who plugged it in
    };
    // A plug-in being imported: who asked, for what, until when.
    struct Import {
        devio::HandleId handle = 0;
        uid_t uid = 0;
        bool running = false;  // holds an import worker; else it waits for one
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
    // Plug-ins running or waiting for `uid`.
    std::size_t imports_of(uid_t uid) const;
    // Starts the waiting plug-ins that a free worker and their uid's half allow, in the
    // order they came; answers those whose time has run out.
    void start_waiting();
    void import_on_worker(std::uint64_t id, const PluginRequest& request, int time_limit_ms,
                          uid_t uid);
    void finish_import(std::uint64_t id, int error, Connection& connection);
    // Gives the connection to the host under a free port: 0 with `port`, or an errno value.
    int hold(const PluginRequest& request, uid_t uid, Connection& connection, int& port);
    void drop(int port);
    void forget_requester(devio::HandleId handle);
    int unplug(devio::HandleId handle, std::span<const std::uint8_t> in);
    int list(std::span<std::uint8_t> out, std::size_t& returned);
    int query(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t& returned);
    int workload(std::span<const std::uint8_t> in);
    bool by_root(devio::HandleId handle) const { return !uid_of_ || uid_of_(handle) == 0; }
    int free_port() const;

    std::unique_ptr<Host> host_;
    devio::Server& server_;
    const UdeLimits limits_;
    int stop_fd_ = -1;          // readable once this object is ending: the imports give up
    std::map<int, Held> held_;  // by port
    std::map<std::uint64_t, Import> imports_;
    std::deque<std::uint64_t> waiting_;  // plug-ins without a worker yet, oldest first
    std::uint64_t next_import_ = 1;
    FairShare workers_;
    UidOf uid_of_;
    DetachAnyCheck detach_any_;
};

}  // namespace drivers::ude
