// One J2534 connection (one channel) through the maker's pass-thru library "JOV44J32_2.dll": it loads
// the library, binds its entry points, opens the device by name, connects a channel, answers the
// library's caller challenge and forwards the J2534 calls with its own channel or device id.
//
// Devices are shared within a process: every wrapper that connects to the same device name (compared
// on its first 80 characters) uses one device id, opened by the first connect and closed by the last
// disconnect. The device table that counts them is process-wide and guarded by one mutex, held around
// every open, connect, disconnect and close and around the caller challenge. The forwarders take no
// lock: the owner of a wrapper decides which of its threads use it.
//
// Results are the library's J2534 codes, or kNotLoaded (-1) when the library or one of the fourteen
// required entry points is missing and kNotConnected (2) when the wrapper has no channel.
#pragma once

#include "common/J2534.h"
#include "platform/DynamicLibrary.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

class CJOV44J32Wrapper {
public:
    static constexpr const char* kLibraryName = "JOV44J32_2.dll";
    static constexpr std::int32_t kNotLoaded = -1;
    static constexpr std::int32_t kAlreadyConnected = -2;
    static constexpr std::int32_t kNotConnected = ERR_INVALID_CHANNEL_ID;
    // Device names are kept and matched on this many characters.
    static constexpr std::size_t kDeviceNameLength = 80;

    CJOV44J32Wrapper();
    virtual ~CJOV44J32Wrapper();
    CJOV44J32Wrapper(const CJOV44J32Wrapper&) = delete;
    CJOV44J32Wrapper& operator=(const CJOV44J32Wrapper&) = delete;

    // 1 when all required entry points are bound, else 0. Loads the library once per wrapper (each
    // wrapper holds its own reference) and binds whatever is still missing.
    std::int32_t LoadFunctions();
    // Opens the device unless this process has it open already, connects a channel and answers the
    // caller challenge. 0, kNotLoaded, kAlreadyConnected or the failing library result; a failure
    // leaves the device table and this wrapper as they were.
    std::int32_t Connect(std::string_view deviceName, std::uint32_t protocolId, std::uint32_t flags, std::uint32_t bitRate);
    // The PassThruDisconnect result (the device is closed with the last connection to it), kNotLoaded
    // or kNotConnected.
    std::int32_t Disconnect();
    // The library's challenge and this caller's answer; 0 or the failing ioctl's result.
    std::int32_t ProveCaller();

    // Forwarders with this wrapper's channel id; reads and writes never wait (time-out 0).
    std::int32_t ReadMsgs(PASSTHRU_MSG* messages, std::uint32_t* count);
    std::int32_t WriteMsgs(const PASSTHRU_MSG* messages, std::uint32_t* count);
    // The same with the caller's time-out.
    std::int32_t ReadMsgs(PASSTHRU_MSG* messages, std::uint32_t* count, std::uint32_t timeoutMs);
    std::int32_t WriteMsgs(const PASSTHRU_MSG* messages, std::uint32_t* count, std::uint32_t timeoutMs);
    std::int32_t StartPeriodicMsg(const PASSTHRU_MSG* message, std::uint32_t* messageId, std::uint32_t intervalMs);
    std::int32_t StopPeriodicMsg(std::uint32_t messageId);
    // Always a pass filter, without flow-control message.
    std::int32_t StartMsgFilter(const PASSTHRU_MSG* mask, const PASSTHRU_MSG* pattern, std::uint32_t* filterId);
    // Any filter type; a null message is passed on as null.
    std::int32_t StartMsgFilter(std::uint32_t filterType, const PASSTHRU_MSG* mask, const PASSTHRU_MSG* pattern,
                                const PASSTHRU_MSG* flowControl, std::uint32_t* filterId);
    std::int32_t StopMsgFilter(std::uint32_t filterId);
    std::int32_t Ioctl(std::uint32_t ioctlId, void* input, void* output);
    // With the device id.
    std::int32_t SetProgrammingVoltage(std::uint32_t pin, std::uint32_t voltage);
    // Three texts of J2534_TEXT_SIZE bytes; ERR_INVALID_DEVICE_ID when not connected.
    std::int32_t ReadVersion(char* firmwareVersion, char* libraryVersion, char* apiVersion);
    // GET_CONFIG_EXT on the device with `input` (an EXT_PARAM_LIST); ERR_INVALID_DEVICE_ID when not connected.
    std::int32_t GetConfigExt(void* input);
    std::int32_t GetLastError(char* text);
    // The maker's optional extension; kNotLoaded also when the library lacks it.
    std::int32_t ReadMsgsCanEx4(PASSTHRU_MSG* messages, std::uint32_t* count, std::uint32_t timeoutMs);

    bool IsLoaded() const { return m_bLoaded != 0; }
    bool IsConnected() const { return m_bConnected != 0; }
    std::uint32_t ChannelId() const { return m_channelId; }
    std::uint32_t DeviceId() const { return m_deviceId; }
    // At most kDeviceNameLength characters; empty when not connected.
    std::string DeviceName() const { return m_deviceName.data(); }
    bool HasReadMsgsCanEx4() const { return m_pReadMsgsCanEx4 != nullptr; }

    // How many wrappers of this process are connected to the device of that name (0: not open).
    static std::uint32_t DeviceOpenCount(std::string_view deviceName);

    // Wrappers that load the library after this call load it from `path` instead of by its name,
    // nothing searched; an empty path restores the normal search. For tests.
    static void SetLibraryPathForTesting(const std::filesystem::path& path);

private:
    std::int32_t DisconnectChannel();
    std::int32_t ProveCallerLocked();

    std::unique_ptr<Jov::Platform::DynamicLibrary> m_hLibrary;
    std::uint32_t m_channelId = 0;
    std::uint32_t m_deviceId = 0;
    std::array<char, kDeviceNameLength + 1> m_deviceName{};
    std::int32_t m_bConnected = 0;
    std::int32_t m_bLoaded = 0;

    PTOPEN m_pOpen = nullptr;
    PTCLOSE m_pClose = nullptr;
    PTCONNECT m_pConnect = nullptr;
    PTDISCONNECT m_pDisconnect = nullptr;
    PTREADMSGS m_pReadMsgs = nullptr;
    PTWRITEMSGS m_pWriteMsgs = nullptr;
    PTSTARTPERIODICMSG m_pStartPeriodicMsg = nullptr;
    PTSTOPPERIODICMSG m_pStopPeriodicMsg = nullptr;
    PTSTARTMSGFILTER m_pStartMsgFilter = nullptr;
    PTSTOPMSGFILTER m_pStopMsgFilter = nullptr;
    PTSETPROGRAMMINGVOLTAGE m_pSetProgrammingVoltage = nullptr;
    PTREADVERSION m_pReadVersion = nullptr;
    PTGETLASTERROR m_pGetLastError = nullptr;
    PTIOCTL m_pIoctl = nullptr;
    PTREADMSGSCANEX4 m_pReadMsgsCanEx4 = nullptr;
};
