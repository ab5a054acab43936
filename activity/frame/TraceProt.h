// Connection type 1: records a CAN trace of the interface into an ".asc" file, without any ISO 11783
// activity. Action 0 starts a recording (a running one is stopped first), action 1 stops it and closes
// the file.
#pragma once

#include "activity/frame/Protocol.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

class CJovBasicCANLogger;

// The data block of action 0: UTF-16 texts, zero-terminated within zero-filled fields.
struct TraceParameters {
    static constexpr std::size_t kSize = 3084;
    static constexpr std::size_t kTracePathOffset = 0;       // WCHAR[260], path without extension
    static constexpr std::size_t kTracePathUnits = 260;
    static constexpr std::size_t kNetNumberOffset = 520;     // int32
    static constexpr std::size_t kTraceComment1Offset = 524; // WCHAR[256]
    static constexpr std::size_t kTraceComment1Units = 256;
    static constexpr std::size_t kTraceComment2Offset = 1036; // WCHAR[1024]
    static constexpr std::size_t kTraceComment2Units = 1024;
    static_assert(kTraceComment2Offset + 2 * kTraceComment2Units == kSize);

    std::u16string tracePath;
    std::int32_t netNumber = 0;
    std::u16string traceComment1;
    std::u16string traceComment2;

    static TraceParameters Parse(std::span<const std::uint8_t> block);
    std::vector<std::uint8_t> Serialize() const;
};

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
