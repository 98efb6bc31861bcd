// Who may use a driver daemon, put in front of its requests: at start the daemon finds
// out whether the system has a polkit authority and says once which gate is in force;
// then every request of its table, and every read and write, runs only once the gate
// (access_gate.h) has allowed the handle the action it needs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "devio/server/devio_server.h"
#include "drivers/host/access_gate.h"
#include "drivers/host/daemon.h"

namespace drivers {

class DaemonAccess {
  public:
    // Asks the system bus for polkit (a short wait, before the loop runs) and logs the
    // gate chosen. $TALV_POLKIT=off chooses the group gate without asking.
    static std::shared_ptr<DaemonAccess> choose();
    explicit DaemonAccess(std::unique_ptr<PolkitAuthority> authority);

    bool asks_polkit() const { return gate_.asks_polkit(); }

    // Puts `config`'s requests behind the gate: each request code needs the action
    // `actions` names for it (Attach when it names none), and a handle's reads, writes
    // and shared ring need any action allowed. With polkit every local user may connect.
    void guard(devio::Server& server, devio::ServerConfig& config,
               const std::map<std::uint32_t, Action>& actions = {});

    // Inside a request's handler that needs more than its entry's action (detaching
    // another user's device): 0 when the handle may do `action`; EACCES when it may
    // not (the refusal names the action); kAsked when polkit is being asked, and the
    // handler must return at once: the request is served again once polkit answers.
    static constexpr int kAsked = kRequestHeld;
    int demand(devio::HandleId handle, Action action);

    // The work of each tick of the daemon's loop: what has come from polkit and its
    // time-outs, and the handles whose unauthorised time is over. Between ticks the
    // authority's descriptor is watched on the loop, so answers are taken as they come.
    void tick();

    // What a driver asks before it detaches a device another uid attached.
    DetachAnyCheck detach_any_check();

  private:
    void process();
    // Watches the authority's descriptor, which changes when the bus is opened again.
    void sync_watch();

    AccessGate gate_;
    devio::Server* server_ = nullptr;
    int watched_ = -1;
    std::uint64_t watched_opening_ = 0;
};

}  // namespace drivers
