/*
 * Connects pass-thru channels to a simulated CAN bus, on which it is attached as one port. Writes
 * turn a PASSTHRU_MSG into a raw CAN frame or a J1939 message, and long J1939 messages go out
 * through a TP or ETP transport session. OnFrame fans each bus frame out to raw channels and J1939
 * channels, and feeds the probes, the address claimers and the transport sessions. Claimers and
 * probes are keyed by channel id, and m_delivery is one receive buffer filled once per frame and
 * shared by the channels. Construction, destruction and each step of ClaimAddress take the bus's
 * dispatch lock, and ClaimAddress releases it across its waits so that claims can arrive.
 */
#include "maker/j2534/SimInterface.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace Jov::Maker::PassThru {

namespace {

// Added to the J1939 contention time to give the length of the wait for a claim result in
// ClaimAddress.
constexpr std::uint32_t kClaimSettleSlackMs = 2000;

void PutRawForm(ReceivedMessage& received, const Sim::CanFrame& frame)
{
    // Raw form: the CAN id fills the first four bytes, most significant first, so id 0x18FEF100
    // becomes 18 FE F1 00, followed by frame.length data bytes.
    std::uint8_t* data = received.Resize(kRawCanHead + frame.length);
    data[0] = static_cast<std::uint8_t>(frame.id >> 24);
    data[1] = static_cast<std::uint8_t>(frame.id >> 16);
    data[2] = static_cast<std::uint8_t>(frame.id >> 8);
    data[3] = static_cast<std::uint8_t>(frame.id);
    std::copy(frame.data.begin(), frame.data.begin() + frame.length, data + kRawCanHead);
}

// [PS][PF][DP][priority][SA][DA][data]: PDU1 groups with PS 0 and the destination in DA, PDU2 groups
// with their group extension in PS and DA 255.
void PutJ1939Form(ReceivedMessage& received, const Sim::J1939Message& m)
{
    bool pdu1 = Sim::IsPdu1(m.pgn);
    // Longer payloads are cut so the form fits one PASSTHRU_MSG. For PGN 0xFEF1 (PDU2) the head is
    // F1 FE 00 prio SA FF; for PGN 0xEF00 sent to 0x21 it is 00 EF 00 prio SA 21.
    std::size_t length = std::min<std::size_t>(m.data.size(), kMaxJ1939Payload);
    std::uint8_t* data = received.Resize(kJ1939FormHead + length);
    data[0] = static_cast<std::uint8_t>(pdu1 ? 0 : m.pgn & 0xFF);
    data[1] = static_cast<std::uint8_t>(m.pgn >> 8);
    data[2] = static_cast<std::uint8_t>((m.pgn >> 16) & 0x3);
    data[3] = static_cast<std::uint8_t>(m.priority & 0x7);
    data[4] = m.source;
    data[5] = pdu1 ? m.destination : Sim::kGlobalAddress;
    std::copy(m.data.begin(), m.data.begin() + static_cast<std::ptrdiff_t>(length), data + kJ1939FormHead);
}

// Frames of these PGNs that this interface sent itself belong to its own sessions, and OnFrame
// treats them as consumed.
bool IsTransportPgn(std::uint32_t pgn)
{
    return pgn == Sim::Pgn::TransportConnectionManagement || pgn == Sim::Pgn::TransportDataTransfer ||
           pgn == Sim::Pgn::ExtendedTransportConnectionManagement || pgn == Sim::Pgn::ExtendedTransportDataTransfer;
}

// The frame that opens a transfer: TP request to send or broadcast announcement, ETP request to send.
bool IsTransferAnnouncement(const Sim::J1939Message& message)
{
    // Without a control byte a message cannot open a transfer.
    if (message.data.empty())
        return false;
    const std::uint8_t control = message.data[0];
    if (message.pgn == Sim::Pgn::TransportConnectionManagement)
        return control == static_cast<std::uint8_t>(Sim::TpControl::RequestToSend) ||
               control == static_cast<std::uint8_t>(Sim::TpControl::BroadcastAnnounce);
    return message.pgn == Sim::Pgn::ExtendedTransportConnectionManagement &&
           control == static_cast<std::uint8_t>(Sim::EtpControl::RequestToSend);
}

bool HoldsAddress(const Sim::AddressClaimer& claimer)
{
    // An address still in contention already counts as held, so IsLocal and TagOf accept it before
    // the claim settles.
    return claimer.State() == Sim::ClaimState::Claimed || claimer.State() == Sim::ClaimState::WaitForContention;
}

} // namespace

