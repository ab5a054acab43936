// The exported entry points of libJOV44J32_2.so: the J2534-1 04.04 functions, the maker's
// PassThruReadMsgsCanEx4, and two controls for tests of the simulated back end. A device opens on the
// simulated bus or through the device service (ServiceDevices.h); calls on its id go to the back end
// that opened it. No exception leaves an entry point; everything else in the library is hidden by its
// version script.
#include <cstring>
#include <exception>
#include <string>

#include "common/J2534.h"
#include "maker/j2534/PassThruLibrary.h"
#include "maker/j2534/ServiceDevices.h"

using Jov::Maker::PassThru::PassThruLibrary;
using Jov::Maker::PassThru::ServiceDevices;
namespace PT = Jov::Maker::PassThru;

namespace {

// Runs one entry point's body so no exception leaves the C interface: a std::exception becomes
// ERR_FAILED with its what() text as the thread's last error, and anything else becomes ERR_FAILED
// with a fixed text.
template <class Call>
std::int32_t Guarded(Call call) noexcept
{
    try {
        return call();
    } catch (const std::exception& e) {
        return PassThruLibrary::Fail(ERR_FAILED, e.what());
    } catch (...) {
        return PassThruLibrary::Fail(ERR_FAILED, "unexpected failure");
    }
}

// Every call to the simulated back end goes to the one process-wide library object.
PassThruLibrary& Library()
{
    return PassThruLibrary::Instance();
}

} // namespace

// Gives each entry point C linkage and default visibility, so it is exported under its plain name.
#define JOV_EXPORT extern "C" __attribute__((visibility("default")))

JOV_EXPORT std::int32_t PassThruOpen(const void* pName, std::uint32_t* pDeviceID)
{
    return Guarded([&] {
        const char* name = static_cast<const char*>(pName);
        // strnlen stops one past the longest allowed name, so an overlong name is seen as too long
        // without reading further. A null name becomes an empty one, which still goes to
        // ChooseBackend.
        const std::string deviceName(name ? name : "", name ? strnlen(name, PT::kMaxDeviceNameLength + 1) : 0);
        const auto backend = PT::ChooseBackend(deviceName);
        // ChooseBackend gives no value when the back-end setting names neither back end, and the
        // open then fails with ERR_FAILED before anything is opened.
        if (!backend)
            return PassThruLibrary::Fail(ERR_FAILED, std::string(PT::kBackendVariable) + " names no back end (service or sim)");
        if (*backend == PT::Backend::Service) {
            // The service path checks the id pointer and the name length here. The simulated path
            // passes the raw name on, and Library().Open makes the same checks itself.
            if (!pDeviceID)
                return PassThruLibrary::Fail(ERR_NULL_PARAMETER, "no place for the device id");
            if (deviceName.size() > PT::kMaxDeviceNameLength)
                return PassThruLibrary::Fail(ERR_DEVICE_NOT_CONNECTED, "device name too long");
            return ServiceDevices::Instance().Open(deviceName, pDeviceID);
        }
        return Library().Open(name, pDeviceID);
    });
}

JOV_EXPORT std::int32_t PassThruClose(std::uint32_t DeviceID)
{
    return Guarded([&] {
        // Owns decides from the id alone which back end opened the device, so the close goes to
        // the one that issued it.
        return ServiceDevices::Owns(DeviceID) ? ServiceDevices::Instance().Close(DeviceID) : Library().Close(DeviceID);
    });
}

JOV_EXPORT std::int32_t PassThruConnect(std::uint32_t DeviceID, std::uint32_t ProtocolID, std::uint32_t Flags,
                                        std::uint32_t BaudRate, std::uint32_t* pChannelID)
{
    return Guarded([&] {
        // A service device offers no channels, so connect answers through NotOffered.
        if (ServiceDevices::Owns(DeviceID))
            return ServiceDevices::Instance().NotOffered(DeviceID);
        return Library().Connect(DeviceID, ProtocolID, Flags, BaudRate, pChannelID);
    });
}

JOV_EXPORT std::int32_t PassThruDisconnect(std::uint32_t ChannelID)
{
    // Channel calls are not checked against service devices: a channel id the simulated library
    // never issued fails there with ERR_INVALID_CHANNEL_ID.
    return Guarded([&] { return Library().Disconnect(ChannelID); });
}

JOV_EXPORT std::int32_t PassThruReadMsgs(std::uint32_t ChannelID, PASSTHRU_MSG* pMsg, std::uint32_t* pNumMsgs,
                                         std::uint32_t Timeout)
{
    return Guarded([&] { return Library().ReadMsgs(ChannelID, pMsg, pNumMsgs, Timeout); });
}

JOV_EXPORT std::int32_t PassThruReadMsgsCanEx4(std::uint32_t ChannelID, PASSTHRU_MSG* pMsg, std::uint32_t* pNumMsgs,
                                               std::uint32_t Timeout)
{
    // Reads exactly as PassThruReadMsgs does, through the same library call.
    return Guarded([&] { return Library().ReadMsgs(ChannelID, pMsg, pNumMsgs, Timeout); });
}

JOV_EXPORT std::int32_t PassThruWriteMsgs(std::uint32_t ChannelID, const PASSTHRU_MSG* pMsg, std::uint32_t* pNumMsgs,
                                          std::uint32_t Timeout)
{
    (void)Timeout; // messages are handed to the bus at once
    // On return *pNumMsgs counts the messages handed to the bus, which is fewer than asked when
    // one of them fails.
    return Guarded([&] { return Library().WriteMsgs(ChannelID, pMsg, pNumMsgs); });
}

