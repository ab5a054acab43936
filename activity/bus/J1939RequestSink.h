// Where the network observer puts the requests it builds: the request queue in a check, a recorder in
// tests that look at what was queued without a bus.
#pragma once

#include "activity/bus/J1939Request.h"

#include <cstdint>
#include <optional>

class IJ1939RequestSink {
public:
    virtual ~IJ1939RequestSink() = default;
    virtual void AddRequest(const J1939Request& request) = 0;
    // The address the requests go out from, or none while no claim stands: an acknowledgement answers
    // the requester whose address it names.
    virtual std::optional<std::uint8_t> OwnAddress() const = 0;
    // The time stamp of the last Address Claimed of the check's own that was seen on the bus (the
    // library's claim, or its defence of the address), or none: the own address is the check's again
    // once a claim of its own follows another NAME's claim of it.
    virtual std::optional<std::uint32_t> OwnClaimStamp() const = 0;
};
