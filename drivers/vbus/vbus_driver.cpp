/*
 * Keeps a table of ports and turns control requests into changes to it. Plugging in makes a socket
 * pair, gives one end to the host and the other to the relay, and fills the table slot only once
 * both have accepted. Every way a port can end (an unplug request, a closed handle, a refused
 * reply, an ended path, the driver's destruction) comes down to release, which does nothing on a
 * free slot, so two endings of one port do no harm. Slots are indexed by port number from 1; slot
 * 0 is never plugged and serves as the empty port.
 */
#include "drivers/vbus/vbus_driver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "drivers/host/daemon.h"
#include "drivers/host/daemon_log.h"
#include "drivers/host/host_control.h"
#include "platform/byte_order.h"

namespace drivers::vbus {

using devio::ControlEntry;

namespace {
// Send buffer asked for on both ends of a port's socket pair, 1 MiB. It is an int because
// setsockopt takes its address and size; Linux caps the request at its own limit, so less may be
// granted.
constexpr int kPortBufferBytes = 1 << 20;
}  // namespace

VbusDriver::VbusDriver(devio::Server& server, std::unique_ptr<Host> host, UidOf uid_of)
    : host_(std::move(host)), uid_of_(std::move(uid_of)), relay_(server, [this](int port) {
          // ports_ is constructed after relay_, yet release may use it here: the relay calls this
          // from the loop, not while it is being constructed. release then calls back into
          // relay_.remove_port.
          drivers::log_line(drivers::LogLevel::Info, "port %d unplugged: its path ended", port);
          release(port);
      }) {}

VbusDriver::~VbusDriver() {
    // Runs in the destructor's body, while relay_ and host_ still exist; release needs both.
    release_all();
}

void VbusDriver::release_all() {
    for (int port = 1; port <= kPorts; ++port) release(port);
}

std::size_t VbusDriver::held() const {
    std::size_t count = 0;
    // Slot 0 is counted too but is never used, so it adds nothing.
    for (const Port& port : ports_) count += port.used ? 1 : 0;
    return count;
}

std::vector<ControlEntry> VbusDriver::controls() {
    using Out = std::span<std::uint8_t>;
    using In = std::span<const std::uint8_t>;
    // The handlers capture this, so the driver must outlive any use of the table. Handlers without
    // output set n to 0 themselves, and the fixed input sizes given here are what port_info and
    // query rely on when they read their input unchecked.
    std::vector<ControlEntry> table = {
        {kPortStatus, 0, 0, kPortStatusSize, kPortStatusSize,
         [this](HandleId, In, Out out, std::size_t& n) { return port_status(out, n); }},
        {kPlugin, kPluginSize, kPluginSize, 0, 0,
         [this](HandleId h, In in, Out, std::size_t& n) {
             n = 0;
             return plugin(h, in);
         }},
        {kUnplug, kUnplugSize, kUnplugSize, 0, 0,
         [this](HandleId h, In in, Out, std::size_t& n) {
             n = 0;
             return unplug(h, in);
         }},
        {kDescribePort, kDescribeSize, kDescribeSize, 0, 0,
         [this](HandleId h, In in, Out, std::size_t& n) {
             n = 0;
             return describe(h, in);
         }},
        {kPortInfo, kPortInfoIn, kPortInfoIn, kPortInfoSize, kPortInfoSize,
         [this](HandleId, In in, Out out, std::size_t& n) { return port_info(in, out, n); }},
    };
    // The host's own query and workloads serve the tests and the benchmarks against the
    // emulated host, for root only; a daemon on the kernel's host does not offer them.
    if (host_->kind() == host_control::kHostEmulated) {
        table.insert(table.end(), {
                                      {host_control::kVbusQueryPort, host_control::kQueryIn,
                                       host_control::kQueryIn, host_control::kPortStateSize,
                                       host_control::kPortStateSize,
                                       [this](HandleId h, In in, Out out, std::size_t& n) {
                                           // Root is checked at each call, by the handle that
                                           // makes it, not when the table is built.
                                           return by_root(h) ? query(in, out, n) : EPERM;
                                       }},
                                      {host_control::kVbusRunWorkload, host_control::kWorkloadSize,
                                       host_control::kWorkloadSizeWithDepth, 0, 0,
                                       [this](HandleId h, In in, Out, std::size_t& n) {
                                           n = 0;
                                           return by_root(h) ? workload(in) : EPERM;
                                       }},
                                  });
    }
    return table;
}

devio::ServerCallbacks VbusDriver::callbacks() {
    devio::ServerCallbacks c;
    c.on_read = [this](HandleId h, devio::ReadId r, std::size_t capacity) {
        relay_.on_read(h, r, capacity);
    };
    // Replies and closes pass through the driver because both can release ports; reads and cancels
    // change no port and go straight to the relay.
    c.on_write = [this](HandleId h, const devio::WrittenMessage& m) { return take_reply(h, m); };
    c.on_cancel = [this](HandleId h, devio::ReadId r) { relay_.on_cancel(h, r); };
    c.on_closed = [this](HandleId h) { handle_closed(h); };
    return c;
}

int VbusDriver::port_status(std::span<std::uint8_t> out, std::size_t& returned) {
    // The byte's index is the port number: with only port 3 plugged in, byte 3 is 1 and the rest
    // are 0.
    for (int port = 1; port <= kPorts; ++port) out[port] = ports_[port].used ? 1 : 0;
    out[0] = 0;
    returned = kPortStatusSize;
    return 0;
}

int VbusDriver::plugin(HandleId handle, std::span<const std::uint8_t> in) {
    PluginRecord r;
    // A successful parse guarantees a port from 1 to kPorts, so the index below needs no check of
    // its own.
    if (int e = parse_plugin(in, r)) return e;
    Port& port = ports_[r.port];
    if (port.used) return EBUSY;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
    // Room for the replies a host keeps in flight, so that handing one over never
    // stalls the daemon's loop while the host is still busy with the previous one.
    for (int fd : pair)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kPortBufferBytes, sizeof kPortBufferBytes);
    usbip::ImportedDevice device;
    // devid carries two numbers: 0x00030005 gives busnum 3 and devnum 5.
    device.busnum = r.devid >> 16;
    device.devnum = r.devid & 0xFFFF;
    device.speed = r.speed;
    device.vendor = r.vendor;
    device.product = r.product;
    device.bcd_device = r.bcd_device;
    device.num_interfaces = r.interfaces;
    // A negative result is a negated errno value, and both ends of the pair are still ours to
    // close. From a successful attach on, pair[1] belongs to the host.
    int id = host_->attach(pair[1], device);
    if (id < 0) {
        close(pair[0]);
        close(pair[1]);
        return -id;
    }
    if (int e = relay_.add_port(r.port, handle, pair[0])) {
        // Undoes the attach; only pair[0] is closed here, since the host has the other end.
        host_->detach(id);
        close(pair[0]);
        return e;
    }
    // Filled last, so that a failure above leaves the slot free. The uid is stored now for unplug
    // to compare later, and the empty strings stand until the owner describes the port.
    port = Port{true, handle, uid_of_ ? uid_of_(handle) : 0, id, pair[0], r, "", ""};
    return 0;
}

