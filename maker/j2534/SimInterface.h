// One simulated pass-thru interface (all devices opened under one name) on the simulated bus. It hands
// every frame to its channels: raw CAN channels get every frame, the interface's own transmissions
// (from other channels) marked CAN_TX_ECHO; J1939 channels get every 29-bit frame in the J1939 form,
// TP/ETP frames of other control functions' transfers as they are, and transfers to an address claimed
// on this interface, or sent by BAM, reassembled as one message, after their announcement (RTS or BAM)
// as it is. A J1939 channel claims its address
// through the interface, which answers requests for it and defends it like any control function, and
// its long writes go out by TP or ETP. Everything here runs with the bus's dispatch lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "maker/j2534/PassThruChannel.h"
#include "sim/AddressClaim.h"
#include "sim/ExtendedTransportProtocol.h"
#include "sim/SimCanBus.h"
#include "sim/TransportProtocol.h"

namespace Jov::Maker::PassThru {

inline constexpr std::uint32_t kMaxClaimTimeoutMs = 5000;
// Longest message a J1939 channel can hand out: the PASSTHRU_MSG data minus the J1939 form's head.
inline constexpr std::uint32_t kJ1939FormHead = 6;
inline constexpr std::uint32_t kMaxJ1939Payload = PASSTHRU_MSG_DATA_SIZE - kJ1939FormHead;
inline constexpr std::uint32_t kRawCanHead = 4;

class SimInterface final : private Sim::IBusPort {
public:
    SimInterface(Sim::SimCanBus& bus, std::string name);
    ~SimInterface() override;
    SimInterface(const SimInterface&) = delete;
    SimInterface& operator=(const SimInterface&) = delete;

    const std::string& Name() const { return m_name; }
    Sim::PortId Port() const { return m_port; }
    Sim::SimCanBus& Bus() { return m_bus; }

    // With the dispatch lock held:
    void AddChannel(std::shared_ptr<PassThruChannel> channel);
    void RemoveChannel(PassThruChannel& channel);
    std::int32_t Write(PassThruChannel& channel, const PASSTHRU_MSG& message);

    // How a claim waits for the bus: by default it sleeps in real time while the bus runs on its own
    // thread; a bench that drives the bus from a manual clock runs it for that long instead. Set before
    // the first claim.
    using Wait = std::function<void(std::uint32_t ms)>;
    void SetWait(Wait wait) { m_wait = std::move(wait); }

    // Takes the dispatch lock itself: it waits for the bus in between.
    std::int32_t ClaimAddress(PassThruChannel& channel, std::uint8_t address, std::uint64_t name, std::uint32_t timeoutMs);

private:
    void OnFrame(const Sim::CanFrame& frame, const Sim::J1939Message* message) override;
    bool HasJ1939Channel() const;
    bool Transmit(Sim::CanFrame frame, std::uint32_t tag, std::uint64_t* endNs);
    std::int32_t WriteRaw(PassThruChannel& channel, const PASSTHRU_MSG& message);
    std::int32_t WriteJ1939(PassThruChannel& channel, const PASSTHRU_MSG& message);
    bool IsLocal(std::uint8_t address) const;
    std::uint32_t TagOf(std::uint8_t source) const;
    void DeliverToJ1939(const Sim::J1939Message& message, bool echo, std::uint32_t exceptChannel);
    std::int32_t SendResultCode(Sim::SendResult result) const;

    Sim::SimCanBus& m_bus;
    const std::string m_name;
    Sim::PortId m_port = Sim::kNoPort;
    std::vector<std::shared_ptr<PassThruChannel>> m_channels;
    ReceivedMessage m_delivery; // the frame being handed to the channels, reused from frame to frame
    std::map<std::uint32_t, std::unique_ptr<Sim::AddressClaimer>> m_claimers; // by channel id
    std::map<std::uint32_t, Sim::ClaimedAddressTable> m_probes;               // claims heard while a channel prepares its claim
    Sim::TransportProtocol m_transport;
    Sim::ExtendedTransportProtocol m_extendedTransport;
    Wait m_wait;
};

} // namespace Jov::Maker::PassThru
