// The service level of the device service: the four service objects, the command loop that serves
// OPEN DEVICE, discovery and CLOSE DEVICE from the service block, the two device tables, the watcher
// of client processes, the restart after a power resume and the shutdown. One instance per process
// (Instance()); ServiceCore.h calls it from the service's frame.
//
// Locks, in this order: m_objectLock (the service objects and the LAN client against the control
// thread), ServiceMutex (named; held by clients for a whole request), TableLock (both tables and the
// registrations). No device-level lock is held while TableLock is taken.
//
// A new device is opened on a thread of its own, without TableLock: a device that takes long (or
// stalls) over its connection or firmware update holds neither the command loop, nor the watcher,
// nor the requests of other clients. The OPEN is answered when the opening ends, provided that its
// client still waits for it; a client that gave up (another request came, or ServiceMutex is free)
// gets nothing, and a device opened for nobody is torn down at once.
//
// Openings under way are bounded, in all and for each requesting process, so that the openings of
// one process never take every place. An OPEN that finds no place waits for one while its client waits
// (its client holds ServiceMutex meanwhile, so it is the only such OPEN), starts when an opening ends
// and is answered when its own opening ends; it is never refused for want of room.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "maker/lanclient/LANClient.h"
#include "platform/Event.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/SharedMemory.h"
#include "service/DeviceTables.h"
#include "service/ServiceBlocks.h"

namespace Jov::Service {

// The watcher looks at the clients' processes this often.
inline constexpr std::uint32_t kWatcherIntervalMs = 1000;
// The service waits this long for ServiceMutex (power resume, shutdown), then goes on without it.
inline constexpr std::uint32_t kServiceMutexWaitMs = 5000;
// Before the last registration's device is torn down.
inline constexpr std::uint32_t kCloseDelayMs = 50;
// After the old device of a key was told to disconnect.
inline constexpr std::uint32_t kReplaceDisconnectMs = 10;
inline constexpr std::uint32_t kReplaceWaitMs = 2000;
inline constexpr std::uint32_t kPowerEventResumeAutomatic = 18;
// Device openings under way at once, in all and for one requesting process; an OPEN beyond either
// waits for a place.
inline constexpr std::size_t kMaxOpeningsUnderWay = 16;
inline constexpr std::size_t kMaxOpeningsPerProcess = 4;

class CommandService {
public:
    static CommandService& Instance();

    // Makes the service objects (an existing one fails: the service already runs) and the LAN client;
    // false with the reason, naming the object that could not be made.
    bool Initialize(std::string& reason);
    // Serves the block until ServiceStopEvent is set; the watcher runs meanwhile.
    void RunCommandLoop();
    void Shutdown();
    void OnPowerResume(std::uint32_t powerEventType);

    // Status 0 or 26.
    std::uint32_t CloseDevice(std::uint32_t deviceId, std::uint32_t clientProcessId);
    // The watcher's body: returns when ServiceStopEvent is set.
    void WatchClientProcesses();

private:
    CommandService() = default;

    struct Opening;
    // Where a device to be opened is.
    struct NewDevice {
        std::uint32_t address = 0;
        std::uint32_t serial = 0;
        std::uint32_t localAddress = 0;
    };

    void ServeBlock();
    void ServeOpen(std::span<std::uint8_t> block);
    void ServeDiscovery(std::span<std::uint8_t> block);
    void AnswerOpen(std::span<std::uint8_t> block, const OpenDeviceAnswer& answer);
    // Registers the request with an open device of its key (address 0: of its type), or refuses it when
    // its process holds the most registrations it may; false when neither: the device is to be opened.
    bool OpenKnownDeviceLocked(const OpenDeviceRequest& request, OpenDeviceAnswer& answer);
    // Where the new device is: the request's own address, or the first of its type that discovery finds.
    static bool FindNewDevice(const OpenDeviceRequest& request, NewDevice& device);
    // Registers an open device of the key, joins an opening of the key under way, starts one, or has
    // the request wait for a place. Status, or nothing while the request waits for its opening.
    std::optional<std::uint32_t> StartOpeningLocked(const OpenDeviceRequest& request, const NewDevice& device,
                                                    std::span<const std::uint8_t> block, OpenDeviceAnswer& answer);
    bool HasPlaceFor(std::uint32_t clientProcessId) const;
    // Starts the opening's thread; false when no thread could be had.
    bool LaunchLocked(const std::shared_ptr<Opening>& opening);
    // Answers the OPENs whose openings have ended, then starts the waiting OPEN's opening when a place
    // has come free (command loop).
    void DeliverEndedOpenings();
    void StartWaitingOpening();
    // The opening's client waits for its answer still; StillWaited also ends the wait.
    bool ClientWaits(const Opening& opening);
    bool StillWaited(const Opening& opening);
    // At a stop: every opening under way ends at its next wait.
    void AbandonOpenings();
    // Waits for the openings under way and tears down what they opened (at the end of the service).
    void EndOpenings();
    std::uint32_t CloseDeviceLocked(std::uint32_t deviceId, std::uint32_t clientProcessId);
    void RegisterLocked(const std::shared_ptr<CDevice>& device, std::uint32_t clientProcessId, OpenDeviceAnswer& answer);
    std::uint32_t NextDeviceIdLocked();
    void StartLanClientLocked();
    void CloseLanClientLocked();

    std::mutex m_objectLock; // guards the four objects and the LAN client
    std::unique_ptr<Platform::NamedMutex> m_serviceMutex;
    std::unique_ptr<Platform::NamedEvent> m_requestEvent;
    std::unique_ptr<Platform::NamedEvent> m_doneEvent;
    std::unique_ptr<Platform::SharedMemory> m_block;
    std::unique_ptr<CJovLANClient> m_lanClient;

    // The command loop's thread alone (Shutdown runs on it after the loop).
    std::vector<std::shared_ptr<Opening>> m_openings;
    std::shared_ptr<Opening> m_waiting; // not yet started: the OPEN waits for a place
    Opening* m_waitedFor = nullptr; // the opening whose OPEN the block holds, while its client waits
    Platform::Event m_loopWake;     // an opening has ended, or the stop event was set

    std::mutex m_tableLock; // TableLock
    DeviceTable m_devices;        // guarded by m_tableLock
    ClientTable m_clients;        // guarded by m_tableLock
    ProcessRegistrations m_processes; // guarded by m_tableLock
    std::uint32_t m_lastDeviceId = 0; // guarded by m_tableLock
};

} // namespace Jov::Service