// Both transport layers tag their frames with the id of the channel whose claimer holds the
// frame's source address. They deliver reassembled messages to every J1939 channel as non-echoes.
SimInterface::SimInterface(Sim::SimCanBus& bus, std::string name)
    : m_bus(bus), m_name(std::move(name)),
      m_transport(
          bus, [this](const Sim::CanFrame& f, std::uint64_t* end) { return Transmit(f, TagOf(Sim::ParseCanId(f.id).source), end); },
          [this](std::uint8_t a) { return IsLocal(a); },
          [this](const Sim::J1939Message& m) { DeliverToJ1939(m, false, 0); }),
      m_extendedTransport(
          bus, [this](const Sim::CanFrame& f, std::uint64_t* end) { return Transmit(f, TagOf(Sim::ParseCanId(f.id).source), end); },
          [this](std::uint8_t a) { return IsLocal(a); },
          [this](const Sim::J1939Message& m) { DeliverToJ1939(m, false, 0); })
{
    // A transfer to a channel must fit into one PASSTHRU_MSG; a longer one is refused as a receiver would.
    m_extendedTransport.SetMaxReceiveSize(kMaxJ1939Payload);
    // Joins the bus only when complete: the bus thread may deliver the next frame at once.
    std::lock_guard dispatch(m_bus.DispatchLock());
    // Attaching last, under the dispatch lock, means no frame reaches a half-built object.
    m_port = m_bus.Attach(*this);
}

SimInterface::~SimInterface()
{
    std::lock_guard dispatch(m_bus.DispatchLock());
    // Detaching first stops further OnFrame calls before claimers and sessions are torn down.
    m_bus.Detach(m_port);
    m_claimers.clear();
    // Sessions go while the lock is held, so none of their timers can be running meanwhile.
    m_transport.Reset();
    m_extendedTransport.Reset();
    for (auto& channel : m_channels) {
        channel->periodic.clear();
        channel->Close();
    }
}

void SimInterface::AddChannel(std::shared_ptr<PassThruChannel> channel)
{
    m_channels.push_back(std::move(channel));
}

void SimInterface::RemoveChannel(PassThruChannel& channel)
{
    // Periodic messages stop first. Then the claimer goes, so its address is no longer local, and
    // only after that can DropLostSessions end that address's transfers.
    channel.periodic.clear();
    m_claimers.erase(channel.Id());
    m_probes.erase(channel.Id());
    m_transport.DropLostSessions();
    m_extendedTransport.DropLostSessions();
    channel.Close();
    m_channels.erase(std::remove_if(m_channels.begin(), m_channels.end(),
                                    [&](const auto& c) { return c.get() == &channel; }),
                     m_channels.end());
}

bool SimInterface::HasJ1939Channel() const
{
    for (const auto& channel : m_channels)
        if (channel->Kind() == ChannelKind::J1939)
            return true;
    return false;
}

bool SimInterface::IsLocal(std::uint8_t address) const
{
    // Only a claimer in Claimed or WaitForContention makes its address local to this interface.
    for (const auto& [id, claimer] : m_claimers)
        if (HoldsAddress(*claimer) && claimer->Address() == address)
            return true;
    return false;
}

std::uint32_t SimInterface::TagOf(std::uint8_t source) const
{
    // The tag is the id of the first channel in id order that holds the address. It is 0 when no
    // channel does, and then no local channel is treated as the writer.
    for (const auto& [id, claimer] : m_claimers)
        if (HoldsAddress(*claimer) && claimer->Address() == source)
            return id;
    return 0;
}

bool SimInterface::Transmit(Sim::CanFrame frame, std::uint32_t tag, std::uint64_t* endNs)
{
    frame.senderTag = tag;
    // Every result other than Sent counts as a failure here.
    return m_bus.Send(m_port, frame, endNs) == Sim::SendResult::Sent;
}

