#include "activity/frame/TraceProt.h"

#include "activity/bus/BasicCanLogger.h"
#include "activity/frame/Helpers.h"

namespace {

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kNullParameter = 3;
constexpr std::int32_t kWrongBlockSize = 12;
// As the other connection types answer an action they do not know: never a success that did nothing.
constexpr std::int32_t kUnknownAction = 6;

} // namespace

TraceProt::TraceProt() = default;

TraceProt::~TraceProt()
{
    // Ends a running recording without a status record: the recorder stops its thread and closes the
    // file with its end line.
    std::lock_guard lock(m_actionLock);
    m_pLogger.reset();
}

std::int32_t TraceProt::StartAction(std::int32_t action, const char16_t* /*path*/, std::int32_t bitRate,
                                    const char* deviceName, std::int32_t, std::int32_t, std::int32_t dataSize,
                                    const void* data, std::int32_t, const void*, void*)
{
    std::lock_guard lock(m_actionLock);
    // The connection counts as busy only inside this call.
    SetActionRunning(true);
    std::int32_t result = kOk;
    if (action == kActionStart) {
        if (data == nullptr) {
            result = kNullParameter;
        } else if (dataSize != static_cast<std::int32_t>(TraceParameters::kSize)) {
            result = kWrongBlockSize;
        } else {
            const auto parameters = TraceParameters::Parse({static_cast<const std::uint8_t*>(data), TraceParameters::kSize});
            StartTrace(parameters, bitRate, deviceName);
        }
    } else if (action == kActionStop) {
        StopTrace();
    } else {
        result = kUnknownAction;
    }
    SetActionRunning(false);
    return result;
}

void TraceProt::StartTrace(const TraceParameters& parameters, std::int32_t bitRate, const char* deviceName)
{
    const std::string device = GetCanDeviceName(deviceName, parameters.netNumber);
    StopTrace();
    ReportStatus(TraceStatus::kTraceStarted, 0, u"", 0);
    m_pLogger = std::make_unique<CJovBasicCANLogger>(device);
    m_pLogger->AddChannel(static_cast<std::uint32_t>(bitRate), parameters.netNumber, kTraceChannelFlags);
    // A file that cannot be opened gives no error: the recorder runs and writes nothing.
    m_pLogger->Open(parameters.tracePath, CanLoggerFormat::kAsc, CanLoggerFormat::kAbsoluteTime, false, false,
                    parameters.traceComment1, parameters.traceComment2);
    m_pLogger->Start();
}

void TraceProt::StopTrace()
{
    if (!m_pLogger)
        return;
    ReportStatus(TraceStatus::kTraceStopped, 0, u"", 0);
    m_pLogger->Stop();
    m_pLogger->Close();
    m_pLogger.reset();
}
