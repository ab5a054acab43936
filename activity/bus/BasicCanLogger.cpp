#include "activity/bus/BasicCanLogger.h"

#include "platform/DynamicLibrary.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kDeviceNameLimit = 255;
constexpr std::uint32_t kCanIdBytes = 4;
constexpr std::uint32_t kMaxCanDataBytes = 8;
// A read waits until it has the frames it asks for or this time has passed, so that the recorder wakes
// for batches, fewer times the busier the bus is, and a stop still ends it soon.
constexpr std::uint32_t kReadTimeoutMs = 10;

} // namespace

std::uint32_t ChannelLabelOfNet(std::int32_t netNumber)
{
    switch (netNumber) {
    case 0: case 21: case 72: return 1;
    case 1: case 22: case 73: return 2;
    case 2: case 74: return 3;
    case 3: case 75: return 4;
    default: return 0;
    }
}

CJovBasicCANLogger::CJovBasicCANLogger(const std::string& deviceName)
    : m_deviceName(deviceName.substr(0, std::min(kDeviceNameLimit, deviceName.find('\0')))), m_readBuffer(kFramesPerTurnAlone)
{
    LoadEntryPoints();
}

CJovBasicCANLogger::~CJovBasicCANLogger()
{
    // The recorder thread reads m_channels and the table: stop it before they go.
    CThread::Stop();
    CloseDevices();
}

void CJovBasicCANLogger::LoadEntryPoints()
{
    const auto folder = Jov::Platform::ModuleFolderOf(reinterpret_cast<const void*>(&ChannelLabelOfNet));
    m_library = Jov::Platform::DynamicLibrary::Load("JOV44J32_2.dll", folder);
    if (!m_library)
        return;
    auto bind = [this](auto& slot, const char* name) {
        if (slot == nullptr)
            slot = m_library->Function<std::remove_reference_t<decltype(slot)>>(name);
    };
    bind(m_api.PassThruOpen, "PassThruOpen");
    bind(m_api.PassThruClose, "PassThruClose");
    bind(m_api.PassThruConnect, "PassThruConnect");
    bind(m_api.PassThruDisconnect, "PassThruDisconnect");
    bind(m_api.PassThruReadMsgs, "PassThruReadMsgs");
    bind(m_api.PassThruWriteMsgs, "PassThruWriteMsgs");
    bind(m_api.PassThruStartPeriodicMsg, "PassThruStartPeriodicMsg");
    bind(m_api.PassThruStopPeriodicMsg, "PassThruStopPeriodicMsg");
    bind(m_api.PassThruStartMsgFilter, "PassThruStartMsgFilter");
    bind(m_api.PassThruStopMsgFilter, "PassThruStopMsgFilter");
    bind(m_api.PassThruSetProgrammingVoltage, "PassThruSetProgrammingVoltage");
    bind(m_api.PassThruReadVersion, "PassThruReadVersion");
    bind(m_api.PassThruGetLastError, "PassThruGetLastError");
    bind(m_api.PassThruIoctl, "PassThruIoctl");
    bind(m_api.PassThruReadMsgsCanEx4, "PassThruReadMsgsCanEx4");
}

void CJovBasicCANLogger::AddChannel(std::uint32_t bitRate, std::int32_t netNumber, std::uint32_t channelFlags)
{
    CAN_LOG_INFO channel;
    channel.netNumber = netNumber;
    channel.bitRate = bitRate;
    channel.channelFlags = channelFlags;
    channel.label = ChannelLabelOfNet(netNumber);
    m_channels.push_back(channel);
}

CJovBasicCANLogger::ChannelTarget CJovBasicCANLogger::TargetOf(const CAN_LOG_INFO& channel) const
{
    // The PRELTONA interfaces have one device per net and carry it on their first CAN protocol; other
    // interfaces have one device with a protocol per net.
    if (m_deviceName.substr(0, 8) == "PRELTONA" || m_deviceName == "CANUSB")
        return {"PRELTONA" + std::to_string(channel.netNumber), CAN_CH1};
    return {m_deviceName, CAN_CH1 + static_cast<std::uint32_t>(channel.netNumber)};
}