std::int32_t SimInterface::SendResultCode(Sim::SendResult result) const
{
    // Only Sent and InvalidFrame have their own codes; write errors, a lost device, a detached
    // port and Busy all answer ERR_DEVICE_NOT_CONNECTED.
    switch (result) {
    case Sim::SendResult::Sent:
        return STATUS_NOERROR;
    case Sim::SendResult::InvalidFrame:
        return ERR_INVALID_MSG;
    case Sim::SendResult::WriteError:
    case Sim::SendResult::DeviceLost:
    case Sim::SendResult::NotAttached:
    case Sim::SendResult::Busy:
        break;
    }
    return ERR_DEVICE_NOT_CONNECTED;
}

std::int32_t SimInterface::Write(PassThruChannel& channel, const PASSTHRU_MSG& message)
{
    if (message.ProtocolID != channel.ProtocolId())
        return ERR_MSG_PROTOCOL_ID;
    if (message.DataSize > PASSTHRU_MSG_DATA_SIZE)
        return ERR_INVALID_MSG;
    return channel.Kind() == ChannelKind::J1939 ? WriteJ1939(channel, message) : WriteRaw(channel, message);
}

std::int32_t SimInterface::WriteRaw(PassThruChannel& channel, const PASSTHRU_MSG& message)
{
    // DataSize must be the id head plus 0 to kMaxFrameData bytes.
    if (message.DataSize < kRawCanHead || message.DataSize > kRawCanHead + Sim::kMaxFrameData)
        return ERR_INVALID_MSG;
    Sim::CanFrame frame;
    frame.id = (static_cast<std::uint32_t>(message.Data[0]) << 24) | (static_cast<std::uint32_t>(message.Data[1]) << 16) |
               (static_cast<std::uint32_t>(message.Data[2]) << 8) | message.Data[3];
    frame.extended = (message.TxFlags & CAN_29BIT_ID) != 0;
    // A channel refuses ids of the width it does not carry.
    if (!channel.Carries(frame.extended))
        return ERR_INVALID_MSG;
    frame.length = static_cast<std::uint8_t>(message.DataSize - kRawCanHead);
    std::copy(message.Data + kRawCanHead, message.Data + message.DataSize, frame.data.begin());
    // The tag lets OnFrame keep the echo from the writing channel while other channels get it.
    frame.senderTag = channel.Id();
    return SendResultCode(m_bus.Send(m_port, frame));
}

std::int32_t SimInterface::WriteJ1939(PassThruChannel& channel, const PASSTHRU_MSG& message)
{
    if (message.DataSize < kJ1939FormHead)
        return ERR_INVALID_MSG;
    const unsigned char* d = message.Data;
    Sim::J1939Message m;
    std::uint8_t pf = d[1];
    bool pdu2 = pf >= Sim::kPduFormatPdu2Start;
    // With PF at or above the PDU2 start, d[0] is the group extension and the destination is
    // global. For d = F1 FE 00 06 21 .. the PGN is 0x00FEF1 and d[5] is ignored; for PDU1, d[0] is
    // ignored and d[5] is the destination.
    m.pgn = (static_cast<std::uint32_t>(d[2] & 0x3) << 16) | (static_cast<std::uint32_t>(pf) << 8) | (pdu2 ? d[0] : 0);
    m.priority = d[3] & 0x7;
    m.source = d[4];
    m.destination = pdu2 ? Sim::kGlobalAddress : d[5];
    m.data.assign(d + kJ1939FormHead, d + message.DataSize);

    // A channel with no claimer, or with one not yet started, has no address to lend; one that
    // lost its claim answers ERR_J1939_ADDRESS_LOST.
    if (m.source == 0) { // the caller leaves the source to the channel's claimed address
        auto it = m_claimers.find(channel.Id());
        if (it == m_claimers.end() || it->second->State() == Sim::ClaimState::NotStarted)
            return ERR_J1939_ADDRESS_NOT_AVAILABLE;
        if (!HoldsAddress(*it->second))
            return ERR_J1939_ADDRESS_LOST;
        m.source = it->second->Address();
    }
    // Messages that fit one frame skip the transport layers.
    if (auto frame = Sim::SingleFrame(m)) {
        frame->senderTag = channel.Id();
        return SendResultCode(m_bus.Send(m_port, *frame));
    }
    // A transfer is started only on a port without a write error or loss; otherwise it answers
    // like a failed single frame.
    if (Sim::PortFault fault = m_bus.Fault(m_port); fault == Sim::PortFault::WriteError || fault == Sim::PortFault::Lost)
        return ERR_DEVICE_NOT_CONNECTED;
    // Up to kTpMaxSize bytes go by TP, longer ones by ETP.
    bool started = m.data.size() <= Sim::kTpMaxSize ? m_transport.Send(m) : m_extendedTransport.Send(m);
    return started ? STATUS_NOERROR : ERR_INVALID_MSG; // ETP cannot go to the global address
}

