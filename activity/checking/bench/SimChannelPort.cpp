/*
 * Simulated pass-thru devices and one engine connection on top of them. SimDevices keeps one
 * interface per device name, shared by every port that opens that name, and applies a fault
 * whether it was set before or after the device was opened. SimChannelPort opens a receiving
 * channel and, in receive-and-transmit mode, a transmitting one. It then filters and configures
 * them, walks the claim of an address and writes from it, and reads one message per call while
 * dropping echoes of its own claim. The calls must come in the order Connect, Configure,
 * ClaimAddress, Write; a call whose earlier step is missing answers kNotDone. Every change to an
 * interface's channel list, every transmitter setting and every write happens under the bus's
 * dispatch lock.
 */
#include "activity/checking/bench/SimChannelPort.h"

#include "activity/bus/J2534ChannelPair.h"
#include "platform/ByteOrder.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace CheckingBench {

namespace PT = Jov::Maker::PassThru;

namespace {

// Close answers kNotLoaded for a side never opened and kNotConnected for a side that was opened
// but holds no channel, such as after a refused bit rate.
constexpr std::int32_t kNotLoaded = -1;
constexpr std::int32_t kNotConnected = 2;
// The timeout handed to each single claim attempt.
constexpr std::uint32_t kClaimProbeMs = J2534ChannelPair::kClaimTimeoutMs;
// The identity number is the low 21 bits of the NAME: it is bumped on NAME conflicts and ignored
// when an echo is recognised.
constexpr std::uint32_t kIdentityNumberMask = 0x1FFFFF;
// The first four data bytes an own address-claimed frame starts with in the J1939 form.
constexpr std::array<std::uint8_t, 4> kAddressClaimedHead{0x00, 0xEE, 0x00, 0x06};

// Both refusals send the claim walk on to the next address, and they make Write claim again.
bool IsAddressLost(std::int32_t r) { return r == ERR_J1939_ADDRESS_NOT_AVAILABLE || r == ERR_J1939_ADDRESS_LOST; }

} // namespace

// runBus becomes the wait of every interface opened here.
SimDevices::SimDevices(Jov::Sim::SimCanBus& bus, std::function<void(std::uint32_t)> runBus)
    : m_bus(bus), m_runBus(std::move(runBus))
{
}

SimDevices::~SimDevices() = default;

std::shared_ptr<PT::SimInterface> SimDevices::Open(const std::string& name)
{
    // operator[] creates an empty slot on the first use of a name, and later opens of that name
    // get the same interface.
    auto& slot = m_interfaces[name];
    if (!slot) {
        slot = std::make_shared<PT::SimInterface>(m_bus, name);
        slot->SetWait(m_runBus);
        // A fault set before the device existed takes effect now.
        const auto fault = Fault(name);
        if (fault != Jov::Sim::PortFault::None)
            m_bus.SetFault(slot->Port(), fault);
    }
    // Every open is recorded, repeats included, so two ports on one name give that name twice.
    m_opened.push_back(name);
    return slot;
}

void SimDevices::SetFault(const std::string& name, Jov::Sim::PortFault fault)
{
    // The fault is kept even for a name not opened yet, so that a later Open applies it.
    m_faults[name] = fault;
    if (auto it = m_interfaces.find(name); it != m_interfaces.end())
        m_bus.SetFault(it->second->Port(), fault);
}

Jov::Sim::PortFault SimDevices::Fault(const std::string& name) const
{
    // A name without a fault answers None.
    const auto it = m_faults.find(name);
    return it == m_faults.end() ? Jov::Sim::PortFault::None : it->second;
}

SimChannelPort::SimChannelPort(SimDevices& devices) : m_devices(devices)
{
    // The channel pair's own NAME, so the bench claims as the library's engine does.
    m_ownName.selfConfigurableAddress = 1;
    // The identity number set here is where the claim walk starts bumping when the NAME is taken.
    m_ownName.function = 129;
    m_ownName.identityNumber = 256;
}

SimChannelPort::~SimChannelPort()
{
    // Closes both sides, so the channels leave the shared interface with the port.
    Disconnect();
}

std::int32_t SimChannelPort::Open(Side& side, std::uint32_t protocolId)
{
    // The side is marked loaded before the fault check, so after a refused open Close answers
    // kNotConnected and not kNotLoaded.
    side.loaded = true;
    if (m_devices.Fault(m_deviceName) == Jov::Sim::PortFault::Lost)
        return ERR_DEVICE_NOT_CONNECTED;
    auto channel = std::make_shared<PT::PassThruChannel>(m_devices.NextId(), 0, protocolId, J2534ChannelPair::kConnectFlags);
    std::lock_guard dispatch(m_devices.Bus().DispatchLock());
    m_interface->AddChannel(channel);
    side.channel = std::move(channel);
    return STATUS_NOERROR;
}

