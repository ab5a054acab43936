/*
 * Simulates a virtual terminal on a node. Once the node claims an address, it broadcasts VT status
 * every second. It answers maintenance, Get Memory and Load Version messages addressed to it, and
 * counts object-pool bytes per sender. Loading a version and ending an object pool set the parsing
 * bit in m_busy until the m_parsing timer clears it and sends the answer. The active working-set
 * master is the first sender of a maintenance message, and is followed by its NAME when its
 * address changes.
 */
#include "sim/VirtualTerminalRole.h"

#include "sim/VirtualTerminalProtocol.h"

#include <string>

namespace Jov::Sim {

namespace {
constexpr std::size_t kMemoryRequestLength = 6; // function, reserved, u32 bytes required
constexpr std::uint8_t kNoObjectId = 0xFF;
} // namespace

VirtualTerminalRole::VirtualTerminalRole(J1939Node& node, const VirtualTerminalSettings& settings)
    : m_node(node), m_settings(settings), m_statusTimer(node.Bus()), m_parsing(node.Bus()), m_scriptedBusy(settings.busyCodes)
{
}

void VirtualTerminalRole::OnClaimed()
{
    // A later claim keeps the running timer rather than restarting its period.
    if (!m_statusTimer.Active())
        m_statusTimer.Start(m_node.Bus().NowNs(), kVtStatusPeriodMs * kNsPerMs, [this] { SendStatus(); });
}

void VirtualTerminalRole::SendStatus()
{
    J1939Message status;
    status.pgn = Pgn::VtToEcu;
    status.destination = kGlobalAddress;
    status.data = {static_cast<std::uint8_t>(VtFunction::VtStatus), ActiveWorkingSetMaster(), kNoObjectId, kNoObjectId,
                   kNoObjectId, kNoObjectId, BusyCodes(), kPaddingByte};
    m_node.Send(std::move(status));
}

std::uint8_t VirtualTerminalRole::ActiveWorkingSetMaster() const
{
    // Looking the master up by NAME reports its current address after it moved. Without a known
    // NAME, the last address seen is reported.
    if (m_activeMasterName)
        if (auto address = m_node.AddressTable().AddressOf(*m_activeMasterName))
            return *address;
    return m_activeMaster;
}

void VirtualTerminalRole::Answer(std::uint8_t destination, std::vector<std::uint8_t> data)
{
    J1939Message answer;
    answer.pgn = Pgn::VtToEcu;
    answer.destination = destination;
    answer.data = std::move(data);
    m_node.Send(std::move(answer));
}

std::optional<TransferDecision> VirtualTerminalRole::OnTransferOffer(const TransferOffer& offer)
{
    // A pool larger than the terminal's memory is refused at the RTS. Returning nullopt leaves the
    // decision to others.
    if (offer.pgn == Pgn::EcuToVt && offer.size > m_settings.memoryBytes)
        return TransferDecision{false, AbortReason::SystemResourcesNeeded, 0};
    return std::nullopt;
}

void VirtualTerminalRole::OnMessage(const J1939Message& message)
{
    // Only ECU-to-VT messages addressed to this terminal are handled; broadcasts are ignored.
    if (message.pgn != Pgn::EcuToVt || message.destination != m_node.Address() || message.data.empty())
        return;
    switch (static_cast<VtFunction>(message.data[0])) {
    case VtFunction::WorkingSetMaintenance: {
        std::optional<std::uint64_t> name = m_node.AddressTable().NameAt(message.source);
        // kGlobalAddress marks that no master is known yet.
        if (m_activeMaster == kGlobalAddress) {
            m_activeMaster = message.source;
            m_activeMasterName = name;
        } else if (name && name == m_activeMasterName) {
            m_activeMaster = message.source; // the master, from its new address
        } else if (!m_activeMasterName && message.source == m_activeMaster) {
            m_activeMasterName = name; // its claim came after its first maintenance message
        }
        // The master is recorded even when its message is refused. With nackMaintenance at 2, the
        // first two maintenance messages from any sender get a NACK.
        if (m_maintenanceRefused < m_settings.nackMaintenance) {
            ++m_maintenanceRefused;
            // To the working set itself, so that it (and a watch on it) sees which message was refused.
            J1939Message nack = MakeAcknowledgement(AcknowledgementControl::Negative, Pgn::EcuToVt, m_node.Address(),
                                                    message.source);
            nack.destination = message.source;
            m_node.Send(std::move(nack));
        }
        break;
    }
    case VtFunction::LoadVersion:
        OnLoadVersion(message);
        break;
    case VtFunction::GetMemory: {
        std::uint32_t required = 0;
        // A shorter request leaves required at 0, which is always reported as available.
        if (message.data.size() >= kMemoryRequestLength)
            required = message.data[2] | (message.data[3] << 8) | (message.data[4] << 16) |
                       (static_cast<std::uint32_t>(message.data[5]) << 24);
        std::uint8_t status = required <= m_settings.memoryBytes ? kMemoryAvailable : kMemoryNotAvailable;
        Answer(message.source, {static_cast<std::uint8_t>(VtFunction::GetMemory), m_settings.version, status,
                                kPaddingByte, kPaddingByte, kPaddingByte, kPaddingByte, kPaddingByte});
        break;
    }
    case VtFunction::ObjectPoolTransfer:
        // Bytes after the function code are added to the sender's running count.
        m_poolBytes[message.source] += static_cast<std::uint32_t>(message.data.size() - 1);
        break;
    case VtFunction::EndOfObjectPool:
        OnEndOfObjectPool(message.source);
        break;
    default:
        break;
    }
}

void VirtualTerminalRole::OnLoadVersion(const J1939Message& command)
{
    const std::uint8_t client = command.source;
    std::string label;
    // The label is at most 7 bytes after the function code. A shorter command gives a shorter
    // label, which must match a stored one exactly.
    for (std::size_t i = 1; i < command.data.size() && label.size() < kVersionLabelLength; ++i)
        label.push_back(static_cast<char>(command.data[i]));
    bool stored = false;
    for (const std::string& s : m_settings.storedVersions)
        stored = stored || s == label;
    if (!stored) {
        Answer(client, {static_cast<std::uint8_t>(VtFunction::LoadVersion), kPaddingByte, kPaddingByte, kPaddingByte,
                        kPaddingByte, kLoadVersionLabelUnknown, kPaddingByte, kPaddingByte});
        return;
    }
    // Status reports busy from here until the parse delay ends and the success answer (error byte
    // 0) goes out.
    m_busy |= kVtBusyParsingObjectPool;
    m_parsing.AfterMs(m_settings.parseMs, [this, client] {
        m_busy &= static_cast<std::uint8_t>(~kVtBusyParsingObjectPool);
        Answer(client, {static_cast<std::uint8_t>(VtFunction::LoadVersion), kPaddingByte, kPaddingByte, kPaddingByte,
                        kPaddingByte, 0, kPaddingByte, kPaddingByte});
    });
}

void VirtualTerminalRole::OnEndOfObjectPool(std::uint8_t client)
{
    m_busy |= kVtBusyParsingObjectPool;
    m_parsing.AfterMs(m_settings.parseMs, [this, client] {
        m_busy &= static_cast<std::uint8_t>(~kVtBusyParsingObjectPool);
        // The busy bit is cleared even when no answer is sent.
        if (!m_settings.answerEndOfObjectPool)
            return;
        // A client that sent no pool bytes always gets kObjectPoolHasErrors, whatever the settings
        // say.
        const bool empty = m_poolBytes[client] == 0;
        const std::uint8_t errors = empty ? kObjectPoolHasErrors : m_settings.endOfObjectPoolErrorCodes;
        // error codes, parent object id, faulty object id, object pool error codes
        Answer(client, {static_cast<std::uint8_t>(VtFunction::EndOfObjectPool), errors, kNoObjectId, kNoObjectId, kNoObjectId,
                        kNoObjectId, m_settings.endOfObjectPoolPoolErrorCodes, kPaddingByte});
    });
}

} // namespace Jov::Sim