void SimInterface::DeliverToJ1939(const Sim::J1939Message& message, bool echo, std::uint32_t exceptChannel)
{
    bool formed = false; // the J1939 form is made once, for the first channel that takes it
    for (const auto& channel : m_channels) {
        if (channel->Kind() != ChannelKind::J1939 || channel->Id() == exceptChannel)
            continue;
        if (!formed) {
            // Echo status is set per message, since m_delivery is shared by all deliveries.
            m_delivery.rxStatus = echo ? CAN_TX_ECHO : 0;
            m_delivery.timestampUs = message.timestampUs;
            PutJ1939Form(m_delivery, message);
            formed = true;
        }
        channel->Receive(m_delivery);
    }
}

void SimInterface::OnFrame(const Sim::CanFrame& frame, const Sim::J1939Message* message)
{
    // A frame this port sent comes back here, and its tag names the writing channel, which gets no
    // copy.
    bool own = frame.sender == m_port;
    std::uint32_t writer = own ? frame.senderTag : 0;

    bool formed = false;
    for (const auto& channel : m_channels) {
        if (channel->Kind() != ChannelKind::RawCan || channel->Id() == writer || !channel->Carries(frame.extended))
            continue;
        if (!formed) {
            // Other raw channels of this interface see the frame with CAN_TX_ECHO set.
            m_delivery.rxStatus = (frame.extended ? CAN_29BIT_ID : 0) | (own ? CAN_TX_ECHO : 0);
            m_delivery.timestampUs = frame.timestampUs;
            PutRawForm(m_delivery, frame);
            formed = true;
        }
        channel->Receive(m_delivery);
    }
    if (!message)
        return;
    // With no claimers, probes, J1939 channels or sessions, J1939 processing is skipped.
    if (m_claimers.empty() && m_probes.empty() && !HasJ1939Channel() && m_transport.ActiveSessions() == 0 &&
        m_extendedTransport.ActiveSessions() == 0)
        return; // nothing here speaks J1939

    // Probes record only claims from other ports; local claims are checked against m_claimers
    // instead.
    if (!own)
        for (auto& [id, probe] : m_probes)
            probe.Observe(*message);
    // Claims of one channel are heard by the others of the same interface as by everyone else; a
    // channel that asks all for their claims answers its own request too, as J1939-81 wants.
    auto requested = Sim::RequestedPgn(*message);
    bool askedAll = requested && *requested == Sim::Pgn::AddressClaimed && message->destination == Sim::kGlobalAddress;
    for (auto& [id, claimer] : m_claimers)
        if (id != writer || (own && askedAll))
            claimer->OnMessage(*message);

    bool ownTransfer = own && IsTransportPgn(message->pgn);
    // Foreign frames go to TP first and to ETP only when TP does not take them.
    bool consumed = ownTransfer || (!own && (m_transport.OnFrame(frame) || m_extendedTransport.OnFrame(frame)));
    // The announcement of a transfer reassembled here comes as it is too: whose the message is rests
    // on who held the sender's address when it was announced.
    if (!consumed || (!own && IsTransferAnnouncement(*message)))
        DeliverToJ1939(*message, own, writer);
}