// loaded stays true after a close, so closing a side twice answers kNotConnected the second time.
std::int32_t SimChannelPort::Close(Side& side)
{
    if (!side.loaded)
        return kNotLoaded;
    if (!side.channel)
        return kNotConnected;
    {
        std::lock_guard dispatch(m_devices.Bus().DispatchLock());
        m_interface->RemoveChannel(*side.channel);
    }
    side.channel.reset();
    // The channel is removed even from a lost device; only the answer reports the loss.
    return m_devices.Fault(m_deviceName) == Jov::Sim::PortFault::Lost ? ERR_DEVICE_NOT_CONNECTED : STATUS_NOERROR;
}

std::int32_t SimChannelPort::Connect(std::string_view deviceName, std::uint32_t protocolId, std::uint32_t bitRate,
                                     std::uint8_t mode)
{
    // Counts every call, including calls made while a receiver or transmitter is still open.
    ++m_connectCount;
    if (HasConnectedParts())
        ++m_connectsWhileConnected;
    m_mode = mode;
    // Only the first connect after a disconnect picks the device, the interface and the protocol.
    // Later calls keep them and can only add the transmitter.
    if (!m_receiver) {
        m_deviceName = std::string(deviceName);
        m_interface = m_devices.Open(m_deviceName);
        m_protocolId = protocolId;
        // On a bit-rate mismatch the interface stays opened and the receiver side counts as loaded
        // with no channel.
        if (bitRate != m_devices.Bus().BitRate()) {
            m_receiverSide.loaded = true;
            return ERR_INVALID_BAUDRATE;
        }
        if (const std::int32_t r = Open(m_receiverSide, protocolId))
            return r;
    }
    // In any other mode the connection keeps only its receiver.
    if (mode == J2534ChannelPair::kModeReceiveAndTransmit && !m_transmitter)
        return Open(m_transmitterSide, protocolId);
    return STATUS_NOERROR;
}

std::int32_t SimChannelPort::Configure()
{
    // Waits until every channel the mode needs is open.
    if (!m_receiver || (m_mode == J2534ChannelPair::kModeReceiveAndTransmit && !m_transmitter))
        return J2534ChannelPair::kNotDone;
    if (!m_filtered) {
        PASSTHRU_MSG mask{};
        mask.ProtocolID = m_protocolId;
        // The pattern and the mask are the same zeroed message sized to the header, so the pass
        // filter matches every message.
        mask.DataSize = PT::IsJ1939Protocol(m_protocolId) ? PT::kJ1939FormHead : PT::kRawCanHead;
        std::uint32_t filterId = 0;
        if (const std::int32_t r = m_receiver->StartFilter(PASS_FILTER, mask, mask, filterId))
            return r;
        // Drops whatever the receiver collected before its filter was set.
        m_receiver->ClearReceived();
        m_filtered = true;
    }
    // The NAME and claiming are set on the transmitter only once per connection.
    if (m_mode != J2534ChannelPair::kModeReceiveAndTransmit || m_configured)
        return STATUS_NOERROR;
    std::lock_guard dispatch(m_devices.Bus().DispatchLock());
    m_transmitter->configuredName = NameValue(m_ownName);
    m_transmitter->claimingEnabled = true;
    m_configured = true;
    return STATUS_NOERROR;
}

std::int32_t SimChannelPort::ClaimOnce(std::uint8_t address)
{
    if (m_devices.Fault(m_deviceName) == Jov::Sim::PortFault::Lost)
        return ERR_DEVICE_NOT_CONNECTED;
    return m_interface->ClaimAddress(*m_transmitter, address, NameValue(m_ownName), kClaimProbeMs);
}

