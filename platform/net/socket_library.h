// Start-up and clean-up of the socket library, with a requested version.
#pragma once

#include <cstdint>

namespace platform::net {

struct LibraryVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
};

// Starts the socket library for the requested version. Returns 0 and the granted
// version (always the requested one when it is 1.1 or 2.x), or a nonzero error.
// Every successful start-up is matched by one library_cleanup().
int library_startup(LibraryVersion requested, LibraryVersion& granted);
void library_cleanup();

// Test seam: while set, library_startup fails.
void set_library_startup_fails(bool fails);

}  // namespace platform::net
