// Channel ports of the virtual-time bench: the engine's two connections as channels of the simulated
// pass-thru interface (maker/j2534) on a bus that the bench drives from a manual clock. They deliver
// what the library delivers, but are read synchronously inside the engine's turn (no reader thread),
// and an address claim runs the bus for the time it waits instead of sleeping, so virtual time runs as
// fast as the machine allows and every boundary is exact.
#pragma once

#include "activity/bus/ChannelPort.h"
#include "activity/bus/NameFields.h"
#include "maker/j2534/PassThruChannel.h"
#include "maker/j2534/SimInterface.h"
#include "sim/SimCanBus.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace CheckingBench {

// The simulated interfaces by device name (all ports that open one name share it, as the library's
// devices do) and the faults the bench puts on them.
class SimDevices {
public:
    // `runBus` moves the bus and the clock on by that many milliseconds.
    SimDevices(Jov::Sim::SimCanBus& bus, std::function<void(std::uint32_t ms)> runBus);
    ~SimDevices();
    SimDevices(const SimDevices&) = delete;
    SimDevices& operator=(const SimDevices&) = delete;

    Jov::Sim::SimCanBus& Bus() { return m_bus; }
    std::shared_ptr<Jov::Maker::PassThru::SimInterface> Open(const std::string& name);
    std::uint32_t NextId() { return m_nextId++; }
    // Lost: every call on the device answers 8; ReadError: reads do.
    void SetFault(const std::string& name, Jov::Sim::PortFault fault);
    Jov::Sim::PortFault Fault(const std::string& name) const;
    // Names opened so far, in order.
    const std::vector<std::string>& OpenedNames() const { return m_opened; }

private:
    Jov::Sim::SimCanBus& m_bus;
    std::function<void(std::uint32_t)> m_runBus;
    std::map<std::string, std::shared_ptr<Jov::Maker::PassThru::SimInterface>> m_interfaces;
    std::map<std::string, Jov::Sim::PortFault> m_faults;
    std::vector<std::string> m_opened;
    std::uint32_t m_nextId = 1;
};

// One connection of the engine: a receiving channel and, in mode 1, a transmitting one, with the NAME
// and the claim walk of the channel pair.
class SimChannelPort final : public IChannelPort {
public:
    explicit SimChannelPort(SimDevices& devices);
    ~SimChannelPort() override;

    std::int32_t Connect(std::string_view deviceName, std::uint32_t protocolId, std::uint32_t bitRate,
                         std::uint8_t mode) override;
    std::int32_t Configure() override;
    std::int32_t ClaimAddress(std::uint8_t startAddress) override;
    std::int32_t Write(const PASSTHRU_MSG& message) override;
    std::int32_t ReadMessage(PASSTHRU_MSG& message) override;
    std::int32_t Disconnect() override;
    bool IsReceiving() const override { return m_receiver && m_filtered; }
    bool IsUp() const override { return IsReceiving(); }
    bool HasConnectedParts() const override { return m_receiver != nullptr || m_transmitter != nullptr; }

    // How often Connect found the port still connected (a second reader on the real pair).
    int ConnectsWhileConnected() const { return m_connectsWhileConnected; }
    int ConnectCount() const { return m_connectCount; }
    const std::string& DeviceName() const { return m_deviceName; }
    std::uint64_t OwnName() const { return NameValue(m_ownName); }

private:
    using Channel = std::shared_ptr<Jov::Maker::PassThru::PassThruChannel>;
    // What a wrapper answers to a disconnect: -1 never loaded, 2 not connected, else the device's answer.
    struct Side {
        bool loaded = false;
        Channel channel;
    };
    std::int32_t Open(Side& side, std::uint32_t protocolId);
    std::int32_t Close(Side& side);
    std::int32_t ClaimOnce(std::uint8_t address);
    bool IsOwnClaimEcho(const PASSTHRU_MSG& message) const;

    SimDevices& m_devices;
    std::shared_ptr<Jov::Maker::PassThru::SimInterface> m_interface;
    std::string m_deviceName;
    std::uint32_t m_protocolId = 0;
    std::uint8_t m_mode = 1;
    Side m_receiverSide;
    Side m_transmitterSide;
    Channel& m_receiver = m_receiverSide.channel;
    Channel& m_transmitter = m_transmitterSide.channel;
    bool m_filtered = false;
    bool m_configured = false;
    bool m_claimed = false;
    std::uint8_t m_startAddress = 0;
    NameFields m_ownName;
    int m_connectsWhileConnected = 0;
    int m_connectCount = 0;
};

} // namespace CheckingBench
