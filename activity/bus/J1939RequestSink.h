// Where the network observer puts the requests it builds: the request queue in a check, a recorder in
// tests that look at what was queued without a bus.
#pragma once

#include "activity/bus/J1939Request.h"

class IJ1939RequestSink {
public:
    virtual ~IJ1939RequestSink() = default;
    virtual void AddRequest(const J1939Request& request) = 0;
};
