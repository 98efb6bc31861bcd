/*
 * Puts an access gate in front of a server's connections, requests and transfers by wrapping the
 * callbacks and handlers in its configuration. guard() has to run before any demand() or tick(),
 * because it stores the server pointer they both use. A request that needs an answer from polkit
 * is held, and the gate's callback later resumes its handle so that it runs again from the start.
 * Answers come in through a descriptor watched on the server's loop, with tick() as the regular
 * fallback that also closes handles whose time is over.
 */
#include "drivers/host/daemon_access.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "devio/wire/frame.h"
#include "drivers/host/daemon_log.h"

namespace drivers {

std::shared_ptr<DaemonAccess> DaemonAccess::choose() {
    std::string why;
    std::unique_ptr<PolkitAuthority> authority;
    const char* setting = std::getenv("TALV_POLKIT");
    if (setting != nullptr && std::strcmp(setting, "off") == 0)
        why = "TALV_POLKIT=off";
    else
        authority = PolkitAuthority::connect({}, why);
    if (authority)
        log_line(LogLevel::Info,
                 "polkit decides who may attach (org.talverinoksum.*); every local user may "
                 "connect");
    else
        log_line(LogLevel::Warning,
                 "no polkit authority (%s): only root, this daemon's user and the members of "
                 "group %s may use this driver",
                 why.c_str(), devio::devio_group_name().c_str());
    return std::make_shared<DaemonAccess>(std::move(authority));
}

DaemonAccess::DaemonAccess(std::unique_ptr<PolkitAuthority> authority)
    : gate_(std::move(authority)) {}

void DaemonAccess::guard(devio::Server& server, devio::ServerConfig& config,
                         const std::map<std::uint32_t, Action>& actions) {
    server_ = &server;
    config.open_to_all = gate_.asks_polkit();
    auto& callbacks = config.callbacks;

    callbacks.on_admit = [this](devio::HandleId handle, int socket, unsigned uid) {
        return gate_.open(handle, socket, uid);
    };
    callbacks.on_hello = [this](devio::HandleId handle, std::uint32_t flags) {
        gate_.set_interactive(handle, (flags & devio::frame::kHelloAllowInteraction) != 0);
    };
    callbacks.may_transfer = [this](devio::HandleId handle) { return gate_.authorised(handle); };
    // Only on_closed is chained: the driver's own callback still runs, after the gate has dropped
    // the handle. Whatever was set for on_admit, on_hello or may_transfer is replaced.
    auto closed = std::move(callbacks.on_closed);
    callbacks.on_closed = [this, closed](devio::HandleId handle) {
        gate_.close(handle);
        if (closed) closed(handle);
    };

    for (devio::ControlEntry& entry : config.controls) {
        const auto named = actions.find(entry.code);
        const Action action = named != actions.end() ? named->second : Action::Attach;
        // The capture moves the old handler into `inner` before the assignment replaces
        // entry.handler, so the wrapper never calls itself.
        entry.handler = [this, action, inner = std::move(entry.handler)](
                            devio::HandleId handle, std::span<const std::uint8_t> in,
                            std::span<std::uint8_t> out, std::size_t& returned) {
            const int allowed = demand(handle, action);
            // The 0 for kAsked does not mean the request succeeded: demand() has already put it on
            // hold, and `inner` has not run.
            if (allowed != 0) return allowed == kAsked ? 0 : allowed;
            return inner(handle, in, out, returned);
        };
    }
}

int DaemonAccess::demand(devio::HandleId handle, Action action) {
    devio::Server* server = server_;
    switch (gate_.ask(handle, action, [server, handle] { server->resume(handle); })) {
        case AccessGate::Decision::Allowed:
            return 0;
        case AccessGate::Decision::Waiting:
            sync_watch();  // the question may have opened the bus again
            server->hold();
            return kAsked;
        case AccessGate::Decision::Refused:
            break;
    }
    const std::string detail = gate_.refusal_detail(handle, action);
    if (!detail.empty())
        log_line(LogLevel::Info, "handle %llu: %s: %s", static_cast<unsigned long long>(handle),
                 refusal_text(action).c_str(), detail.c_str());
    server->refuse_action(static_cast<std::uint32_t>(action));
    return EACCES;
}

void DaemonAccess::process() {
    gate_.process();
    sync_watch();
}

void DaemonAccess::sync_watch() {
    const int fd = gate_.fd();
    const std::uint64_t opening = gate_.openings();
    // The descriptor number alone is not enough: a bus closed as 7 and opened again as 7 looks
    // unchanged, and only the count of openings shows that the watch belongs to the old one.
    if ((fd == watched_ && opening == watched_opening_) || server_ == nullptr) return;
    // Right after the bus closed its descriptor, before anything can take its number.
    if (watched_ >= 0) server_->remove_watch(watched_);
    // Cleared first, so that if add_watch() fails the next call sees a difference and tries again.
    watched_ = -1;
    if (fd >= 0 && server_->add_watch(fd, [this] { process(); }) == 0) {
        watched_ = fd;
        watched_opening_ = opening;
    }
}

DetachAnyCheck DaemonAccess::detach_any_check() {
    return [this](devio::HandleId handle) { return demand(handle, Action::DetachAny); };
}

void DaemonAccess::tick() {
    // Answers that have already arrived are taken before the expired handles are picked.
    process();
    auto next = AccessGate::Clock::time_point::max();
    for (devio::HandleId handle : gate_.expired(AccessGate::Clock::now(), next))
        server_->close_handle(handle);
}

}  // namespace drivers
