#include "service/CommandService.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <set>
#include <system_error>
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

// The bytes of an OPEN request in the block, Code to DeviceType.
constexpr std::size_t kOpenRequestBegin = kCodeOffset;
constexpr std::size_t kOpenRequestEnd = kOpenDeviceTypeOffset + 4;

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

bool CommandService::Initialize(std::string& reason)
{
    std::lock_guard lock(m_objectLock);
    // Winsock and the null-access security attributes have no counterpart here: every named object is
    // open to this user's processes, and sockets need no start.
    Platform::SharedMemoryError error = Platform::SharedMemoryError::None;
    std::unique_ptr<NamedMutex> mutex;
    const auto failed = [&](std::string_view name) {
        reason = Platform::DescribeSharedMemoryError(name, error);
        if (mutex)
            mutex->Unlock();
        return false;
    };
    mutex = NamedMutex::Create(kServiceMutexName, true, &error);
    if (!mutex)
        return failed(kServiceMutexName);
    auto request = NamedEvent::Create(kServiceRequestEventName, NamedEvent::Reset::Auto, false, &error);
    if (!request)
        return failed(kServiceRequestEventName);
    auto done = NamedEvent::Create(kServiceDoneEventName, NamedEvent::Reset::Auto, false, &error);
    if (!done)
        return failed(kServiceDoneEventName);
    auto block = SharedMemory::Create(kServiceCommandBlockName, kCommandBlockSize, &error);
    if (!block)
        return failed(kServiceCommandBlockName);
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
    // The loop waits for a request or m_loopWake, which the stop event sets too.
    Platform::Event::SetHook stopWakes(
        ServiceStopEvent(), [](void* wake) { static_cast<Platform::Event*>(wake)->Set(); }, &m_loopWake);
    bool serve = false;
    for (;;) {
        if (serve)
            ServeBlock();
        DeliverEndedOpenings();
        // Never under TableLock: an ended thread may still be on its way out.
        Dax::ServiceExecutable::JoinEndedInternalChannelThreads();
        SendHeartbeat();
        serve = Platform::WaitAny(*m_requestEvent, m_loopWake, kCommandLoopWaitMs) == Platform::WaitAnyResult::Event;
        // A request that came is served first, as the request event is looked at before the stop.
        if (!serve && ServiceStopEvent().IsSet())
            break;
    }
    // The stop event is manual reset: the watcher sees it too.
    watcher.join();
}

void CommandService::ServeBlock()
{
    // A new request: the client of an opening under way has let ServiceMutex go, so no longer waits,
    // and an OPEN that waited for a place is given up with it.
    m_waitedFor = nullptr;
    m_waiting.reset();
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
        if (OpenKnownDeviceLocked(request, answer)) {
            AnswerOpen(block, answer);
            return;
        }
    }
    // Discovery probes the network: not under TableLock.
    NewDevice device;
    if (!FindNewDevice(request, device)) {
        answer.status = kStatusDeviceNotConnected;
        AnswerOpen(block, answer);
        return;
    }
    std::optional<std::uint32_t> status;
    {
        std::lock_guard lock(m_tableLock);
        status = StartOpeningLocked(request, device, block, answer);
    }
    if (!status)
        return; // answered when the opening ends
    answer.status = *status;
    AnswerOpen(block, answer);
}