JOV_EXPORT std::int32_t PassThruStartPeriodicMsg(std::uint32_t ChannelID, const PASSTHRU_MSG* pMsg, std::uint32_t* pMsgID,
                                                 std::uint32_t TimeInterval)
{
    return Guarded([&] { return Library().StartPeriodicMsg(ChannelID, pMsg, pMsgID, TimeInterval); });
}

JOV_EXPORT std::int32_t PassThruStopPeriodicMsg(std::uint32_t ChannelID, std::uint32_t MsgID)
{
    return Guarded([&] { return Library().StopPeriodicMsg(ChannelID, MsgID); });
}

JOV_EXPORT std::int32_t PassThruStartMsgFilter(std::uint32_t ChannelID, std::uint32_t FilterType, const PASSTHRU_MSG* pMaskMsg,
                                               const PASSTHRU_MSG* pPatternMsg, const PASSTHRU_MSG* pFlowControlMsg,
                                               std::uint32_t* pFilterID)
{
    return Guarded([&] {
        return Library().StartMsgFilter(ChannelID, FilterType, pMaskMsg, pPatternMsg, pFlowControlMsg, pFilterID);
    });
}

JOV_EXPORT std::int32_t PassThruStopMsgFilter(std::uint32_t ChannelID, std::uint32_t FilterID)
{
    return Guarded([&] { return Library().StopMsgFilter(ChannelID, FilterID); });
}

JOV_EXPORT std::int32_t PassThruSetProgrammingVoltage(std::uint32_t DeviceID, std::uint32_t PinNumber, std::uint32_t Voltage)
{
    (void)PinNumber;
    (void)Voltage;
    return Guarded([&] {
        if (ServiceDevices::Owns(DeviceID))
            return ServiceDevices::Instance().NotOffered(DeviceID);
        // Pin and voltage are not looked at; for a reachable simulated device the library answers
        // ERR_NOT_SUPPORTED.
        return Library().SetProgrammingVoltage(DeviceID);
    });
}

JOV_EXPORT std::int32_t PassThruReadVersion(std::uint32_t DeviceID, char* pFirmwareVersion, char* pDllVersion, char* pApiVersion)
{
    // Apart from open and close, reading versions is the one call shown here that a service device
    // answers itself rather than through NotOffered.
    return Guarded([&] {
        if (ServiceDevices::Owns(DeviceID))
            return ServiceDevices::Instance().ReadVersion(DeviceID, pFirmwareVersion, pDllVersion, pApiVersion);
        return Library().ReadVersion(DeviceID, pFirmwareVersion, pDllVersion, pApiVersion);
    });
}

JOV_EXPORT std::int32_t PassThruGetLastError(char* pErrorDescription)
{
    // The text is the last failure recorded through PassThruLibrary::Fail on the calling thread,
    // including those recorded by Guarded.
    return Guarded([&] { return Library().GetLastError(pErrorDescription); });
}

JOV_EXPORT std::int32_t PassThruIoctl(std::uint32_t ChannelID, std::uint32_t IoctlID, void* pInput, void* pOutput)
{
    return Guarded([&] {
        // An id that ServiceDevices owns gets NotOffered, whether it was passed as a device id or
        // a channel id.
        if (ServiceDevices::Owns(ChannelID))
            return ServiceDevices::Instance().NotOffered(ChannelID);
        return Library().Ioctl(ChannelID, IoctlID, pInput, pOutput);
    });
}

// Test controls of the simulated back end. Fault: 0 none, 1 writes fail, 2 reads fail, 3 device lost.
JOV_EXPORT std::int32_t JovSimBus_SetDeviceFault(const char* deviceName, std::uint32_t fault)
{
    // The fault is kept by device name. It applies to an interface of that name that is already
    // open and to later opens, until the network is rebuilt for changed settings.
    return Guarded([&] { return Library().SetDeviceFault(deviceName, fault); });
}

// Time stamps count on from `startUs` (to reach the 32-bit wrap in a test).
JOV_EXPORT std::int32_t JovSimBus_SetTimestampStart(std::uint32_t startUs)
{
    // Starts the simulated network if it is not yet running, so this can be called before any
    // device is opened.
    return Guarded([&] { return Library().SetTimestampStart(startUs); });
}

// The declarations of common/J2534.h and these definitions must agree.
static_assert(std::is_same_v<decltype(&PassThruOpen), PTOPEN>);
static_assert(std::is_same_v<decltype(&PassThruClose), PTCLOSE>);
static_assert(std::is_same_v<decltype(&PassThruConnect), PTCONNECT>);
static_assert(std::is_same_v<decltype(&PassThruDisconnect), PTDISCONNECT>);
static_assert(std::is_same_v<decltype(&PassThruReadMsgs), PTREADMSGS>);
static_assert(std::is_same_v<decltype(&PassThruWriteMsgs), PTWRITEMSGS>);
static_assert(std::is_same_v<decltype(&PassThruStartPeriodicMsg), PTSTARTPERIODICMSG>);
static_assert(std::is_same_v<decltype(&PassThruStopPeriodicMsg), PTSTOPPERIODICMSG>);
static_assert(std::is_same_v<decltype(&PassThruStartMsgFilter), PTSTARTMSGFILTER>);
static_assert(std::is_same_v<decltype(&PassThruStopMsgFilter), PTSTOPMSGFILTER>);
static_assert(std::is_same_v<decltype(&PassThruSetProgrammingVoltage), PTSETPROGRAMMINGVOLTAGE>);
static_assert(std::is_same_v<decltype(&PassThruReadVersion), PTREADVERSION>);
static_assert(std::is_same_v<decltype(&PassThruGetLastError), PTGETLASTERROR>);
static_assert(std::is_same_v<decltype(&PassThruIoctl), PTIOCTL>);
static_assert(std::is_same_v<decltype(&PassThruReadMsgsCanEx4), PTREADMSGSCANEX4>);
