// One opened interface device: its connection over the LAN transport (none for the local device, type
// 7), its five device-level kernel objects, its command thread, its channel I/O thread, its channels
// and the registrations of the clients that opened it. Devices are made by MakeDevice
// (DeviceFactory.h) and owned by the device tables, which tear a device down when its last
// registration closes or at shutdown.
//
// Threads: the device command thread serves the device block (CONNECT, DISCONNECT, device ioctl); the
// channel I/O thread serves the channels' posted requests; the transport's receive thread hands in
// what the device sends (DataReceived). The channel list and table change only under the
// ChannelListGate as a writer; the two threads and the receive thread walk them as readers.
//
// Where the rest lives: the firmware update and the EEPROM jobs of an opening are the base class
// CFlashDevice (service/firmware/FlashDevice.cpp; this class only hands it the images, LoadImages, and
// the device's flash answers, OnFlashAnswer); the LAN session is the transport client below that
// (maker/nettp); the LAN messages are coded in service/channel/LanCodec.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/DeviceChannelCommands.h"
#include "maker/nettp/TransportProtocol.h"
#include "platform/Event.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/SharedMemory.h"
#include "service/DeviceKey.h"
#include "service/channel/ChannelListGate.h"
#include "service/channel/CphDuplicateTable.h"
#include "service/channel/LanCodec.h"
#include "service/firmware/FlashDevice.h"

namespace Jov::Dax::ServiceExecutable {

inline constexpr std::uint32_t kDeviceTypeDax = 1;
inline constexpr std::uint32_t kDeviceTypeLocal = 7;
inline constexpr std::uint32_t kDeviceTypeQar2 = 9;
inline constexpr std::uint32_t kDeviceTypeNyxa = 17;

// A teardown waits this long for a client to release DeviceMutex, then goes on without it.
inline constexpr std::uint32_t kDeviceMutexWaitMs = 5000;
inline constexpr std::uint32_t kTeardownDisconnectMs = 1250;
// The channel I/O thread looks for posted requests at least this often.
inline constexpr std::uint32_t kChannelPassIntervalMs = 1;

class CChannel;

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

// The flash side (firmware update and EEPROM jobs while the device is opened) lies between the
// transport client and the device.
class CDevice : public CFlashDevice, private ILanMessageHandler {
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

    // Application, flash loader and boot loader: the configuration's files or the built-in images.
    bool LoadImages(FlashConfig& config) override;
    virtual std::uint32_t ExpectedApplicationVersion() const { return 0x00010706; }
    virtual int FirmwareUpdateAllowed() const { return 1; }

    // Reads (and so deletes) the one-shot flash configuration, connects the device unless it is local,
    // brings its firmware up to date or runs the EEPROM jobs asked for, and makes its objects and both
    // threads. An order whose work breaks off goes back for the next opening.
    bool OpenSession(std::uint32_t address, std::uint32_t serial, std::uint32_t localAddress, std::uint16_t port);
    // Stops both threads, closes every channel, disconnects, invalidates and closes the objects. Safe
    // to call again.
    bool TeardownDevice();

    // Registrations: guarded by the caller's TableLock.
    const ClientRegistration& RegisterClient(std::uint32_t processId, std::uint32_t deviceId);
    const ClientRegistration* FindRegistration(std::uint32_t deviceId) const;
    void UnregisterClient(std::uint32_t deviceId);
    std::size_t RegistrationCount() const { return m_registrations.size(); }
    // Closes every channel that this registration connected and tells the device so.
    virtual void CloseClientChannels(const ClientRegistration& registration);

