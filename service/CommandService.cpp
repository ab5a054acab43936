#include "service/CommandService.h"

#include <chrono>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Process.h"
#include "service/DeviceFactory.h"
#include "service/InternalProtocolsChannel.h"
#include "service/LifecycleBinding.h"
#include "service/ServiceCore.h"
#include "service/ServiceFrame.h"
#include "service/SyncJ2534Registry.h"
#include "service/TimingHooks.h"
#include "service/TptRecorder.h"

namespace Jov::Service {

namespace {

using Dax::ServiceExecutable::kDeviceTypeLocal;
using Platform::LockResult;
using Platform::NamedEvent;
using Platform::NamedMutex;
using Platform::SharedMemory;

void Sleep(std::uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool Held(LockResult r)
{
    return r == LockResult::Acquired || r == LockResult::Abandoned;
}

// The channel code's timing hooks lead to the process-wide recorder.
class RecorderHooks final : public Dax::ServiceExecutable::ITimingRecorder {
public:
    void Flush() override { TPT::CRecorder::Instance().Flush(); }
    void Open() override { TPT::CRecorder::Instance().OpenFile(); }
    void Record(std::uint32_t kind, std::uint32_t value) override { TPT::CRecorder::Instance().AddRecord(kind, value); }
};

} // namespace

CommandService& CommandService::Instance()
{
    static CommandService service;
    return service;
}

bool CommandService::Initialize()
{
    std::lock_guard lock(m_objectLock);
    // Winsock and the null-access security attributes have no counterpart here: every named object is
    // open to this user's processes, and sockets need no start.
    auto mutex = NamedMutex::Create(kServiceMutexName, true);
    if (!mutex)
        return false;
    auto request = NamedEvent::Create(kServiceRequestEventName, NamedEvent::Reset::Auto);
    auto done = request ? NamedEvent::Create(kServiceDoneEventName, NamedEvent::Reset::Auto) : nullptr;
    auto block = done ? SharedMemory::Create(kServiceCommandBlockName, kCommandBlockSize) : nullptr;
    if (!block) {
        mutex->Unlock();
        return false;
    }
    WriteBlockHeader(block->Bytes(), kCommandBlockSize);
    mutex->Unlock();
    m_serviceMutex = std::move(mutex);
    m_requestEvent = std::move(request);
    m_doneEvent = std::move(done);
    m_block = std::move(block);

    // The recorder is made first, so it also outlives the hooks that lead to it.
    TPT::CRecorder::Instance();
    static RecorderHooks recorderHooks;
    Dax::ServiceExecutable::SetTimingRecorder(&recorderHooks);
    StartLanClientLocked();
    StartBindings();
    return true;
}

void CommandService::StartLanClientLocked()
{
    m_lanClient = std::make_unique<CJovLANClient>();
    m_lanClient->StartLANClient(); // its result changes nothing
}

void CommandService::CloseLanClientLocked()
{
    if (!m_lanClient)
        return;
    m_lanClient->CloseLANClient();
    m_lanClient.reset();
}

void CommandService::RunCommandLoop()
{
    // Not raised to real-time priority: a thread spinning at that priority can stall the machine, and
    // the command loop's 250 ms turn needs no more than a normal share.
    std::thread watcher([this] { WatchClientProcesses(); });
    bool serve = false;
    for (;;) {
        if (serve)
            ServeBlock();
        // Never under TableLock: an ended thread may still be on its way out.
        Dax::ServiceExecutable::JoinEndedInternalChannelThreads();
        SendHeartbeat();
        const auto r = Platform::WaitAny(*m_requestEvent, ServiceStopEvent(), kCommandLoopWaitMs);
        if (r == Platform::WaitAnyResult::Stop)
            break;
        serve = r == Platform::WaitAnyResult::Event;
    }
    // The stop event is manual reset: the watcher sees it too.
    watcher.join();
}

void CommandService::ServeBlock()
{
    const std::span<std::uint8_t> block = m_block->Bytes();
    const std::uint32_t code = ReadCode(block);
    const std::uint16_t state = ReadState(block);
    if (code == kCodeOpenDevice) {
        if (state == kStateIgnored)
            return;
        if (state == kStateDiscovery && ReadOpenDeviceRequest(block).deviceType == 0)
            ServeDiscovery(block);
        else
            ServeOpen(block);
    } else if (code == kCodeCloseDevice && state == kStateReady) {
        const CloseDeviceRequest request = ReadCloseDeviceRequest(block);
        const std::uint32_t status = CloseDevice(request.deviceId, request.clientProcessId);
        WriteCloseDeviceAnswer(block, status);
        m_doneEvent->Set();
    }
    // Any other request gets no answer, and the done event stays as it is.
}

void CommandService::ServeDiscovery(std::span<std::uint8_t> block)
{
    const OpenDeviceRequest request = ReadOpenDeviceRequest(block);
    NetworkTP::JOV_TP_DEVICE_LIST list;
    const bool found = NetworkTP::CTransportProtocol::Discover(true, 0, request.port, list);
    // A failed discovery counts as "no device": the keys of vanished devices go.
    if (!found)
        NetworkTP::CTransportProtocol::DiscoverClean(list);
    SyncJ2534Registry(list, request.port);
    NetworkTP::CTransportProtocol::DiscoverClean(list);
    WriteDiscoveryAnswer(block, found ? kStatusOk : kStatusDeviceNotConnected);
    m_doneEvent->Set();
}

void CommandService::ServeOpen(std::span<std::uint8_t> block)
{
    const OpenDeviceRequest request = ReadOpenDeviceRequest(block);
    OpenDeviceAnswer answer;
    {
        std::lock_guard lock(m_tableLock);
        answer.status = OpenDeviceLocked(request, answer);
    }
    if (answer.status == kStatusOk)
        WriteOpenDeviceAnswer(block, answer);
    else
        WriteDiscoveryAnswer(block, answer.status); // no device: the frame carries the Status alone
    m_doneEvent->Set();
}

std::uint32_t CommandService::NextDeviceIdLocked()
{
    // Unique and nonzero among the live registrations; a counter, not an address.
    do
        ++m_lastDeviceId;
    while (m_lastDeviceId == 0 || m_clients.Find(m_lastDeviceId));
    return m_lastDeviceId;
}

void CommandService::RegisterLocked(const std::shared_ptr<CDevice>& device, std::uint32_t clientProcessId,
                                    OpenDeviceAnswer& answer)
{
    const std::uint32_t deviceId = NextDeviceIdLocked();
    device->RegisterClient(clientProcessId, deviceId);
    m_clients.Put(deviceId, device);
    m_processes.Add(clientProcessId, deviceId);
    const auto& names = device->ObjectNames();
    answer.deviceId = deviceId;
    answer.users = device->GetUsers();
    answer.versionText = device->GetVersion();
    answer.deviceMutex = names.deviceMutex;
    answer.deviceCommandEvent = names.deviceCommandEvent;
    answer.deviceChannelEvent = names.deviceChannelEvent;
    answer.deviceDoneEvent = names.deviceDoneEvent;
    answer.deviceCommandBlock = names.deviceCommandBlock;
}

std::uint32_t CommandService::OpenDeviceLocked(const OpenDeviceRequest& request, OpenDeviceAnswer& answer)
{
    // Each registration costs the tables and the watcher: a process gets a bounded number of them.
    if (m_processes.CountOf(request.clientProcessId) >= kMaxRegistrationsPerProcess)
        return kStatusExceededLimit;
    DeviceKey key{request.deviceAddress, request.localAddress, request.port, request.port2, request.deviceType};
    if (key.address == 0) {
        // Any device of the type: the first valid one, else the first one at all.
        const DeviceKey* first = nullptr;
        const DeviceKey* valid = nullptr;
        m_devices.ForEach([&](const DeviceTable::Entry& e) {
            if (e.key.deviceType != request.deviceType)
                return true;
            if (!first)
                first = &e.key;
            if (e.device->IsValid()) {
                valid = &e.key;
                return false;
            }
            return true;
        });
        if (valid)
            key = *valid;
        else if (first)
            key = *first;
    }
    if (auto device = m_devices.Find(key); device && device->IsValid()) {
        RegisterLocked(device, request.clientProcessId, answer);
        return kStatusOk;
    }

    std::uint32_t address = request.deviceAddress;
    std::uint32_t serial = request.deviceSerial;
    std::uint32_t localAddress = request.localAddress;
    if (address == 0 && request.deviceType != kDeviceTypeLocal) {
        NetworkTP::JOV_TP_DEVICE_LIST list;
        const bool found = NetworkTP::CTransportProtocol::Discover(false, request.deviceType, request.port, list);
        if (found && !list.empty()) {
            address = list.front().address;
            serial = list.front().serial;
            localAddress = list.front().localAddress;
        }
        NetworkTP::CTransportProtocol::DiscoverClean(list);
        if (!found || address == 0)
            return kStatusDeviceNotConnected;
    }
    key = DeviceKey{address, localAddress, request.port, request.port2, request.deviceType};
    if (auto old = m_devices.Find(key)) {
        if (old->IsValid()) { // the device that discovery named is open already
            RegisterLocked(old, request.clientProcessId, answer);
            return kStatusOk;
        }
        // Its connection is gone; let the device see the old one leave before the new one comes.
        old->Disconnect(kReplaceDisconnectMs);
        Sleep(kReplaceWaitMs);
    }

    std::shared_ptr<CDevice> device = Dax::ServiceExecutable::MakeDevice(request.deviceType);
    if (!device)
        return kStatusDeviceNotConnected;
    device->SetKey(key);
    if (!device->OpenSession(address, serial, localAddress, request.port))
        return kStatusDeviceNotConnected;
    RegisterLocked(device, request.clientProcessId, answer);
    // A replaced device stays alive, reachable through its registrations, until they are closed.
    m_devices.Put(key, device);
    return kStatusOk;
}

std::uint32_t CommandService::CloseDevice(std::uint32_t deviceId, std::uint32_t clientProcessId)
{
    std::lock_guard lock(m_tableLock);
    return CloseDeviceLocked(deviceId, clientProcessId);
}

std::uint32_t CommandService::CloseDeviceLocked(std::uint32_t deviceId, std::uint32_t clientProcessId)
{
    const std::shared_ptr<CDevice> device = m_clients.Find(deviceId);
    if (!device)
        return kStatusInvalidDeviceId;
    const auto* registration = device->FindRegistration(deviceId);
    // Only the process that opened may close: a close in another's name would drop the id while the
    // registration kept the device open until shutdown.
    if (registration && registration->clientProcessId != clientProcessId)
        return kStatusInvalidDeviceId;
    if (registration) {
        device->CloseClientChannels(*registration);
        device->UnregisterClient(deviceId);
    }
    m_clients.Remove(deviceId);
    m_processes.Remove(clientProcessId, deviceId);
    if (device->RegistrationCount() != 0)
        return kStatusOk;
    Sleep(kCloseDelayMs);
    device->TeardownDevice();
    m_devices.Remove(device->Key(), device.get());
    return kStatusOk;
}

void CommandService::WatchClientProcesses()
{
    while (!ServiceStopEvent().Wait(kWatcherIntervalMs)) {
        // One look per process, however many registrations it holds; the look itself is taken
        // without TableLock, so requests are served meanwhile.
        std::vector<std::uint32_t> processes;
        {
            std::lock_guard lock(m_tableLock);
            processes = m_processes.Processes();
        }
        for (const std::uint32_t processId : processes) {
            if (Platform::IsProcessAlive(static_cast<pid_t>(processId)))
                continue;
            std::vector<std::uint32_t> deviceIds;
            {
                std::lock_guard lock(m_tableLock);
                deviceIds = m_processes.DeviceIdsOf(processId);
            }
            for (const std::uint32_t deviceId : deviceIds) {
                std::lock_guard lock(m_tableLock); // taken per registration, so requests get their turn
                CloseDeviceLocked(deviceId, processId);
            }
        }
    }
}

void CommandService::OnPowerResume(std::uint32_t powerEventType)
{
    if (powerEventType != kPowerEventResumeAutomatic)
        return;
    std::lock_guard objects(m_objectLock);
    if (!m_serviceMutex)
        return; // not running
    // Bounded: a client that holds ServiceMutex forever must not keep the LAN client from restarting.
    const bool held = Held(m_serviceMutex->Lock(kServiceMutexWaitMs));
    {
        std::lock_guard lock(m_tableLock);
        m_devices.ForEach([](const DeviceTable::Entry& e) {
            if (e.device->DeviceType() != kDeviceTypeLocal)
                e.device->ConnectionLost();
            return true;
        });
    }
    CloseLanClientLocked();
    StartLanClientLocked();
    if (held)
        m_serviceMutex->Unlock();
}

void CommandService::Shutdown()
{
    {
        // Devices replaced in the DeviceTable but still registered are reached through the ClientTable:
        // every device of both tables is torn down, so no device thread outlives the service.
        std::lock_guard lock(m_tableLock);
        std::vector<std::shared_ptr<CDevice>> devices;
        std::set<const CDevice*> seen;
        m_processes.Clear();
        for (auto& e : m_clients.TakeAll())
            if (seen.insert(e.device.get()).second)
                devices.push_back(std::move(e.device));
        for (auto& e : m_devices.TakeAll())
            if (seen.insert(e.device.get()).second)
                devices.push_back(std::move(e.device));
        for (auto& device : devices)
            device->TeardownDevice();
    }
    {
        std::lock_guard objects(m_objectLock);
        if (m_serviceMutex) {
            // The command loop has ended: a request in the block now gets no answer but the invalid
            // block, which its client (an internal channel's nested connection among them) is woken
            // to see while ServiceMutex is waited for. Bounded, like every wait of the service on a
            // client.
            const bool held = InvalidateAndTakeBlockMutex(*m_block, *m_serviceMutex, *m_doneEvent, kServiceMutexWaitMs);
            m_requestEvent.reset();
            m_doneEvent->Set();
            m_doneEvent.reset();
            m_block.reset();
            if (held)
                m_serviceMutex->Unlock();
            m_serviceMutex.reset();
        }
    }
    // Their nested connections end against the invalidated blocks: every wait of theirs on this
    // service has been answered by now or ends at once.
    Dax::ServiceExecutable::JoinAllInternalChannelThreads();
    StopBindings();
    std::lock_guard objects(m_objectLock);
    CloseLanClientLocked();
}

} // namespace Jov::Service