void CommandService::AnswerOpen(std::span<std::uint8_t> block, const OpenDeviceAnswer& answer)
{
    if (answer.status == kStatusOk)
        WriteOpenDeviceAnswer(block, answer);
    else
        WriteDiscoveryAnswer(block, answer.status, answer.versionText); // no device: the Status and why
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

bool CommandService::OpenKnownDeviceLocked(const OpenDeviceRequest& request, OpenDeviceAnswer& answer)
{
    // Each registration costs the tables and the watcher: a process gets a bounded number of them.
    if (m_processes.CountOf(request.clientProcessId) >= kMaxRegistrationsPerProcess) {
        answer.status = kStatusExceededLimit;
        return true;
    }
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
    auto device = m_devices.Find(key);
    if (!device || !device->IsValid())
        return false;
    RegisterLocked(device, request.clientProcessId, answer);
    answer.status = kStatusOk;
    return true;
}

bool CommandService::FindNewDevice(const OpenDeviceRequest& request, NewDevice& device)
{
    device = NewDevice{request.deviceAddress, request.deviceSerial, request.localAddress};
    if (device.address != 0 || request.deviceType == kDeviceTypeLocal)
        return true;
    NetworkTP::JOV_TP_DEVICE_LIST list;
    const bool found = NetworkTP::CTransportProtocol::Discover(false, request.deviceType, request.port, list);
    if (found && !list.empty())
        device = NewDevice{list.front().address, list.front().serial, list.front().localAddress};
    NetworkTP::CTransportProtocol::DiscoverClean(list);
    return found && device.address != 0;
}

// One device opening under way on its own thread. The thread owns `device` and writes `opened` until it
// sets `ended`; the command loop reads them after joining it.
struct CommandService::Opening {
    DeviceKey key{}; // also where the device is
    std::uint32_t serial = 0;
    std::uint32_t requestedBy = 0; // the process whose OPEN started it: the one it counts against
    std::shared_ptr<CDevice> device;
    bool opened = false;
    std::atomic<bool> ended{false};
    std::thread thread;
    // The OPEN that waits for it (the latest one of its key): its request as it stands in the block.
    std::uint32_t clientProcessId = 0;
    std::array<std::uint8_t, kOpenRequestEnd - kOpenRequestBegin> request{};
};

std::optional<std::uint32_t> CommandService::StartOpeningLocked(const OpenDeviceRequest& request, const NewDevice& where,
                                                                std::span<const std::uint8_t> block, OpenDeviceAnswer& answer)
{
    const DeviceKey key{where.address, where.localAddress, request.port, request.port2, request.deviceType};
    const std::shared_ptr<CDevice> old = m_devices.Find(key);
    if (old && old->IsValid()) { // the device that discovery named is open already
        RegisterLocked(old, request.clientProcessId, answer);
        return kStatusOk;
    }
    auto waitFor = [&](Opening& opening) {
        opening.clientProcessId = request.clientProcessId;
        std::copy(block.begin() + kOpenRequestBegin, block.begin() + kOpenRequestEnd, opening.request.begin());
        m_waitedFor = &opening;
    };
    // One opening per device: a later OPEN of the key (its first client gave up waiting, or another
    // client asks) waits for the one under way.
    for (const auto& opening : m_openings)
        if (opening->key == key) {
            waitFor(*opening);
            return std::nullopt;
        }

    auto opening = std::make_shared<Opening>();
    opening->key = key;
    opening->serial = where.serial;
    opening->requestedBy = request.clientProcessId;
    opening->device = Dax::ServiceExecutable::MakeDevice(request.deviceType);
    if (!opening->device)
        return kStatusDeviceNotConnected;
    opening->device->SetKey(key);
    waitFor(*opening);
    if (!HasPlaceFor(request.clientProcessId)) {
        m_waiting = std::move(opening);
        return std::nullopt;
    }
    if (!LaunchLocked(opening)) {
        m_waitedFor = nullptr;
        return kStatusDeviceNotConnected;
    }
    return std::nullopt;
}

bool CommandService::HasPlaceFor(std::uint32_t clientProcessId) const
{
    if (m_openings.size() >= kMaxOpeningsUnderWay)
        return false;
    const auto own = std::count_if(m_openings.begin(), m_openings.end(),
                                   [&](const auto& opening) { return opening->requestedBy == clientProcessId; });
    return static_cast<std::size_t>(own) < kMaxOpeningsPerProcess;
}

bool CommandService::LaunchLocked(const std::shared_ptr<Opening>& opening)
{
    // Its connection is gone; let the device see the old one leave before the new one comes.
    const std::shared_ptr<CDevice> old = m_devices.Find(opening->key);
    if (old)
        old->Disconnect(kReplaceDisconnectMs);
    try {
        opening->thread = std::thread([this, o = opening.get(), replacing = old != nullptr] {
            if (replacing)
                Sleep(kReplaceWaitMs);
            o->opened = o->device->OpenSession(o->key.address, o->serial, o->key.localAddress, o->key.port);
            o->ended.store(true, std::memory_order_release);
            m_loopWake.Set();
        });
    } catch (const std::system_error&) {
        return false;
    }
    m_openings.push_back(opening);
    return true;
}

bool CommandService::ClientWaits(const Opening& opening)
{
    // A request came meanwhile: its client has ServiceMutex, so the opening's client had let it go.
    // The request stays for the loop to serve.
    if (m_requestEvent->Wait(0)) {
        m_requestEvent->Set();
        return false;
    }
    const std::span<const std::uint8_t> block = m_block->Bytes();
    if (!std::equal(opening.request.begin(), opening.request.end(), block.begin() + kOpenRequestBegin))
        return false;
    // Nobody holds ServiceMutex: the client stopped waiting (or died) and nobody else has come.
    if (Held(m_serviceMutex->Lock(0))) {
        m_serviceMutex->Unlock();
        return false;
    }
    return true;
}

bool CommandService::StillWaited(const Opening& opening)
{
    if (m_waitedFor != &opening)
        return false;
    m_waitedFor = nullptr;
    return ClientWaits(opening);
}

void CommandService::DeliverEndedOpenings()
{
    for (auto it = m_openings.begin(); it != m_openings.end();) {
        if (!(*it)->ended.load(std::memory_order_acquire)) {
            ++it;
            continue;
        }
        const std::shared_ptr<Opening> opening = std::move(*it);
        it = m_openings.erase(it);
        opening->thread.join();
        const bool waited = StillWaited(*opening);
        OpenDeviceAnswer answer;
        answer.status = kStatusDeviceNotConnected;
        if (opening->opened && waited) {
            std::lock_guard lock(m_tableLock);
            RegisterLocked(opening->device, opening->clientProcessId, answer);
            // A replaced device stays alive, reachable through its registrations, until they are closed.
            m_devices.Put(opening->key, opening->device);
            answer.status = kStatusOk;
        } else if (opening->opened) {
            opening->device->TeardownDevice(); // nobody would ever learn of it
        } else {
            answer.versionText = opening->device->ObjectRefusal();
        }
        if (waited)
            AnswerOpen(m_block->Bytes(), answer);
    }
    StartWaitingOpening();
}

void CommandService::StartWaitingOpening()
{
    if (!m_waiting || !HasPlaceFor(m_waiting->requestedBy))
        return;
    const std::shared_ptr<Opening> opening = std::move(m_waiting);
    // Nobody would learn of an opening whose client has stopped waiting.
    if (m_waitedFor != opening.get() || !ClientWaits(*opening)) {
        if (m_waitedFor == opening.get())
            m_waitedFor = nullptr;
        return;
    }
    bool launched = false;
    {
        std::lock_guard lock(m_tableLock);
        launched = LaunchLocked(opening);
    }
    if (!launched) {
        m_waitedFor = nullptr;
        OpenDeviceAnswer answer;
        answer.status = kStatusDeviceNotConnected;
        AnswerOpen(m_block->Bytes(), answer);
    }
}

void CommandService::AbandonOpenings()
{
    for (const auto& opening : m_openings)
        opening->device->AbandonOpening();
}

void CommandService::EndOpenings()
{
    m_waitedFor = nullptr;
    m_waiting.reset();
    AbandonOpenings();
    for (const auto& opening : m_openings) {
        opening->thread.join();
        if (opening->opened)
            opening->device->TeardownDevice();
    }
    m_openings.clear();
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
    // A device that stalls its opening must not hold the stop, and an opening should do no more of an
    // order once the stop has come: every opening ends at its next wait, before anything else is done.
    AbandonOpenings();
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
    // Their clients have been woken by the invalidated block; what the openings still open is not
    // given to anybody.
    EndOpenings();
    // Their nested connections end against the invalidated blocks: every wait of theirs on this
    // service has been answered by now or ends at once.
    Dax::ServiceExecutable::JoinAllInternalChannelThreads();
    StopBindings();
    std::lock_guard objects(m_objectLock);
    CloseLanClientLocked();
}

} // namespace Jov::Service
