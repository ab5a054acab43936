/*
 * Connects one control function's address claimer, TP and ETP to its port on the bus. All three
 * send through Transmit, which refuses while the node is silent or detached. TP and ETP take a
 * destination only while the claimer holds it, and they pass reassembled messages to Deliver. An
 * incoming frame goes to TP, then ETP; if neither takes it, it goes to the claimer and then, when
 * sent to all or to the held address, to the message handler.
 */
#include "sim/J1939Node.h"

#include <mutex>

namespace Jov::Sim {

// Each lambda captures this, so the claimer and both transports call back into this node for as
// long as it lives.
J1939Node::J1939Node(SimCanBus& bus, std::uint64_t name)
    : m_bus(bus),
      m_claimer(bus, [this](const CanFrame& f, std::uint64_t* end) { return Transmit(f, end); }, name),
      m_transport(
          bus, [this](const CanFrame& f, std::uint64_t* end) { return Transmit(f, end); },
          [this](std::uint8_t a) { return HoldsAddress() && a == m_claimer.Address(); },
          [this](const J1939Message& m) { Deliver(m); }),
      m_extendedTransport(
          bus, [this](const CanFrame& f, std::uint64_t* end) { return Transmit(f, end); },
          [this](std::uint8_t a) { return HoldsAddress() && a == m_claimer.Address(); },
          [this](const J1939Message& m) { Deliver(m); })
{
    // Installed in the body, after every member exists, because OnClaimState resets both
    // transports, which are constructed after the claimer.
    m_claimer.SetStateHandler([this](ClaimState state, std::uint8_t address) { OnClaimState(state, address); });
}

void J1939Node::OnClaimState(ClaimState state, std::uint8_t address)
{
    // A lost address takes its transfers with it; the next ones go from the new address.
    m_transport.DropLostSessions();
    m_extendedTransport.DropLostSessions();
    if (m_onClaim)
        m_onClaim(state, address);
}

J1939Node::~J1939Node()
{
    PowerOff();
}

void J1939Node::PowerOn(std::uint8_t preferredAddress)
{
    // Attaches only once; a second PowerOn while attached just claims again with the given
    // address.
    std::lock_guard dispatch(m_bus.DispatchLock());
    if (m_port == kNoPort)
        m_port = m_bus.Attach(*this);
    m_claimer.Claim(preferredAddress);
}

void J1939Node::PowerOff()
{
    std::lock_guard dispatch(m_bus.DispatchLock());
    if (m_port == kNoPort)
        return;
    // Detaching comes first, so no frame arrives while the claim and both transports are reset.
    m_bus.Detach(m_port);
    m_port = kNoPort;
    m_claimer.Release();
    m_transport.Reset();
    m_extendedTransport.Reset();
}

void J1939Node::Reclaim(std::uint8_t address)
{
    if (m_port != kNoPort)
        m_claimer.Claim(address);
}

void J1939Node::SetClaimHandler(AddressClaimer::StateHandler handler)
{
    m_onClaim = std::move(handler);
}

void J1939Node::SetTransferFaults(const TransferFaults& faults)
{
    m_transport.SetTransferFaults(faults);
    m_extendedTransport.SetTransferFaults(faults);
}

void J1939Node::SetTransferFilter(TransferFilter filter)
{
    m_transport.SetTransferFilter(filter);
    m_extendedTransport.SetTransferFilter(std::move(filter));
}

bool J1939Node::HoldsAddress() const
{
    // WaitForContention counts as holding the address for receiving and for TP/ETP, while Send
    // requires Claimed.
    return m_claimer.State() == ClaimState::Claimed || m_claimer.State() == ClaimState::WaitForContention;
}

bool J1939Node::Transmit(const CanFrame& frame, std::uint64_t* endNs)
{
    if (m_silent || m_port == kNoPort)
        return false;
    // Any SendResult other than Sent reports failure.
    return m_bus.Send(m_port, frame, endNs) == SendResult::Sent;
}

bool J1939Node::Send(J1939Message message, TransferDone done)
{
    // Other messages wait until the claim has stood unchallenged for its 250 ms.
    if (m_claimer.State() != ClaimState::Claimed)
        return false;
    // Whatever source the caller set is replaced by the claimed address.
    message.source = m_claimer.Address();
    // A PDU2 group has no destination in its identifier, but a transfer of it still goes by RTS/CTS to
    // the one control function that asked for it.
    if (auto frame = SingleFrame(message)) {
        bool sent = Transmit(*frame, nullptr);
        if (done)
            done(TransferOutcome{sent ? TransferResult::Completed : TransferResult::SendFailed, AbortReason::AnyOtherReason});
        return sent;
    }
    // Nine bytes up to kTpMaxSize go by TP, anything longer by ETP; a single frame takes eight or
    // fewer.
    if (message.data.size() <= kTpMaxSize)
        return m_transport.Send(message, std::move(done));
    return m_extendedTransport.Send(message, std::move(done));
}

void J1939Node::Deliver(const J1939Message& message)
{
    if (m_onMessage)
        m_onMessage(message);
}

void J1939Node::OnFrame(const CanFrame& frame, const J1939Message* message)
{
    // Frames from this node's own port, and frames that carry no parsed message, go no further.
    if (frame.sender == m_port || !message)
        return;
    // ETP sees the frame only when TP did not take it, and a frame taken by either is not handed
    // on as a message of its own.
    if (m_transport.OnFrame(frame) || m_extendedTransport.OnFrame(frame))
        return;
    // The claimer sees every remaining message, including those between other nodes, before the
    // destination filter below.
    m_claimer.OnMessage(*message);
    bool forUs = message->destination == kGlobalAddress || (HoldsAddress() && message->destination == m_claimer.Address());
    if (forUs)
        Deliver(*message);
}

} // namespace Jov::Sim
