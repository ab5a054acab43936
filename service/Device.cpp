#include "service/Device.h"

#include <cstdio>
#include <set>

#include "platform/ByteOrder.h"
#include "service/ServiceBlocks.h"

namespace Jov::Dax::ServiceExecutable {

namespace {

using Platform::LockResult;
using Platform::NamedEvent;
using Platform::NamedMutex;
using Platform::SharedMemory;

// Device numbers come from a counter, never from addresses: unique and nonzero among the live devices
// of the process, whatever the width of a pointer.
std::mutex g_numberLock;
std::set<std::uint32_t> g_liveNumbers; // guarded by g_numberLock
std::uint32_t g_lastNumber = 0;        // guarded by g_numberLock

std::uint32_t DrawDeviceNumber()
{
    std::lock_guard lock(g_numberLock);
    do
        ++g_lastNumber;
    while (g_lastNumber == 0 || g_liveNumbers.contains(g_lastNumber));
    g_liveNumbers.insert(g_lastNumber);
    return g_lastNumber;
}

void ReturnDeviceNumber(std::uint32_t number)
{
    std::lock_guard lock(g_numberLock);
    g_liveNumbers.erase(number);
}

std::string DeviceObjectName(const char* kind, std::uint32_t number)
{
    char name[64];
    std::snprintf(name, sizeof name, "Global\\JovDaxSE_%s_%08X_0x0001", kind, number);
    return name;
}

} // namespace

DeviceObjectNames MakeDeviceObjectNames(std::uint32_t deviceNumber)
{
    return {DeviceObjectName("MU_DEVICE", deviceNumber), DeviceObjectName("EW_DEVICE_CMD", deviceNumber),
            DeviceObjectName("EW_DEVICE_CLT", deviceNumber), DeviceObjectName("ED_DEVICE", deviceNumber),
            DeviceObjectName("SM_DEVICE", deviceNumber)};
}

CDevice::CDevice(std::uint32_t deviceType)
    : m_deviceType(deviceType), m_deviceNumber(DrawDeviceNumber()), m_names(MakeDeviceObjectNames(m_deviceNumber))
{
    m_key.deviceType = deviceType;
}

CDevice::~CDevice()
{
    TeardownDevice();
    ReturnDeviceNumber(m_deviceNumber);
}

void CDevice::DataReceived(const void*, int)
{
    // No channel is connected on a device yet, so nothing the device sends has a receiver.
}

int CDevice::ReceiveTP(void* buffer, int capacity, int flags, int timeoutMs)
{
    return LANReceiveTP(buffer, capacity, flags, timeoutMs);
}

int CDevice::TransmitTP(const void* data, int length, int flags, int timeoutMs)
{
    return LANTransmitTP(data, length, flags, timeoutMs);
}

void CDevice::ConnectionLost()
{
    std::lock_guard lock(m_objectLock);
    if (!m_block)
        return;
    m_block->Word(Service::kHeaderValidOffset).exchange(0);
    Platform::LeWriter(m_block->Bytes()).U32(Service::kAnswerStatusOffset, Service::kStatusDeviceNotConnected);
    if (m_doneEvent)
        m_doneEvent->Set();
}

bool CDevice::IsValid() const
{
    std::lock_guard lock(m_objectLock);
    return m_block && m_block->Word(Service::kHeaderValidOffset).load() != 0;
}

bool CDevice::OpenLanSession(std::uint32_t, std::uint32_t, std::uint16_t)
{
    // Devices on the LAN are not served yet.
    return false;
}

bool CDevice::OpenSession(std::uint32_t address, std::uint32_t serial, std::uint32_t localAddress, std::uint16_t port)
{
    m_deviceSerial = serial;
    if (!IsLocal() && !OpenLanSession(address, localAddress, port))
        return false;
    if (!MakeObjects()) {
        Disconnect(0);
        return false;
    }
    try {
        m_commandThread = std::thread([this] { CommandThreadMain(); });
    } catch (const std::system_error&) {
        m_deviceMutex->Unlock();
        CloseObjects();
        Disconnect(0);
        return false;
    }
    m_deviceMutex->Unlock();
    return true;
}

bool CDevice::MakeObjects()
{
    // Made before m_objectLock is taken: DeviceMutex is taken before m_objectLock everywhere.
    auto mutex = NamedMutex::Create(m_names.deviceMutex, true);
    if (!mutex)
        return false;
    auto command = NamedEvent::Create(m_names.deviceCommandEvent, NamedEvent::Reset::Auto);
    auto channel = command ? NamedEvent::Create(m_names.deviceChannelEvent, NamedEvent::Reset::Auto) : nullptr;
    auto done = channel ? NamedEvent::Create(m_names.deviceDoneEvent, NamedEvent::Reset::Auto) : nullptr;
    auto block = done ? SharedMemory::Create(m_names.deviceCommandBlock, Service::kCommandBlockSize) : nullptr;
    if (!block) {
        mutex->Unlock();
        return false;
    }
    // A fresh block is zero-filled; PendingChannelRequests (the Counter) starts at 0.
    Service::WriteBlockHeader(block->Bytes(), Service::kCommandBlockSize);
    std::lock_guard lock(m_objectLock);
    m_deviceMutex = std::move(mutex);
    m_commandEvent = std::move(command);
    m_channelEvent = std::move(channel);
    m_doneEvent = std::move(done);
    m_block = std::move(block);
    return true;
}

void CDevice::CommandThreadMain()
{
    for (;;) {
        if (Platform::WaitAny(*m_commandEvent, m_commandStop, Platform::kInfinite) != Platform::WaitAnyResult::Event)
            return;
        ServeDeviceCommand();
    }
}

void CDevice::ServeDeviceCommand()
{
    // No device command is served yet: like an unknown code, it gets no answer.
}

void CDevice::CloseClientChannels(const ClientRegistration&)
{
    // No channel is connected on a device yet.
}

const ClientRegistration& CDevice::RegisterClient(std::uint32_t processId, std::uint32_t deviceId)
{
    m_registrations.push_back(ClientRegistration{deviceId, processId});
    return m_registrations.back();
}

const ClientRegistration* CDevice::FindRegistration(std::uint32_t deviceId) const
{
    for (const auto& r : m_registrations)
        if (r.deviceId == deviceId)
            return &r;
    return nullptr;
}

void CDevice::UnregisterClient(std::uint32_t deviceId)
{
    m_registrations.remove_if([&](const ClientRegistration& r) { return r.deviceId == deviceId; });
}

bool CDevice::TeardownDevice()
{
    if (m_tornDown.exchange(true))
        return true;
    if (m_commandThread.joinable()) {
        m_commandStop.Set();
        m_commandThread.join();
    }
    Disconnect(kTeardownDisconnectMs);
    CloseObjects();
    return true;
}

void CDevice::CloseObjects()
{
    // A client that never lets go of DeviceMutex must not hold up the service: after the bound the
    // block is invalidated all the same, which tells every client that the device is gone.
    bool held = false;
    if (m_deviceMutex) {
        const LockResult r = m_deviceMutex->Lock(kDeviceMutexWaitMs);
        held = r == LockResult::Acquired || r == LockResult::Abandoned;
    }
    std::lock_guard lock(m_objectLock);
    if (m_block)
        m_block->Word(Service::kHeaderValidOffset).store(0);
    m_commandEvent.reset();
    m_channelEvent.reset();
    if (m_doneEvent)
        m_doneEvent->Set();
    m_doneEvent.reset();
    m_block.reset();
    if (held)
        m_deviceMutex->Unlock();
    m_deviceMutex.reset();
}

} // namespace Jov::Dax::ServiceExecutable
