#include "drivers/ude/ude_driver.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "drivers/host/daemon.h"
#include "drivers/host/host_control.h"
#include "drivers/ude/ude_records.h"
#include "platform/byte_order.h"

namespace drivers::ude {

using platform::devio::ControlEntry;
using platform::devio::HandleId;

UdeDriver::UdeDriver(std::unique_ptr<Host> host, int import_time_limit_ms)
    : host_(std::move(host)), import_time_limit_ms_(import_time_limit_ms) {
    // Devices this driver attached before it was started again, on the ports it gave them.
    for (RecoveredDevice& r : host_->recovered()) {
        int port = r.owner_port >= 1 && r.owner_port <= kMaxHeld && !held_.count(r.owner_port)
                       ? r.owner_port
                       : free_port();
        if (port < 0) break;
        held_[port] = Held{r.device.busid, r.service, r.host, r.device, r.id};
    }
}

UdeDriver::~UdeDriver() {
    release_all();
}

void UdeDriver::release_all() {
    for (auto& [port, held] : held_) host_->detach(held.host_id);
    held_.clear();
}

std::vector<ControlEntry> UdeDriver::controls() {
    using Out = std::span<std::uint8_t>;
    using In = std::span<const std::uint8_t>;
    return {
        {kPlugin, kPluginSize, kPluginSize, kPluginReplySize,
         [this](HandleId, In in, Out out, std::size_t& n) { return plugin(in, out, n); }},
        {kUnplug, kUnplugSize, kUnplugSize, 0,
         [this](HandleId, In in, Out, std::size_t& n) {
             n = 0;
             return unplug(in);
         }},
        {kListImported, kListHeaderSize, kListHeaderSize, kListHeaderSize,
         [this](HandleId, In, Out out, std::size_t& n) { return list(out, n); }},
        {host_control::kUdeQueryPort, host_control::kQueryIn, host_control::kQueryIn,
         host_control::kPortStateSize,
         [this](HandleId, In in, Out out, std::size_t& n) { return query(in, out, n); }},
        {host_control::kUdeRunWorkload, host_control::kWorkloadSize,
         host_control::kWorkloadSizeWithDepth, 0,
         [this](HandleId, In in, Out, std::size_t& n) {
             n = 0;
             return workload(in);
         }},
    };
}

int UdeDriver::free_port() const {
    int port = 1;
    for (const auto& [used, held] : held_) {
        if (used != port) break;
        ++port;
    }
    return port <= kMaxHeld ? port : -1;
}

void UdeDriver::release_gone() {
    for (auto it = held_.begin(); it != held_.end();) {
        if (host_->gone(it->second.host_id)) {
            host_->detach(it->second.host_id);
            it = held_.erase(it);
        } else {
            ++it;
        }
    }
}

int UdeDriver::plugin(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                      std::size_t& returned) {
    PluginRequest request;
    if (int e = parse_plugin(in, request)) return e;
    release_gone();
    int port = free_port();
    if (port < 0) return ENOSPC;
    ImportResult imported;
    if (int e = import_device(request.host, request.service, request.busid, import_time_limit_ms_,
                              imported)) {
        std::fprintf(stderr, "usbip_ude: import of %s from %s:%s failed: %s\n",
                     request.busid.c_str(), request.host.c_str(), request.service.c_str(),
                     std::strerror(e));
        // ETIMEDOUT would read as "the driver did not answer" to the client.
        return e == ETIMEDOUT ? EHOSTDOWN : e;
    }
    int id = host_->attach(imported.fd, imported.device);
    if (id < 0) {
        close(imported.fd);
        return -id;
    }
    held_[port] = Held{request.busid, request.service, request.host, imported.device, id};
    host_->describe(id, port, request.host, request.service);
    platform::store_le32(out.data(), kPluginSize);
    platform::store_le32(out.data() + 4, static_cast<std::uint32_t>(port));
    returned = kPluginReplySize;
    return 0;
}

int UdeDriver::unplug(std::span<const std::uint8_t> in) {
    std::int32_t port = 0;
    if (int e = parse_unplug(in, port)) return e;
    auto it = held_.find(port);
    if (it == held_.end()) return ENOENT;
    host_->detach(it->second.host_id);
    held_.erase(it);
    return 0;
}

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
    platform::store_le32(out.data(), static_cast<std::uint32_t>(returned));
    return 0;
}

int UdeDriver::query(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                     std::size_t& returned) {
    auto it = held_.find(static_cast<int>(platform::load_le32(in.data())));
    PortState state;
    if (it == held_.end() || !host_->query(it->second.host_id, state)) {
        state = PortState{};
        state.host = host_->kind();
    }
    put_port_state(state, out);
    returned = host_control::kPortStateSize;
    return 0;
}

int UdeDriver::workload(std::span<const std::uint8_t> in) {
    std::uint32_t port = 0;
    Workload work;
    if (int e = parse_workload(in, port, work)) return e;
    auto it = held_.find(static_cast<int>(port));
    if (it == held_.end()) return ENODEV;
    return host_->run_workload(it->second.host_id, work);
}

}  // namespace drivers::ude
