// Why a request to a host controller driver did not do what was asked: what the inner
// layers hand up, so that the caller can tell the user the actual cause.
#pragma once

enum class DriverFault {
    None,
    Absent,      // no device of the driver's class is present
    OpenFailed,  // present, but it could not be opened (`error`: why)
    Refused,     // the driver answered the request with an error (`error`: which)
    BadAnswer,   // the driver answered with a reply of another length
    NoFreeSlot,  // every attach slot of the older driver is booked
    NoSuchItem,  // no device under the port or slot named
};

struct DriverReason {
    DriverFault fault = DriverFault::None;
    int error = 0;  // an errno value (or a devio::kErr* code); 0 when none
};
