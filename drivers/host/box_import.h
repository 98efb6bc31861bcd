// Takes one device over from a box: connect to its USB/IP service, OP_REQ_IMPORT, check
// the answer. The connection then carries the device's URBs and goes to a host.
#pragma once

#include <string>

#include "drivers/host/usbip_wire.h"

namespace drivers {

// Whole import, connect included, never takes longer than this by default: the tool's
// plug-in request gives up after two seconds.
inline constexpr int kImportTimeLimitMs = 1500;

struct ImportResult {
    int fd = -1;  // connected, blocking, close-on-exec; owned by the caller on success
    ImportedDevice device;
};

// 0 with `out` filled, or an errno value with nothing left open:
//   ETIMEDOUT     no connection or no whole answer within time_limit_ms
//   ECONNREFUSED  (or another connect error) nobody serves host:service
//   EHOSTUNREACH  the host text does not resolve
//   ENODEV        the box refused the import (nonzero status)
//   ECONNRESET    the box closed the connection before the whole answer
//   EPROTO        wrong version or code, or the answer names another bus id
//   EINVAL        empty bus id or one that does not fit the request
int import_device(const std::string& host, const std::string& service, const std::string& busid,
                  int time_limit_ms, ImportResult& out);

}  // namespace drivers