    // ---- for the channels ----
    // Puts a channel that the device has connected into the list and the table; clears the pending
    // channel when it is this one (writer).
    void AddChannel(std::unique_ptr<CChannel> channel);
    // Closes the channel's objects, unlinks it and deletes it (writer): the LAN channel with this
    // ChannelId, or the given channel.
    void RemoveChannel(std::uint32_t channelId);
    void RemoveChannel(CChannel& channel);
    // Number of listed channels (all clients).
    std::size_t ChannelCount();
    // Queues one LAN message; nothing on the local device.
    void SendLan(const std::vector<std::uint8_t>& message);
    bool Motorola() const { return IsMotorola(); }
    // With the gate held: the listed channel with this ChannelId, or null.
    CChannel* FindChannelLocked(std::uint32_t channelId) const;
    // Writes an answer into the device block and sets DeviceDoneEvent; nothing while the device has no
    // block (before OpenSession has made its objects, or after they are closed).
    void AnswerDisconnect(std::int32_t status, std::uint32_t deviceWord);
    void AnswerConnect(const ConnectChannelAnswer& answer);
    // From the pending channel's Connect (command thread, the pending lock held): a channel that
    // needs no answer from the device joins the list at once.
    void ListPendingChannelLocked();
    CphDuplicateTable& CphTable() { return m_cphTable; }

    const Service::DeviceKey& Key() const { return m_key; }
    void SetKey(const Service::DeviceKey& key) { m_key = key; }
    std::uint32_t DeviceType() const { return m_deviceType; }
    std::uint32_t DeviceSerial() const { return m_deviceSerial; }
    std::uint32_t DeviceNumber() const { return m_deviceNumber; }
    bool IsLocal() const { return m_deviceType == kDeviceTypeLocal; }
    const DeviceObjectNames& ObjectNames() const { return m_names; }
    // Why the last opening could not make the device's objects (one line naming the object and, for a
    // refused one, whose it is, within the 79 characters of the client's pass-thru error text); empty
    // when it made them or failed for another reason. Read after the opening has ended.
    const std::string& ObjectRefusal() const { return m_objectRefusal; }
    // The device has its objects and is neither lost nor closed (the service's own record, never the
    // block's word).
    bool IsValid() const;

protected:
    // Serves the record of the device block after DeviceCommandEvent (command thread).
    virtual void ServeDeviceCommand();
    // The LAN connection of a network device with the firmware work of the opening; false fails the
    // session (the caller disconnects).
    virtual bool OpenLanSession(std::uint32_t address, std::uint32_t localAddress, std::uint16_t port, FlashConfig& config);
    // The internal-protocols channel for ProtocolID 0x180080 (null answers ERR_INVALID_PROTOCOL_ID).
    virtual std::unique_ptr<CChannel> MakeInternalChannel(const ConnectChannelRequest& request);
    // Where OpenSession finds (and deletes) the one-shot flash configuration file: the program's folder.
    virtual std::filesystem::path FlashConfigFolder() const { return ProgramFolder(); }
    Platform::SharedMemory* CommandBlock() const { return m_block.get(); }
    Platform::NamedEvent* DoneEvent() const { return m_doneEvent.get(); }

private:
    bool OpenDeviceSession(std::uint32_t address, std::uint32_t localAddress, std::uint16_t port, FlashConfig& config);
    // Logs what became of the order's jobs, and puts an order whose work was broken off back.
    void EndOrder(FlashConfig& config);
    // False with m_objectRefusal set, and a line in the service log, when an object cannot be made.
    bool MakeObjects();
    void CloseObjects();
    void CommandThreadMain();
    void ChannelThreadMain();
    // One pass of the channel I/O thread over the posted requests.
    void ServeChannelRequests();
    void ConnectChannel(std::span<std::uint8_t> block);
    void DisconnectChannel(std::span<std::uint8_t> block);
    void DeviceIoctl(std::span<std::uint8_t> block);
    bool MakeReceiveNotifyEvent();
    void CloseAllChannels();
    // With m_pendingLock held: the pending channel's objects and the answer to the client.
    void TakeConnectAnswer(const LanConnectAnswerMsg& message, ConnectChannelAnswer& answer);
    // write(block) under the block's lock, then DeviceDoneEvent; nothing without a block.
    template <typename Write>
    void AnswerInBlock(Write write);

