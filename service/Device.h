// One opened interface device: its connection over the LAN transport (none for the local device, type
// 7), its five device-level kernel objects, its command thread and the registrations of the clients
// that opened it. Devices are made by MakeDevice (DeviceFactory.h) and owned by the device tables,
// which tear a device down when its last registration closes or at shutdown.
//
// The device-level commands (channels, ioctls) are served by ServeDeviceCommand on the command thread;
// the LAN session of the network devices is opened by OpenLanSession.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "maker/nettp/TransportProtocol.h"
#include "platform/Event.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/SharedMemory.h"
#include "service/DeviceKey.h"

namespace Jov::Dax::ServiceExecutable {

inline constexpr std::uint32_t kDeviceTypeDax = 1;
inline constexpr std::uint32_t kDeviceTypeLocal = 7;
inline constexpr std::uint32_t kDeviceTypeQar2 = 9;
inline constexpr std::uint32_t kDeviceTypeNyxa = 17;

// A teardown waits this long for a client to release DeviceMutex, then goes on without it.
inline constexpr std::uint32_t kDeviceMutexWaitMs = 5000;
inline constexpr std::uint32_t kTeardownDisconnectMs = 1250;

// One successful OPEN DEVICE of one client.
struct ClientRegistration {
    std::uint32_t deviceId = 0;
    std::uint32_t clientProcessId = 0;
};

// The names of the five device objects.
struct DeviceObjectNames {
    std::string deviceMutex;
    std::string deviceCommandEvent;
    std::string deviceChannelEvent;
    std::string deviceDoneEvent;
    std::string deviceCommandBlock;
};
DeviceObjectNames MakeDeviceObjectNames(std::uint32_t deviceNumber);

class CDevice : public NetworkTP::CTransportClient {
public:
    // deviceType: the type the device is opened as; the number in its object names is drawn here.
    explicit CDevice(std::uint32_t deviceType);
    ~CDevice() override;

    // Transport slots.
    void DataReceived(const void* data, int length) override;
    int ReceiveTP(void* buffer, int capacity, int flags, int timeoutMs) override;
    int TransmitTP(const void* data, int length, int flags, int timeoutMs) override;
    // Marks the device lost for its clients: Valid 0 and Status 8 in its block, DeviceDoneEvent set.
    void ConnectionLost() override;

    virtual std::uint32_t ExpectedApplicationVersion() const { return 0x00010706; }
    virtual int FirmwareUpdateAllowed() const { return 1; }

    // Connects the device (unless it is local) and makes its objects and command thread.
    bool OpenSession(std::uint32_t address, std::uint32_t serial, std::uint32_t localAddress, std::uint16_t port);
    // Stops the command thread, disconnects, invalidates and closes the objects. Safe to call again.
    bool TeardownDevice();

    // Registrations: guarded by the caller's TableLock.
    const ClientRegistration& RegisterClient(std::uint32_t processId, std::uint32_t deviceId);
    const ClientRegistration* FindRegistration(std::uint32_t deviceId) const;
    void UnregisterClient(std::uint32_t deviceId);
    std::size_t RegistrationCount() const { return m_registrations.size(); }
    // Closes every channel that this registration connected.
    virtual void CloseClientChannels(const ClientRegistration& registration);

    const Service::DeviceKey& Key() const { return m_key; }
    void SetKey(const Service::DeviceKey& key) { m_key = key; }
    std::uint32_t DeviceType() const { return m_deviceType; }
    std::uint32_t DeviceSerial() const { return m_deviceSerial; }
    std::uint32_t DeviceNumber() const { return m_deviceNumber; }
    bool IsLocal() const { return m_deviceType == kDeviceTypeLocal; }
    const DeviceObjectNames& ObjectNames() const { return m_names; }
    // The device block exists and says Valid.
    bool IsValid() const;

protected:
    // Serves the record of the device block after DeviceCommandEvent (command thread).
    virtual void ServeDeviceCommand();
    // The LAN connection of a network device; false fails the session.
    virtual bool OpenLanSession(std::uint32_t address, std::uint32_t localAddress, std::uint16_t port);

    Platform::SharedMemory* CommandBlock() const { return m_block.get(); }
    Platform::NamedEvent* DoneEvent() const { return m_doneEvent.get(); }

private:
    bool MakeObjects();
    void CloseObjects();
    void CommandThreadMain();

    const std::uint32_t m_deviceType;
    const std::uint32_t m_deviceNumber;
    const DeviceObjectNames m_names;
    std::uint32_t m_deviceSerial = 0;
    Service::DeviceKey m_key;
    std::list<ClientRegistration> m_registrations;

    // Guards the objects below against ConnectionLost on the transport's thread during teardown.
    mutable std::mutex m_objectLock;
    std::unique_ptr<Platform::NamedMutex> m_deviceMutex;
    std::unique_ptr<Platform::NamedEvent> m_commandEvent;
    std::unique_ptr<Platform::NamedEvent> m_channelEvent;
    std::unique_ptr<Platform::NamedEvent> m_doneEvent;
    std::unique_ptr<Platform::SharedMemory> m_block;

    Platform::Event m_commandStop{Platform::Event::Reset::Auto};
    std::thread m_commandThread; // started by OpenSession, joined by TeardownDevice
    std::atomic<bool> m_tornDown{false};
};

// The local device and the devices of any type without a class of its own: never flashed.
class CDeviceLC : public CDevice {
public:
    using CDevice::CDevice;
    std::uint32_t ExpectedApplicationVersion() const override { return 0; }
    int FirmwareUpdateAllowed() const override { return 0; }
};

} // namespace Jov::Dax::ServiceExecutable
