#include "platform/net/socket_library.h"

#include <atomic>

namespace platform::net {
namespace {
std::atomic<bool> g_startup_fails{false};
std::atomic<int> g_users{0};
}  // namespace

int library_startup(LibraryVersion requested, LibraryVersion& granted) {
    if (g_startup_fails.load()) return -1;
    // POSIX sockets need no start-up; grant what the two supported versions ask for.
    bool supported = (requested.major == 1 && requested.minor == 1) || requested.major == 2;
    if (!supported) return -1;
    granted = requested;
    g_users.fetch_add(1);
    return 0;
}

void library_cleanup() {
    if (g_users.load() > 0) g_users.fetch_sub(1);
}

void set_library_startup_fails(bool fails) {
    g_startup_fails.store(fails);
}

}  // namespace platform::net
