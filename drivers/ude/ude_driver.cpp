/*
 * Carries a plug-in through three stages: plugin() records it in imports_ and queues its id in
 * waiting_, start_waiting() gives it a worker slot and a thread, and finish_import(), posted back
 * to the loop by that thread, attaches the connection and answers. The handler's 0 therefore means
 * only that the request was accepted. Attached devices live in held_ under this driver's own port
 * numbers, while the host knows them by host_id. Plug-in, attach and listing first call
 * release_gone(), so they work on a table without devices whose connection has ended.
 */
#include "drivers/ude/ude_driver.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "drivers/host/daemon.h"
#include "drivers/host/daemon_log.h"
#include "drivers/host/host_control.h"
#include "drivers/ude/ude_records.h"
#include "platform/byte_order.h"

namespace drivers::ude {

using devio::ControlEntry;
using devio::ControlId;
using devio::HandleId;

UdeDriver::UdeDriver(std::unique_ptr<Host> host, devio::Server& server, UdeLimits limits,
                     UidOf uid_of)
    : host_(std::move(host)),
      server_(server),
      limits_(limits),
      stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      workers_(static_cast<std::size_t>(limits.max_imports > 0 ? limits.max_imports : 1)),
      uid_of_(std::move(uid_of)) {
    // Devices this driver attached before it was started again, on the ports it gave them.
    for (RecoveredDevice& r : host_->recovered()) {
        // A recorded port is kept only when it lies in 1 to kMaxHeld and no earlier entry has it;
        // otherwise the device gets the lowest free one. Two records that both say port 3 thus end
        // up on 3 and on another port.
        int port = r.owner_port >= 1 && r.owner_port <= kMaxHeld && !held_.count(r.owner_port)
                       ? r.owner_port
                       : free_port();
        if (port < 0) break;
        held_[port] = Held{r.device.busid, r.service, r.host, r.device, r.id, r.attached_by};
    }
}

// The order matters: the stop signal comes first so that the joins need not wait out whole
// imports, the joins come before clear() because destroying a joinable std::thread ends the
// process, and stop_fd_ is closed only when no worker can still be using it.
UdeDriver::~UdeDriver() {
    const std::uint64_t one = 1;
    if (stop_fd_ >= 0) {
        [[maybe_unused]] ssize_t n = write(stop_fd_, &one, sizeof one);
    }
    // The loop has ended, so what the workers post is dropped, connections closed.
    for (auto& [id, job] : imports_) {
        if (job.worker.joinable()) job.worker.join();
    }
    imports_.clear();
    release_all();
    if (stop_fd_ >= 0) close(stop_fd_);
}

// Closes the socket on each path where hold() did not pass it on: a failed import, a requester
// that has gone, a late answer, or an attach that was refused.
UdeDriver::Connection::~Connection() {
    if (imported.fd >= 0) close(imported.fd);
}

// Clearing the table makes a second call harmless, which happens when the daemon releases
// everything itself and the destructor follows.
void UdeDriver::release_all() {
    for (auto& [port, held] : held_) host_->detach(held.host_id);
    held_.clear();
}

std::vector<ControlEntry> UdeDriver::controls() {
    using Out = std::span<std::uint8_t>;
    using In = std::span<const std::uint8_t>;
    std::vector<ControlEntry> table = {
        {kPlugin, kPluginSize, kPluginSize, kPluginReplySize, kPluginReplySize,
         [this](HandleId handle, In in, Out, std::size_t& n) {
             // No bytes are returned here: the port number is sent later by finish_import()
             // through complete_control.
             n = 0;
             return plugin(handle, in);
         }},
        {kUnplug, kUnplugSize, kUnplugSize, 0, 0,
         [this](HandleId handle, In in, Out, std::size_t& n) {
             n = 0;
             return unplug(handle, in);
         }},
        {kListImported, kListHeaderSize, kListHeaderSize, kListHeaderSize, kLargestList,
         [this](HandleId, In, Out out, std::size_t& n) { return list(out, n); }},
    };
    // The host's own query and workloads serve the tests and the benchmarks against the
    // emulated host, for root only; a daemon on the kernel's host does not offer them.
    if (host_->kind() == host_control::kHostEmulated) {
        table.insert(table.end(), {
                                      {host_control::kUdeQueryPort, host_control::kQueryIn,
                                       host_control::kQueryIn, host_control::kPortStateSize,
                                       host_control::kPortStateSize,
                                       [this](HandleId h, In in, Out out, std::size_t& n) {
                                           return by_root(h) ? query(in, out, n) : EPERM;
                                       }},
                                      {host_control::kUdeRunWorkload, host_control::kWorkloadSize,
                                       host_control::kWorkloadSizeWithDepth, 0, 0,
                                       [this](HandleId h, In in, Out, std::size_t& n) {
                                           n = 0;
                                           return by_root(h) ? workload(in) : EPERM;
                                       }},
                                  });
    }
    return table;
}

devio::ServerCallbacks UdeDriver::callbacks() {
    devio::ServerCallbacks callbacks;
    callbacks.on_closed = [this](HandleId handle) { forget_requester(handle); };
    return callbacks;
}

// The map is walked in ascending order, so the first key that differs from the counter marks a
// gap: with 1, 2 and 4 held the result is 3. With 1 to 256 all held the counter reaches 257 and
// the result is -1.
int UdeDriver::free_port() const {
    int port = 1;
    for (const auto& [used, held] : held_) {
        if (used != port) break;
        ++port;
    }
    return port <= kMaxHeld ? port : -1;
}

void UdeDriver::release_gone() {
    if (held_.empty()) return;
    // One look at the host's state for all of them, not one per device.
    std::vector<int> ids;
    for (const auto& [port, held] : held_) ids.push_back(held.host_id);
    const std::vector<int> gone = host_->gone_among(ids);
    for (auto it = held_.begin(); it != held_.end();) {
        if (std::find(gone.begin(), gone.end(), it->second.host_id) != gone.end()) {
            // The host is told to detach even though the connection is gone, and before the erase,
            // since host_id is lost with the entry.
            host_->detach(it->second.host_id);
            it = held_.erase(it);
        } else {
            ++it;
        }
    }
}

// Checks the request, then books it; the import itself happens elsewhere. All refusals come before
// imports_ is touched, so an error return leaves nothing to undo.
int UdeDriver::plugin(HandleId handle, std::span<const std::uint8_t> in) {
    PluginRequest request;
    if (int e = parse_plugin(in, request)) return e;
    release_gone();
    const uid_t uid = uid_of_ ? uid_of_(handle) : 0;
    // With 8 workers a uid's half is 4, so its fifth plug-in is refused while four are running or
    // waiting. Root is not held to this count.
    if (uid != 0 && imports_of(uid) >= workers_.per_uid()) {
        drivers::log_line(drivers::LogLevel::Warning,
                          "uid %u has %zu plug-ins running or waiting, its half of the %zu "
                          "import workers: another is refused",
                          static_cast<unsigned>(uid), imports_of(uid), workers_.slots());
        return EBUSY;
    }
    // Each pending import is counted as if it already held a port. With 250 devices held and 6
    // imports under way the sum is 256, and a further plug-in is refused now rather than after its
    // import.
    if (held_.size() + imports_.size() >= static_cast<std::size_t>(kMaxHeld)) return ENOSPC;
    if (stop_fd_ < 0) return EIO;
    ControlId answer = 0;
    // Refused when the client still waits for another request of the same id.
    if (!server_.answer_later(answer)) return EINVAL;
    const std::uint64_t id = next_import_++;
    Import& job = imports_[id];
    job.handle = handle;
    job.uid = uid;
    job.answer = answer;
    job.plugin = request;
    // The clock starts at arrival, so time spent waiting for a worker is taken from the import's
    // own time.
    job.deadline = Clock::now() + std::chrono::milliseconds(limits_.import_ms);
    waiting_.push_back(id);
    start_waiting();
    return 0;
}

std::size_t UdeDriver::imports_of(uid_t uid) const {
    std::size_t count = 0;
    for (const auto& [id, job] : imports_) count += job.uid == uid ? 1 : 0;
    return count;
}

// Runs whenever something may have changed: after a new plug-in is queued and after a worker is
// given back. One pass goes over the whole queue, since an entry that cannot start must not block
// a later one of another uid.
void UdeDriver::start_waiting() {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        const auto job_it = imports_.find(*it);
        // forget_requester() removes a waiting import from imports_ but leaves its id in the
        // queue; the stale id is dropped here.
        if (job_it == imports_.end()) {
            it = waiting_.erase(it);
            continue;
        }
        Import& job = job_it->second;
        if (Clock::now() >= job.deadline) {
            server_.complete_control(job.handle, job.answer, {}, ETIMEDOUT);
            imports_.erase(job_it);
            it = waiting_.erase(it);
            continue;
        }
        // The entry keeps its place in the queue, so it is tried before younger ones on the next
        // pass.
        if (workers_.try_take(job.uid) != FairShare::Take::Taken) {
            ++it;
            continue;
        }
        // The id is copied out because the erase invalidates the iterator, and it is still needed
        // to start the worker or to remove the import.
        const std::uint64_t id = *it;
        it = waiting_.erase(it);
        job.running = true;
        if (!start_worker(job, id)) {
            // try_take has already booked the slot, and without a thread no finish_import() will
            // come to return it, so it is given back here and the client answered at once.
            workers_.give_back(job.uid);
            server_.complete_control(job.handle, job.answer, {}, EAGAIN);
            imports_.erase(id);
        }
    }
}

