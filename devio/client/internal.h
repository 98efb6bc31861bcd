// What the client side's files share beyond devio.h: the thread's last error and the
// sources an event polls beside itself.
#pragma once

#include <cstdint>
#include <functional>

namespace devio {

void set_last_error(int error);

class Event;

// An operation that completes into `event` without a thread of its own attaches its
// descriptor as a source of the event: wait_any then polls `fd` beside the event and,
// when it is readable (or has hung up), runs `pump` on the waiting thread. The pump
// takes what has arrived and sets the event once the operation has ended. It may run
// on several threads at once and after the source has been detached, so it must hold
// what it touches. Returns a token for detach_source (never 0).
std::uint64_t attach_source(Event& event, int fd, std::function<void()> pump);
void detach_source(Event& event, std::uint64_t token);

}  // namespace devio