void CJovBasicCANLogger::OpenChannels()
{
    if (!m_api.PassThruOpen || !m_api.PassThruConnect || !m_api.PassThruStartMsgFilter)
        return;
    for (auto& channel : m_channels) {
        const ChannelTarget target = TargetOf(channel);
        if (m_api.PassThruOpen(target.deviceName.c_str(), &channel.deviceId) != 0)
            continue;
        channel.opened = true;
        if (m_api.PassThruConnect(channel.deviceId, target.protocolId, kConnectFlags, channel.bitRate, &channel.channelId) != 0)
            continue;
        // Pass everything: 11- and 29-bit frames, received and transmitted.
        for (std::uint32_t flags : {0u, CAN_TX_ECHO, CAN_29BIT_ID, CAN_TX_ECHO | CAN_29BIT_ID}) {
            PASSTHRU_MSG filter{};
            filter.ProtocolID = target.protocolId;
            filter.TxFlags = flags;
            filter.DataSize = kCanIdBytes;
            std::uint32_t filterId = 0;
            m_api.PassThruStartMsgFilter(channel.channelId, PASS_FILTER, &filter, &filter, nullptr, &filterId);
        }
    }
}

bool CJovBasicCANLogger::ReadChannels()
{
    if (!m_api.PassThruReadMsgs)
        return true;
    const int perTurn = m_channels.size() == 1 ? kFramesPerTurnAlone : kFramesPerChannelAndTurn;
    bool nothingRead = true;
    for (auto& channel : m_channels) {
        if (!channel.opened)
            continue;
        int taken = 0;
        while (taken < perTurn) {
            // The measurement's time starts with the first frame read: that one is not kept waiting for a batch.
            const int wanted = FirstFrameSeen() ? m_framesPerRead : 1;
            std::uint32_t count = static_cast<std::uint32_t>(std::min(wanted, perTurn - taken));
            for (std::uint32_t i = 0; i < count; ++i)
                m_readBuffer[i].DataSize = 0;
            const std::int32_t result = m_api.PassThruReadMsgs(channel.channelId, m_readBuffer.data(), &count, kReadTimeoutMs);
            // A read of several frames may end in a time-out after some of them: those count all the same.
            count = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(m_readBuffer.size()));
            for (std::uint32_t i = 0; i < count; ++i)
                nothingRead = !TakeFrame(channel, m_readBuffer[i]) && nothingRead;
            taken += static_cast<int>(count);
            if (result != 0 || count == 0)
                break;
        }
    }
    return nothingRead;
}

bool CJovBasicCANLogger::TakeFrame(CAN_LOG_INFO& channel, const PASSTHRU_MSG& msg)
{
    // A record that cannot be a CAN frame (device fault) is dropped, never read past its data.
    if (msg.DataSize < kCanIdBytes || msg.DataSize > kCanIdBytes + kMaxCanDataBytes)
        return false;
    if (channel.framesRead > 0 && msg.Timestamp < channel.lastTimestamp && channel.lastTimestamp - msg.Timestamp > 0x80000000u)
        ++channel.timestampWraps;
    channel.lastTimestamp = msg.Timestamp;
    const double deviceSeconds = static_cast<double>((channel.timestampWraps << 32) | msg.Timestamp) / 1000000.0;

    JovCanLoggerData record;
    record.time = MeasurementTime(deviceSeconds);
    record.relativeTime = channel.framesRead == 0 ? 0.0 : std::max(0.0, record.time - channel.lastFrameTime);
    record.channel = channel.label;
    record.transmitted = (msg.RxStatus & CAN_TX_ECHO) != 0;
    record.extended = (msg.RxStatus & CAN_29BIT_ID) != 0;
    record.canId = (std::uint32_t(msg.Data[0]) << 24) | (std::uint32_t(msg.Data[1]) << 16) | (std::uint32_t(msg.Data[2]) << 8) |
                   msg.Data[3];
    record.length = static_cast<std::uint8_t>(msg.DataSize - kCanIdBytes);
    std::memcpy(record.data.data(), msg.Data + kCanIdBytes, record.length);

    ++channel.framesRead;
    channel.lastFrameTime = record.time;
    QueueRecord(record);
    m_nRecordCount.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void CJovBasicCANLogger::SetFramesPerRead(int frames)
{
    m_framesPerRead = std::clamp(frames, 1, kFramesPerTurnAlone);
}

void CJovBasicCANLogger::CloseChannels()
{
    CloseDevices();
}

void CJovBasicCANLogger::CloseDevices()
{
    for (auto& channel : m_channels) {
        if (channel.opened && m_api.PassThruClose)
            m_api.PassThruClose(channel.deviceId);
        channel.opened = false;
    }
}
