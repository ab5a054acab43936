// The J1939 stack of one simulated control function: its port on the bus, its address claim, TP and
// ETP, and the one place where its messages leave (one frame up to eight bytes, TP up to 1785 bytes,
// ETP beyond, by BAM when a TP message goes to the global address). It hands on every message sent to
// its address or to all, after reassembly; its own frames and frames between others stay below it.
// Like everything on the bus, it is used on the bus thread (or with the bus's dispatch lock held).
#pragma once

#include <cstdint>
#include <functional>

#include "sim/AddressClaim.h"
#include "sim/ExtendedTransportProtocol.h"
#include "sim/J1939Message.h"
#include "sim/SimCanBus.h"
#include "sim/TransportProtocol.h"

namespace Jov::Sim {

class J1939Node final : private IBusPort {
public:
    using MessageHandler = std::function<void(const J1939Message& message)>;

    J1939Node(SimCanBus& bus, std::uint64_t name);
    ~J1939Node() override;
    J1939Node(const J1939Node&) = delete;
    J1939Node& operator=(const J1939Node&) = delete;

    // Joins the bus and claims the address. PowerOff leaves the bus; running transfers end unheard.
    void PowerOn(std::uint8_t preferredAddress);
    void PowerOff();
    bool Powered() const { return m_port != kNoPort; }
    // Claims again, the given address or the current one (a control function that re-announces itself).
    void Reclaim(std::uint8_t address);
    // A silent node sends nothing at all (a control function that has hung); it still listens.
    void SetSilent(bool silent) { m_silent = silent; }
    bool Silent() const { return m_silent; }

    // Sends from the claimed address; false when the node holds no address or the message cannot go.
    bool Send(J1939Message message, TransferDone done = {});

    void SetMessageHandler(MessageHandler handler) { m_onMessage = std::move(handler); }
    void SetClaimHandler(AddressClaimer::StateHandler handler);
    void SetTransferFilter(TransferFilter filter);
    void SetTransferFaults(const TransferFaults& faults);
    // Largest message taken in by ETP (TP messages are small anyway).
    void SetMaxReceiveSize(std::uint32_t bytes) { m_extendedTransport.SetMaxReceiveSize(bytes); }
    // Answers a request for Address Claimed only after this delay (0: at once).
    void SetClaimAnswerDelayMs(std::uint32_t ms) { m_claimer.SetRequestAnswerDelayMs(ms); }

    SimCanBus& Bus() { return m_bus; }
    std::uint64_t Name() const { return m_claimer.Name(); }
    ClaimState State() const { return m_claimer.State(); }
    std::uint8_t Address() const { return HoldsAddress() ? m_claimer.Address() : kNullAddress; }
    PortId Port() const { return m_port; }
    const ClaimedAddressTable& AddressTable() const { return m_claimer.Table(); }

private:
    void OnFrame(const CanFrame& frame, const J1939Message* message) override;
    bool Transmit(const CanFrame& frame, std::uint64_t* endNs);
    bool HoldsAddress() const;
    void Deliver(const J1939Message& message);
    void OnClaimState(ClaimState state, std::uint8_t address);

    SimCanBus& m_bus;
    PortId m_port = kNoPort;
    bool m_silent = false;
    AddressClaimer m_claimer;
    TransportProtocol m_transport;
    ExtendedTransportProtocol m_extendedTransport;
    MessageHandler m_onMessage;
    AddressClaimer::StateHandler m_onClaim;
};

} // namespace Jov::Sim