int VbusDriver::unplug(HandleId handle, std::span<const std::uint8_t> in) {
    int port = 0;
    if (int e = parse_unplug(in, port)) return e;
    // Every unplug request is logged, so that a client unplugging a port twice shows.
    if (!ports_[port].used) {
        drivers::log_line(drivers::LogLevel::Warning, "unplug of port %d refused: not plugged in",
                          port);
        return ENODEV;
    }
    const uid_t uid = uid_of_ ? uid_of_(handle) : 0;
    const uid_t owner = ports_[port].owner_uid;
    // With port 3 plugged in by uid 1000, another handle of uid 1000 passes here, as does root,
    // while uid 1001 needs detach_any_ to return 0. Without uid_of_ every uid is 0 and every
    // handle passes.
    if (handle != ports_[port].owner && uid != 0 && uid != owner) {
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
                          "unplug of port %d by uid %u, who may detach any (uid %u plugged it in)",
                          port, static_cast<unsigned>(uid), static_cast<unsigned>(owner));
    } else {
        drivers::log_line(drivers::LogLevel::Info, "unplug of port %d", port);
    }
    release(port);
    return 0;
}

void VbusDriver::release(int number) {
    Port& port = ports_[number];
    if (!port.used) return;
    // The relay must let go of the descriptor before it is closed, or it would still be watching a
    // number the system may hand out again. Resetting the slot comes last, as it wipes host_id and
    // fd.
    relay_.remove_port(number);
    host_->detach(port.host_id);
    close(port.fd);
    port = Port{};
}