    // Receive dispatch (transport's receive thread).
    bool OnConnectAnswer(const LanConnectAnswerMsg& answer) override;
    bool OnDisconnectAnswer(const LanDisconnectAnswerMsg& answer) override;
    bool OnReceivedFrames(LanReceivedFramesMsg& frames) override;
    bool OnChannelAnswer(const LanChannelAnswerMsg& answer) override;
    bool OnIoctlAnswer(const LanIoctlAnswerMsg& answer) override;
    // The device's answer into the listed channel with this ChannelId (see
    // CChannel::WriteAnswerUnderAreaLock); true when there is none.
    template <typename Write>
    bool AnswerChannel(std::uint32_t channelId, Write write);
    void OnFlashAnswer(std::span<const std::uint8_t> rest) override;

    const std::uint32_t m_deviceType;
    const std::uint32_t m_deviceNumber;
    const DeviceObjectNames m_names;
    std::string m_objectRefusal; // written by the opening's thread only
    std::uint32_t m_deviceSerial = 0;
    Service::DeviceKey m_key;
    std::list<ClientRegistration> m_registrations;

    // Guards the objects below against the transport's thread (answers from the device, ConnectionLost)
    // while they are made and closed; taken before m_blockLock.
    mutable std::mutex m_objectLock;
    std::unique_ptr<Platform::NamedMutex> m_deviceMutex;
    std::unique_ptr<Platform::NamedEvent> m_commandEvent;
    std::unique_ptr<Platform::NamedEvent> m_channelEvent;
    std::unique_ptr<Platform::NamedEvent> m_doneEvent;
    std::unique_ptr<Platform::SharedMemory> m_block;
    // Whether the device is open for its clients, as the service decides it: the block's Valid word,
    // which any client can write, is only written from it and never read back. True once the objects
    // are made, false once the device is lost or its objects close.
    std::atomic<bool> m_valid{false};
    // The command thread reads requests and the receive thread writes answers in the device block.
    std::mutex m_blockLock;

    Platform::Event m_commandStop{Platform::Event::Reset::Auto};
    Platform::Event m_channelStop{Platform::Event::Reset::Auto};
    std::thread m_commandThread; // started by OpenSession, joined by TeardownDevice
    std::thread m_channelThread; // the same
    std::atomic<bool> m_tornDown{false};

    ChannelListGate m_gate;
    std::list<std::unique_ptr<CChannel>> m_channels;             // guarded by m_gate
    std::unordered_map<std::uint32_t, CChannel*> m_channelTable; // by ChannelId; guarded by m_gate
    // The channel whose CONNECT waits for the device's answer: written by the command thread, taken
    // by the receive thread.
    std::mutex m_pendingLock;
    std::unique_ptr<CChannel> m_pending; // guarded by m_pendingLock

    CphDuplicateTable m_cphTable;
    std::unique_ptr<Platform::NamedEvent> m_receiveNotifyEvent; // command thread only
    std::string m_receiveNotifyName;
    PASSTHRU_MSG m_received{};              // the frame being delivered (receive thread)
};

class CDeviceQarII : public CDevice {
public:
    using CDevice::CDevice;
    bool LoadImages(FlashConfig& config) override;
    std::uint32_t ExpectedApplicationVersion() const override { return 0x00000200; }
    int FirmwareUpdateAllowed() const override { return 1; }
};

class CDeviceNYXA : public CDevice {
public:
    using CDevice::CDevice;
    // The NYXA device runs the QAR2 boot loader (image 111 holds the same bytes as 107).
    bool LoadImages(FlashConfig& config) override;
    std::uint32_t ExpectedApplicationVersion() const override { return 0x01000010; }
    int FirmwareUpdateAllowed() const override { return 1; }
};

// The local device and the devices of any type without a class of its own: never updated on its own
// (an order of the flash configuration still can), with the images of CDevice.
class CDeviceLC : public CDevice {
public:
    using CDevice::CDevice;
    std::uint32_t ExpectedApplicationVersion() const override { return 0; }
    int FirmwareUpdateAllowed() const override { return 0; }
};

} // namespace Jov::Dax::ServiceExecutable