bool UdeDriver::start_worker(Import& job, std::uint64_t id) {
    // A plug-in that waited for its worker has only the rest of its time.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(job.deadline - Clock::now()).count();
    const int limit = static_cast<int>(std::max<long long>(left, 1));
    // The thread gets copies, so it never reads the Import entry, which belongs to the loop
    // thread.
    const PluginRequest request = job.plugin;
    const uid_t uid = job.uid;
    try {
        job.worker = std::thread([=, this] { import_on_worker(id, request, limit, uid); });
    } catch (const std::system_error&) {
        return false;  // out of threads
    }
    return true;
}

// Runs off the loop thread and so leaves held_ and imports_ alone; its result reaches them only
// through the posted finish_import(). The connection is in a shared_ptr so that the posted
// function can carry it, and the socket closes with the last owner unless it was taken.
void UdeDriver::import_on_worker(std::uint64_t id, const PluginRequest& request, int time_limit_ms,
                                 uid_t uid) {
    auto connection = std::make_shared<Connection>();
    const int error = import_device(request.host, request.service, request.busid, time_limit_ms,
                                    connection->imported, stop_fd_, uid);
    if (error != 0) {
        drivers::log_line(drivers::LogLevel::Error, "import of %s from %s:%s failed: %s",
                          request.busid.c_str(), request.host.c_str(), request.service.c_str(),
                          std::strerror(error));
    }
    // A loop that has ended drops this, and the connection with it.
    server_.post([this, id, error, connection] { finish_import(id, error, *connection); });
}