std::int32_t SimChannelPort::ClaimAddress(std::uint8_t startAddress)
{
    if (!m_transmitter || !m_configured)
        return J2534ChannelPair::kNotDone;
    // The start address is stored even when already claimed, so a claim again after a loss in
    // Write starts there.
    m_startAddress = startAddress;
    if (m_claimed)
        return STATUS_NOERROR;
    std::uint8_t address = startAddress;
    std::int32_t result = J2534ChannelPair::kNotDone;
    // A taken NAME bumps the identity number (0x1FFFFF wraps to 0) and keeps the address. A lost
    // address moves to the next one and wraps to 0 past the highest claimable address. Any other
    // answer ends the walk, and after kMaxClaimTries attempts the last answer stands.
    for (int attempt = 0; attempt < J2534ChannelPair::kMaxClaimTries; ++attempt) {
        result = ClaimOnce(address);
        if (result == ERR_J1939_NAME_NOT_AVAILABLE)
            m_ownName.identityNumber = static_cast<std::int32_t>((m_ownName.identityNumber + 1u) & kIdentityNumberMask);
        else if (IsAddressLost(result))
            address = address >= J2534ChannelPair::kHighestClaimableAddress ? 0 : static_cast<std::uint8_t>(address + 1);
        else
            break;
    }
    m_claimed = result == STATUS_NOERROR;
    return result;
}

std::int32_t SimChannelPort::Write(const PASSTHRU_MSG& message)
{
    if (!m_transmitter || !m_claimed)
        return J2534ChannelPair::kNotDone;
    // A lost device or a write fault answers before the bus is touched.
    if (const auto fault = m_devices.Fault(m_deviceName);
        fault == Jov::Sim::PortFault::Lost || fault == Jov::Sim::PortFault::WriteError)
        return ERR_DEVICE_NOT_CONNECTED;
    std::int32_t result = STATUS_NOERROR;
    {
        std::lock_guard dispatch(m_devices.Bus().DispatchLock());
        result = m_interface->Write(*m_transmitter, message);
    }
    // A lost address drops the claim and walks again from the stored start. The message is sent
    // once more only if that claim succeeds; otherwise the loss code is returned.
    if (IsAddressLost(result)) {
        m_claimed = false;
        if (ClaimAddress(m_startAddress) == STATUS_NOERROR) {
            std::lock_guard dispatch(m_devices.Bus().DispatchLock());
            result = m_interface->Write(*m_transmitter, message);
        }
    }
    return result;
}

std::int32_t SimChannelPort::ReadMessage(PASSTHRU_MSG& message)
{
    if (!IsReceiving())
        return J2534ChannelPair::kNotDone;
    // After the receiver is closed and the filter cleared, IsReceiving is false and reads answer
    // kNotDone until Connect and Configure run again.
    if (const auto fault = m_devices.Fault(m_deviceName);
        fault == Jov::Sim::PortFault::Lost || fault == Jov::Sim::PortFault::ReadError) {
        // As the pair's reader does after a fatal read: reception ends until connected anew.
        Close(m_receiverSide);
        m_filtered = false;
        return ERR_DEVICE_NOT_CONNECTED;
    }
    for (;;) {
        std::uint32_t count = 1;
        // Reads at most one message with a zero timeout. A count of 0 with a clean status becomes
        // ERR_BUFFER_EMPTY.
        const std::int32_t r = m_receiver->Read(&message, count, 0);
        if (count == 0)
            return r == STATUS_NOERROR ? ERR_BUFFER_EMPTY : r;
        // Own claim echoes are skipped and the next message is read.
        if (!IsOwnClaimEcho(message))
            return STATUS_NOERROR;
    }
}

bool SimChannelPort::IsOwnClaimEcho(const PASSTHRU_MSG& message) const
{
    // Needs the J1939 form with room for the 8-byte NAME after the header.
    if (!PT::IsJ1939Protocol(m_protocolId) || message.DataSize < PT::kJ1939FormHead + 8)
        return false;
    if (!std::equal(kAddressClaimedHead.begin(), kAddressClaimedHead.end(), message.Data))
        return false;
    const std::uint64_t name = Jov::Platform::LeReader({message.Data, message.DataSize}).U64(PT::kJ1939FormHead);
    // The NAMEs are compared without their identity numbers, so an echo is still recognised after
    // the walk has bumped the number.
    return (name & ~std::uint64_t{kIdentityNumberMask}) == (NameValue(m_ownName) & ~std::uint64_t{kIdentityNumberMask});
}

std::int32_t SimChannelPort::Disconnect()
{
    const std::int32_t receiver = Close(m_receiverSide);
    const std::int32_t transmitter = Close(m_transmitterSide);
    m_filtered = false;
    m_configured = false;
    m_claimed = false;
    // max picks the worst answer. With a receiver on a lost device (8) and a transmitter never
    // loaded (-1), the result is 8.
    return std::max(receiver, transmitter);
}

} // namespace CheckingBench
