// CAN trace recorder on pass-thru channels: opens raw CAN connections of its own on the interface
// (independent of the connections that the network check uses to talk on the bus), reads every frame
// the device receives or transmits and hands them to the trace file writer.
//
// The recorder reaches the pass-thru library through its own table of entry points. A channel whose
// device or connection cannot be opened simply delivers no frames.
#pragma once

#include "activity/bus/CanLogger.h"
#include "common/J2534.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Jov::Platform {
class DynamicLibrary;
}

struct CAN_LOG_INFO {
    std::int32_t netNumber = 0;
    std::uint32_t bitRate = 0;
    std::uint32_t channelFlags = 0;
    std::uint32_t deviceId = 0;
    std::uint32_t channelId = 0;
    std::uint32_t reserved = 0;
    std::uint32_t label = 0;
    std::uint32_t framesRead = 0;
    double lastFrameTime = 0.0;
    // Device time stamps are 32-bit microseconds and wrap after about 71.6 minutes; the recorder counts
    // the wraps so that the trace's time keeps running.
    std::uint32_t lastTimestamp = 0;
    std::uint64_t timestampWraps = 0;
    bool opened = false;
};

// The trace channel label of a CAN net number: 1 for nets 0, 21, 72; 2 for 1, 22, 73; 3 for 2, 74;
// 4 for 3, 75; otherwise 0.
std::uint32_t ChannelLabelOfNet(std::int32_t netNumber);

class CJovBasicCANLogger : public CJovCanLogger {
public:
    static constexpr std::uint32_t kConnectFlags = 0x800;     // CAN_ID_BOTH: 11- and 29-bit frames
    static constexpr std::uint32_t kTraceChannelFlags = 0x9000;
    // With several channels a turn takes at most this many frames of each, so that frames of one
    // channel never run far ahead of another's in the time-sorted queue.
    static constexpr int kFramesPerChannelAndTurn = 20;
    // A channel alone takes up to this many in a turn (more than a 1 Mbit/s bus carries in a read's
    // time-out): with one channel the trace does not depend on how many frames a turn takes.
    static constexpr int kFramesPerTurnAlone = 100;

    explicit CJovBasicCANLogger(const std::string& deviceName);
    ~CJovBasicCANLogger() override;

    void AddChannel(std::uint32_t bitRate, std::int32_t netNumber, std::uint32_t channelFlags);

    // The device name and protocol a channel of this recorder opens.
    struct ChannelTarget {
        std::string deviceName;
        std::uint32_t protocolId;
    };
    ChannelTarget TargetOf(const CAN_LOG_INFO& channel) const;

    // Frames asked for in one read (1 to kFramesPerTurnAlone, that many at first; set before Start). A
    // read waits until it has them or its time-out has passed, so the busier the bus, the more frames
    // a wake-up brings. The limits of a turn stay, so the trace does not depend on it.
    void SetFramesPerRead(int frames);
    int FramesPerRead() const { return m_framesPerRead; }

protected:
    void OpenChannels() override;
    bool ReadChannels() override;
    void CloseChannels() override;

private:
    struct EntryPoints {
        PTOPEN PassThruOpen = nullptr;
        PTCLOSE PassThruClose = nullptr;
        PTCONNECT PassThruConnect = nullptr;
        PTDISCONNECT PassThruDisconnect = nullptr;
        PTREADMSGS PassThruReadMsgs = nullptr;
        PTWRITEMSGS PassThruWriteMsgs = nullptr;
        PTSTARTPERIODICMSG PassThruStartPeriodicMsg = nullptr;
        PTSTOPPERIODICMSG PassThruStopPeriodicMsg = nullptr;
        PTSTARTMSGFILTER PassThruStartMsgFilter = nullptr;
        PTSTOPMSGFILTER PassThruStopMsgFilter = nullptr;
        PTSETPROGRAMMINGVOLTAGE PassThruSetProgrammingVoltage = nullptr;
        PTREADVERSION PassThruReadVersion = nullptr;
        PTGETLASTERROR PassThruGetLastError = nullptr;
        PTIOCTL PassThruIoctl = nullptr;
        PTREADMSGSCANEX4 PassThruReadMsgsCanEx4 = nullptr; // optional
    };

    void LoadEntryPoints();
    void CloseDevices();
    // Queues one frame read from the channel; false for a record that is no CAN frame.
    bool TakeFrame(CAN_LOG_INFO& channel, const PASSTHRU_MSG& msg);

    std::unique_ptr<Jov::Platform::DynamicLibrary> m_library;
    EntryPoints m_api;
    std::string m_deviceName; // at most 255 bytes
    std::vector<CAN_LOG_INFO> m_channels; // set up before Start; then used by the recorder thread only
    int m_framesPerRead = kFramesPerTurnAlone;
    std::vector<PASSTHRU_MSG> m_readBuffer; // kFramesPerTurnAlone records; recorder thread only
};
