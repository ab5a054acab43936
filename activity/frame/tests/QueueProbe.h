// A connection with no actions of its own, for looking at the status queue: the caller plays the
// running action and its posters.
#pragma once

#include <cstdint>

#include "activity/frame/Protocol.h"

class QueueProbe : public CProtocol {
public:
    std::int32_t StartAction(std::int32_t, const char16_t*, std::int32_t, const char*, std::int32_t, std::int32_t,
                             std::int32_t, const void*, std::int32_t, const void*, void*) override
    {
        return 0;
    }
    using CProtocol::ClearStopRequest;
    using CProtocol::LastStatusCode;
    using CProtocol::LastStatusText;
    using CProtocol::SetActionRunning;
};