void VbusDriver::release_owned(HandleId handle) {
    for (int port = 1; port <= kPorts; ++port)
        if (ports_[port].used && ports_[port].owner == handle) release(port);
}

void VbusDriver::handle_closed(HandleId handle) {
    // The ports go first, so that no port of the relay still names this handle as its owner when
    // the relay is told it closed.
    release_owned(handle);
    relay_.handle_closed(handle);
}

// A refused reply ends every transfer of the handle (the device I/O server's rule), so
// its ports can carry nothing more: they go at once, and their hosts fail what waits.
int VbusDriver::take_reply(HandleId handle, const devio::WrittenMessage& message) {
    const int error = relay_.on_write(handle, message);
    if (error != 0) {
        drivers::log_line(drivers::LogLevel::Warning,
                          "a reply of %zu bytes refused (%d); unplugging its ports", message.size(),
                          error);
        release_owned(handle);
    }
    return error;
}

int VbusDriver::describe(HandleId handle, std::span<const std::uint8_t> in) {
    PortDescription d;
    if (int e = parse_describe(in, d)) return e;
    Port& port = ports_[d.port];
    if (!port.used) return ENODEV;
    // Stricter than unplug: neither root nor another handle of the same uid may describe the port.
    // A later description replaces the earlier one.
    if (port.owner != handle) return EPERM;
    port.busid = std::move(d.busid);
    port.host = std::move(d.host);
    return 0;
}

int VbusDriver::port_info(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                          std::size_t& returned) {
    const std::uint32_t number = platform::load_le32(in.data());
    // The range is tested before the index is used. A free or impossible number, such as 200, is
    // no error: the answer is a record for port 0.
    const bool used =
        number >= 1 && number <= static_cast<std::uint32_t>(kPorts) && ports_[number].used;
    const Port& port = used ? ports_[number] : ports_[0];
    put_port_info(used ? static_cast<int>(number) : 0, port.record, port.busid, port.host,
                  out.first<kPortInfoSize>());
    returned = kPortInfoSize;
    return 0;
}

int VbusDriver::query(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                      std::size_t& returned) {
    std::uint32_t number = platform::load_le32(in.data());
    PortState state;
    if (number < 1 || number > static_cast<std::uint32_t>(kPorts) || !ports_[number].used ||
        !host_->query(ports_[number].host_id, state)) {
        // Discards whatever a failed query left in state, so the caller gets a default state
        // carrying just the host's kind, and success.
        state = PortState{};
        state.host = host_->kind();
    }
    put_port_state(state, out);
    returned = host_control::kPortStateSize;
    return 0;
}

int VbusDriver::workload(std::span<const std::uint8_t> in) {
    std::uint32_t number = 0;
    Workload work;
    if (int e = parse_workload(in, number, work)) return e;
    // Unlike query, a port that is not plugged in is an error here, as there is nothing to run the
    // work on.
    if (number < 1 || number > static_cast<std::uint32_t>(kPorts) || !ports_[number].used)
        return ENODEV;
    return host_->run_workload(ports_[number].host_id, work);
}

}  // namespace drivers::vbus