void UdeDriver::finish_import(std::uint64_t id, int error, Connection& connection) {
    const auto it = imports_.find(id);
    if (it == imports_.end()) return;
    // Moved out and erased first, because start_waiting() below changes imports_ and the finished
    // import must no longer count towards its uid or the total.
    Import job = std::move(it->second);
    imports_.erase(it);
    // Must come before `job` goes out of scope on any of the returns below, as a joinable
    // std::thread may not be destroyed.
    job.worker.join();  // it posted this as its last act
    // The slot is returned whatever the outcome, so the next waiting plug-in starts even when this
    // one failed or its requester has gone.
    workers_.give_back(job.uid);
    start_waiting();
    if (job.requester_gone) {
        drivers::log_line(drivers::LogLevel::Info,
                          "%s from %s not attached: the requester has gone",
                          job.plugin.busid.c_str(), job.plugin.host.c_str());
        return;
    }
    // The import's own ETIMEDOUT would read as "the driver did not answer" to the
    // client; a box that did not answer in time is a host that is down. An answer past
    // the deadline may reach a requester that has given up already: it is a time-out.
    if (error == ETIMEDOUT) error = EHOSTDOWN;
    // Has to follow the translation above; the other way round a late success would be reported as
    // EHOSTDOWN.
    if (error == 0 && Clock::now() > job.deadline) error = ETIMEDOUT;
    int port = -1;
    if (error == 0) error = hold(job.plugin, job.uid, connection, port);
    if (error != 0) {
        server_.complete_control(job.handle, job.answer, {}, error);
        return;
    }
    std::uint8_t reply[kPluginReplySize];
    platform::store_le32(reply, kPluginSize);
    platform::store_le32(reply + 4, static_cast<std::uint32_t>(port));
    // The requester can vanish after the attach. Nobody would then know the port, so the device is
    // detached again.
    if (!server_.complete_control(job.handle, job.answer, reply)) {
        drivers::log_line(drivers::LogLevel::Info, "%s from %s let go: the requester has gone",
                          job.plugin.busid.c_str(), job.plugin.host.c_str());
        drop(port);
    }
}

