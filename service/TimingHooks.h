// Where the device service tells its timing recorder about the marker words of CAN messages: the
// words clients write (acted on before they are removed) and the running numbers put into received
// frames. Until a recorder is installed the calls do nothing, so the channel code never depends on it.
#pragma once

#include <cstdint>

namespace Jov::Dax::ServiceExecutable {

// Record kinds: the I/O thread's look at the leading CAN messages of a write, a received frame's
// running number, and a CAN message of a write as its marker word goes.
inline constexpr std::uint32_t kTimingKindWriteTaken = 1;
inline constexpr std::uint32_t kTimingKindFrameReceived = 3;
inline constexpr std::uint32_t kTimingKindMessageSent = 4;

class ITimingRecorder {
public:
    virtual ~ITimingRecorder() = default;
    virtual void Flush() = 0;
    virtual void Open() = 0;
    virtual void Record(std::uint32_t kind, std::uint32_t value) = 0;
};

// The recorder must outlive every device; null removes it.
void SetTimingRecorder(ITimingRecorder* recorder);

// A written marker word: 0xFFFFFFFF flushes the recorder, 0x80000000 opens its file, anything else
// is recorded with `kind`.
void ActOnTptMarker(std::uint32_t kind, std::uint32_t marker);
// A received frame's running number.
void RecordReceivedMarker(std::uint32_t value);

} // namespace Jov::Dax::ServiceExecutable