std::int32_t SimInterface::ClaimAddress(PassThruChannel& channel, std::uint8_t address, std::uint64_t name, std::uint32_t timeoutMs)
{
    if (address > Sim::kMaxUnicastAddress)
        return ERR_J1939_ADDRESS_NOT_AVAILABLE; // 254 and 255 can never be claimed
    {
        std::lock_guard dispatch(m_bus.DispatchLock());
        if (m_bus.Fault(m_port) == Sim::PortFault::Lost || m_bus.Fault(m_port) == Sim::PortFault::WriteError)
            return ERR_DEVICE_NOT_CONNECTED;
        // The old claimer goes first, so sessions of its address are dropped before a new claim
        // begins.
        m_claimers.erase(channel.Id());
        m_transport.DropLostSessions();
        m_extendedTransport.DropLostSessions();
        channel.SetClaimState(Sim::ClaimState::NotStarted);
        m_probes[channel.Id()].Clear();
        // Ask everyone for their claims first, so the decision rests on the network as it is now.
        if (m_bus.ClaimRequests()) {
            // The request comes from the null address, since the channel holds no address yet.
            auto request = Sim::SingleFrame(Sim::MakeRequest(Sim::Pgn::AddressClaimed, Sim::kNullAddress, Sim::kGlobalAddress));
            if (!Transmit(*request, channel.Id(), nullptr))
                return ERR_DEVICE_NOT_CONNECTED;
        }
    }
    // The probe wait is capped at kMaxClaimTimeoutMs; a timeout of 0 means no wait.
    const std::uint32_t probeMs = std::min(timeoutMs, kMaxClaimTimeoutMs);
    // m_wait, when set, replaces real sleeping, and the later settle wait polls in 1 ms steps
    // through it.
    if (m_wait)
        m_wait(probeMs);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(probeMs));
    {
        std::lock_guard dispatch(m_bus.DispatchLock());
        // The channel may have been closed while the lock was released.
        if (channel.Closed())
            return ERR_INVALID_CHANNEL_ID;
        // The table is copied and its probe removed, so no further claims are recorded for it.
        Sim::ClaimedAddressTable heard = m_probes[channel.Id()];
        m_probes.erase(channel.Id());
        std::optional<std::uint64_t> holder = heard.NameAt(address);
        bool nameInUse = heard.AddressOf(name).has_value();
        for (const auto& [id, other] : m_claimers) {
            if (!HoldsAddress(*other))
                continue;
            nameInUse = nameInUse || other->Name() == name;
            // The holder is the lowest NAME claiming the address, heard or local, because a lower
            // NAME wins a J1939 claim.
            if (other->Address() == address && (!holder || other->Name() < *holder))
                holder = other->Name();
        }
        if (nameInUse)
            return ERR_J1939_NAME_NOT_AVAILABLE;
        // For example, a holder with NAME 0x100 beats a request with NAME 0x200, so the call
        // answers address not available without sending a claim.
        if (holder && *holder < name)
            return ERR_J1939_ADDRESS_NOT_AVAILABLE;

        std::uint32_t tag = channel.Id();
        auto claimer = std::make_unique<Sim::AddressClaimer>(
            m_bus, [this, tag](const Sim::CanFrame& f, std::uint64_t* end) { return Transmit(f, tag, end); }, name);
        claimer->SetMayMove(false); // the caller chooses the next address to try
        PassThruChannel* target = &channel;
        // The handler runs on every state change of the claimer and passes the new state on to the
        // channel, which WaitForClaimResult reads.
        claimer->SetStateHandler([this, target](Sim::ClaimState state, std::uint8_t) {
            // Transfers of an address the channel no longer holds end here, without another frame.
            m_transport.DropLostSessions();
            m_extendedTransport.DropLostSessions();
            target->SetClaimState(state);
        });
        // The claimer is stored in the map before Claim, so it is already there when its first
        // frame is sent.
        Sim::AddressClaimer& started = *claimer;
        m_claimers[channel.Id()] = std::move(claimer);
        started.Claim(address);
    }
    // The settle wait is the contention time plus kClaimSettleSlackMs.
    const auto settleMs = static_cast<std::uint32_t>(Sim::kAddressClaimContentionMs) + kClaimSettleSlackMs;
    Sim::ClaimState state = Sim::ClaimState::WaitForContention;
    if (m_wait) {
        // This polls the state at most settleMs + 1 times and stops at the first state that is no
        // longer contention.
        for (std::uint32_t waited = 0; waited <= settleMs; ++waited) {
            state = channel.WaitForClaimResult(0);
            if (state != Sim::ClaimState::WaitForContention)
                break;
            m_wait(1);
        }
    } else {
        state = channel.WaitForClaimResult(settleMs);
    }
    // A close during the settle wait wins over any claim result.
    if (channel.Closed())
        return ERR_INVALID_CHANNEL_ID;
    switch (state) {
    case Sim::ClaimState::Claimed:
        return STATUS_NOERROR;
    case Sim::ClaimState::CannotClaim:
        return ERR_J1939_ADDRESS_LOST;
    // A state still in contention after the wait answers ERR_TIMEOUT.
    default:
        return ERR_TIMEOUT;
    }
}

} // namespace Jov::Maker::PassThru
