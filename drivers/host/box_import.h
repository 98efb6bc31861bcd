// Takes one device over from a box: connect to its USB/IP service, OP_REQ_IMPORT, check
// the answer. The connection then carries the device's URBs and goes to a host.
#pragma once

#include <sys/types.h>

#include <string>

#include "usbip/usbip_codec.h"

namespace drivers {

// Whole import, connect included, never takes longer than this by default: the tool's
// plug-in request gives up after two seconds, and the answer must reach it before then.
inline constexpr int kImportTimeLimitMs = 1500;

// A name that is not a numeric address is looked up on a thread of its own (the system's
// lookup has no time limit of its own); lookups still running after their import gave
// up keep their thread until they end, so at most this many run at once, and one uid
// runs at most half of them (fair_share.h): another uid's lookup waits for a free one
// within its import's time, and is never refused while its own half is free.
inline constexpr int kMaxLookups = 4;

// A box that vanishes without closing its connection (power cut, cable pulled) is taken
// for gone this long after it last acknowledged anything: idle probes start after
// kKeepIdleS seconds of silence, kKeepCount unanswered probes kKeepIntervalS apart end
// the connection, and unacknowledged data ends it after kUserTimeoutMs.
inline constexpr int kKeepIdleS = 5;
inline constexpr int kKeepIntervalS = 2;
inline constexpr int kKeepCount = 3;
inline constexpr int kUserTimeoutMs = 10000;

struct ImportResult {
    int fd = -1;  // connected, blocking, close-on-exec; owned by the caller on success
    usbip::ImportedDevice device;
};

// 0 with `out` filled, or an errno value with nothing left open:
//   ETIMEDOUT     no connection or no whole answer within time_limit_ms
//   ECANCELED     stop_fd became readable (the daemon is ending)
//   EAGAIN        the host text is a name and `uid` runs its half of the lookups, or
//                 the others run all of them until the time limit
//   ECONNREFUSED  (or another connect error) nobody serves host:service
//   EHOSTUNREACH  the host text does not resolve
//   ENODEV        the box refused the import (nonzero status)
//   ECONNRESET    the box closed the connection before the whole answer
//   EPROTO        wrong version or code, or the answer names another bus id
//   EINVAL        empty bus id or one that does not fit the request
// Every wait ends at the time limit or when stop_fd (-1: none) becomes readable. The
// connection handed out carries the keepalive and user time-out settings above.
// `uid`: who asked, for the share of the lookups.
int import_device(const std::string& host, const std::string& service, const std::string& busid,
                  int time_limit_ms, ImportResult& out, int stop_fd = -1, uid_t uid = 0);

}  // namespace drivers
