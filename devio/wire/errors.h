// The errno values that carry a meaning of their own between a driver and a program, in
// a frame's error field, a ring slot's status and a failed call alike.
#pragma once

#include <cerrno>
#include <cstdint>

namespace devio {

inline constexpr int kErrPending = EINPROGRESS;      // overlapped operation not complete yet
inline constexpr int kErrCancelled = ECANCELED;      // cancelled by cancel() or close()
inline constexpr int kErrTimedOut = ETIMEDOUT;       // the driver did not answer in time
inline constexpr int kErrGone = EPIPE;               // the driver closed the handle or died
inline constexpr int kErrDenied = EACCES;            // the driver refused this process
inline constexpr int kErrNotFound = ENOENT;          // no such device path
inline constexpr int kErrTooMany = EMFILE;           // this user holds all the handles it may
inline constexpr int kErrNoRoom = ENOBUFS;           // too many reads pending on the handle
inline constexpr int kErrVersion = EPROTONOSUPPORT;  // the driver speaks another protocol

// A plausible errno value from the daemon (a frame's or a ring slot's); anything else is
// garbage.
inline bool plausible_error(std::uint32_t e) {
    return e < 4096;
}

}  // namespace devio