// On failure the connection still owns its socket, and its destructor closes it. `port` is
// meaningful only when the result is 0.
int UdeDriver::hold(const PluginRequest& request, uid_t uid, Connection& connection, int& port) {
    release_gone();
    port = free_port();
    if (port < 0) return ENOSPC;
    // attach() gives the host's id for the device, or a negated errno value that is turned back
    // for the caller.
    const int id = host_->attach(connection.imported.fd, connection.imported.device);
    if (id < 0) return -id;
    // Done only after a successful attach; without it the destructor would close a descriptor that
    // now belongs to the host.
    connection.imported.fd = -1;  // the host's now
    held_[port] =
        Held{request.busid, request.service, request.host, connection.imported.device, id, uid};
    host_->describe(id, port, request.host, request.service, uid);
    return 0;
}

void UdeDriver::drop(int port) {
    const auto it = held_.find(port);
    if (it == held_.end()) return;
    host_->detach(it->second.host_id);
    held_.erase(it);
}

// A running import is only marked, since its thread must still be joined and its slot given back;
// finish_import() does both and then sees the mark.
void UdeDriver::forget_requester(HandleId handle) {
    for (auto it = imports_.begin(); it != imports_.end();) {
        if (it->second.handle != handle) {
            ++it;
        } else if (it->second.running) {
            it->second.requester_gone = true;
            ++it;
        } else {
            it = imports_.erase(it);  // still waiting: nothing to undo
        }
    }
}

// The port is looked up before the uid is judged, so a port that holds nothing gives ENOENT to
// everybody. Root and the uid that plugged the device in pass without the gate; without a gate any
// other uid gets EPERM.
int UdeDriver::unplug(HandleId handle, std::span<const std::uint8_t> in) {
    std::int32_t port = 0;
    if (int e = parse_unplug(in, port)) return e;
    const auto it = held_.find(port);
    if (it == held_.end()) return ENOENT;
    const uid_t uid = uid_of_ ? uid_of_(handle) : 0;
    const uid_t owner = it->second.attached_by;
    if (uid != 0 && uid != owner) {
        const int allowed = detach_any_ ? detach_any_(handle) : EPERM;
        // Held until the answer is in; then this runs again, on the port as it is then.
        if (allowed == kRequestHeld) return 0;
        if (allowed != 0) {
            drivers::log_line(drivers::LogLevel::Warning,
                              "unplug of port %d refused: uid %u did not plug it in (uid %u did)",
                              port, static_cast<unsigned>(uid), static_cast<unsigned>(owner));
            return allowed;
        }
        drivers::log_line(drivers::LogLevel::Info,
                          "port %d unplugged by uid %u, who may detach any (uid %u plugged it in)",
                          port, static_cast<unsigned>(uid), static_cast<unsigned>(owner));
    }
    drop(port);
    return 0;
}

// A buffer too small for the whole table is filled with as many records as fit, lowest ports
// first, and the call still succeeds. The subtraction needs `out` to hold at least the header,
// which is the smallest output size given in controls().
int UdeDriver::list(std::span<std::uint8_t> out, std::size_t& returned) {
    release_gone();
    std::size_t room = (out.size() - kListHeaderSize) / kImportedSize;
    std::size_t count = 0;
    for (const auto& [port, held] : held_) {
        if (count == room) break;
        ImportedRecord r{port,
                         held.busid,
                         held.service,
                         held.host,
                         held.device.speed,
                         held.device.vendor,
                         held.device.product};
        put_imported(r, out.data() + kListHeaderSize + count * kImportedSize);
        ++count;
    }
    returned = kListHeaderSize + count * kImportedSize;
    // The first four bytes carry the total length, header included, so a reader gets the number of
    // records by taking off kListHeaderSize and dividing by kImportedSize.
    platform::store_le32(out.data(), static_cast<std::uint32_t>(returned));
    return 0;
}

int UdeDriver::query(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                     std::size_t& returned) {
    auto it = held_.find(static_cast<int>(platform::load_le32(in.data())));
    PortState state;
    // An unknown port is not an error: the reply is then a default state carrying only the host's
    // kind. The reset also discards anything a failed query may have left in `state`.
    if (it == held_.end() || !host_->query(it->second.host_id, state)) {
        state = PortState{};
        state.host = host_->kind();
    }
    put_port_state(state, out);
    returned = host_control::kPortStateSize;
    return 0;
}

// Runs on the loop thread like the other handlers, so no other request is served until
// run_workload() returns. Unlike query(), it answers an unknown port with ENODEV.
int UdeDriver::workload(std::span<const std::uint8_t> in) {
    std::uint32_t port = 0;
    Workload work;
    if (int e = parse_workload(in, port, work)) return e;
    auto it = held_.find(static_cast<int>(port));
    if (it == held_.end()) return ENODEV;
    return host_->run_workload(it->second.host_id, work);
}

}  // namespace drivers::ude
