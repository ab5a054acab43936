// Connection type 1: records a CAN trace of the interface into an ".asc" file, without any ISO 11783
// activity. Action 0 starts a recording (a running one is stopped first), action 1 stops it and closes
// the file.
#pragma once

#include "activity/frame/Protocol.h"
#include "activity/frame/TraceParameters.h"

#include <cstdint>
#include <memory>
#include <string>

class CJovBasicCANLogger;

namespace TraceStatus {
inline constexpr std::int32_t kTraceStarted = 103;
inline constexpr std::int32_t kTraceStopped = 105;
} // namespace TraceStatus

class TraceProt final : public CProtocol {
public:
    static constexpr std::int32_t kActionStart = 0;
    static constexpr std::int32_t kActionStop = 1;
    static constexpr std::uint32_t kTraceChannelFlags = 0x9000;

    TraceProt();
    ~TraceProt() override;

    std::int32_t StartAction(std::int32_t action, const char16_t* path, std::int32_t bitRate, const char* deviceName,
                             std::int32_t reserved1, std::int32_t reserved2, std::int32_t dataSize, const void* data,
                             std::int32_t secondSize, const void* secondBlock, void* resultBuffer) override;

private:
    void StartTrace(const TraceParameters& parameters, std::int32_t bitRate, const char* deviceName);
    void StopTrace();

    std::unique_ptr<CJovBasicCANLogger> m_pLogger; // the running recorder; touched only inside StartAction
    std::mutex m_actionLock;                        // actions may come from more than one host thread
};
