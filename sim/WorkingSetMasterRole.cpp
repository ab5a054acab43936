/*
 * Drives one implement working set's side of a terminal session. OnClaimed announces the working
 * set once, and OnRequest repeats the announcement when asked. OnMessage moves m_state forward on
 * the terminal's answers: a status in WaitForVtStatus starts a session, which sends maintenance at
 * once and then on a periodic timer, schedules any scripted queries and asks for memory. The
 * memory answer leads to Load Version or the pool upload, and the upload's completion callback
 * sends End of Object Pool. Answers to those set ObjectPoolLoaded or ObjectPoolFailed, and
 * RestartSession stops the timers and returns to waiting for a status.
 */
#include "sim/WorkingSetMasterRole.h"

#include "sim/VirtualTerminalProtocol.h"

namespace Jov::Sim {

namespace {
constexpr std::size_t kNameLength = 8;
// Announce writes the member count plus one into a single byte, so at most 254 members keep that
// byte at 255 or below.
constexpr std::size_t kMaxMembers = 254;
} // namespace

// Fills the pool from a linear congruential generator with a fixed seed, taking bits 16 to 23 of
// each new state, so the same size always gives the same bytes; size 0 gives an empty vector.
std::vector<std::uint8_t> MakeObjectPool(std::uint32_t size)
{
    std::vector<std::uint8_t> pool(size);
    std::uint32_t state = 0x2545F491u;
    for (auto& byte : pool) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return pool;
}

WorkingSetMasterRole::WorkingSetMasterRole(J1939Node& node, const WorkingSetSettings& settings,
                                           std::vector<std::uint64_t> memberNames)
    : m_node(node), m_settings(settings), m_members(std::move(memberNames)), m_maintenance(node.Bus()), m_queries(node.Bus())
{
    // Members past the limit are dropped, so the count byte cannot overflow.
    if (m_members.size() > kMaxMembers)
        m_members.resize(kMaxMembers);
}

void WorkingSetMasterRole::OnClaimed()
{
    // Only the first claim announces; a later claim does not repeat it here, though a request for
    // the working-set master PGN still does.
    if (m_announced)
        return;
    m_announced = true;
    Announce();
}

bool WorkingSetMasterRole::OnRequest(std::uint32_t pgn, const J1939Message& request)
{
    (void)request;
    // Only the working-set master PGN is answered here; false reports any other PGN as not
    // handled.
    if (pgn != Pgn::WorkingSetMaster)
        return false;
    Announce();
    return true;
}

void WorkingSetMasterRole::Announce()
{
    J1939Message master;
    master.pgn = Pgn::WorkingSetMaster;
    master.data.assign(kNameLength, kPaddingByte);
    master.data[0] = static_cast<std::uint8_t>(m_members.size() + 1); // the master counts itself
    m_node.Send(std::move(master));
    for (std::uint64_t name : m_members) {
        J1939Message member;
        member.pgn = Pgn::WorkingSetMember;
        // Each member NAME goes out in eight bytes, least significant byte first.
        for (std::size_t i = 0; i < kNameLength; ++i)
            member.data.push_back(static_cast<std::uint8_t>(name >> (8 * i)));
        m_node.Send(std::move(member));
    }
}

void WorkingSetMasterRole::SendToVt(std::vector<std::uint8_t> data)
{
    J1939Message message;
    message.pgn = Pgn::EcuToVt;
    message.destination = m_vt;
    message.data = std::move(data);
    m_node.Send(std::move(message));
}

void WorkingSetMasterRole::SendMaintenance()
{
    // Byte 1 carries the initiating flag only on the first message after construction or a
    // restart; the flag is cleared after every send, so timer-driven messages carry 0.
    SendToVt({static_cast<std::uint8_t>(VtFunction::WorkingSetMaintenance), m_initiating ? kMaintenanceInitiating : std::uint8_t{0},
              m_settings.vtVersion, kPaddingByte, kPaddingByte, kPaddingByte, kPaddingByte, kPaddingByte});
    m_initiating = false;
}

void WorkingSetMasterRole::UploadObjectPool()
{
    m_state = WorkingSetState::UploadingObjectPool;
    J1939Message transfer;
    transfer.pgn = Pgn::EcuToVt;
    transfer.destination = m_vt;
    transfer.data.push_back(static_cast<std::uint8_t>(VtFunction::ObjectPoolTransfer));
    auto pool = MakeObjectPool(m_settings.objectPoolSize);
    transfer.data.insert(transfer.data.end(), pool.begin(), pool.end());
    // The callback checks the state first, so an outcome that arrives after a RestartSession has
    // changed the state is ignored.
    bool started = m_node.Send(std::move(transfer), [this](const TransferOutcome& outcome) {
        if (m_state != WorkingSetState::UploadingObjectPool)
            return;
        if (outcome.result != TransferResult::Completed) {
            m_state = WorkingSetState::ObjectPoolFailed;
            return;
        }
        m_state = WorkingSetState::WaitForEndOfObjectPoolResponse;
        SendToVt({static_cast<std::uint8_t>(VtFunction::EndOfObjectPool), kPaddingByte, kPaddingByte, kPaddingByte,
                  kPaddingByte, kPaddingByte, kPaddingByte, kPaddingByte});
    });
    // When Send reports that the transfer did not start, the state is set to failed here.
    if (!started)
        m_state = WorkingSetState::ObjectPoolFailed;
}

void WorkingSetMasterRole::LoadVersion()
{
    m_state = WorkingSetState::WaitForLoadVersionResponse;
    std::vector<std::uint8_t> command{static_cast<std::uint8_t>(VtFunction::LoadVersion)};
    command.insert(command.end(), m_settings.loadVersion.begin(), m_settings.loadVersion.end());
    SendToVt(std::move(command));
}

void WorkingSetMasterRole::SendLanguageRequestAndQueries()
{
    if (m_settings.languageRequest != LanguageRequest::None) {
        // ToAll sends the request to the global address; otherwise it goes to the session's
        // terminal.
        const std::uint8_t to = m_settings.languageRequest == LanguageRequest::ToAll ? kGlobalAddress : m_vt;
        m_node.Send(MakeRequest(Pgn::LanguageCommand, m_node.Address(), to));
    }
    // Queries are spaced cumulatively: with queryGapMs 100 and three functions, they go out 100,
    // 200 and 300 ms after the session starts.
    std::uint64_t at = 0;
    for (std::uint8_t function : m_settings.queries) {
        at += m_settings.queryGapMs;
        m_queries.AfterMs(at, [this, function] {
            // After a restart m_vt is null, so a query still pending sends nothing.
            if (m_vt != kNullAddress)
                SendToVt({function, kPaddingByte, kPaddingByte, kPaddingByte, kPaddingByte, kPaddingByte, kPaddingByte,
                          kPaddingByte});
        });
    }
}

void WorkingSetMasterRole::StartSession(std::uint8_t terminal)
{
    m_vt = terminal;
    SendMaintenance();
    // The first timed maintenance comes one period after the one just sent: with
    // maintenancePeriodMs 1000 they go out at 0, 1000 and 2000 ms.
    std::uint64_t period = m_settings.maintenancePeriodMs * kNsPerMs;
    m_maintenance.Start(m_node.Bus().NowNs() + period, period, [this] { SendMaintenance(); });
    SendLanguageRequestAndQueries();
    // Asks for one byte more than the pool, matching the function byte UploadObjectPool puts in
    // front of it; the size goes little-endian in bytes 2 to 5, so a size of 2000 asks for 2001
    // and sends D1 07 00 00.
    std::uint32_t size = m_settings.objectPoolSize + 1;
    m_state = WorkingSetState::WaitForMemoryResponse;
    SendToVt({static_cast<std::uint8_t>(VtFunction::GetMemory), kPaddingByte, static_cast<std::uint8_t>(size),
              static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size >> 16),
              static_cast<std::uint8_t>(size >> 24), kPaddingByte, kPaddingByte});
}

void WorkingSetMasterRole::RestartSession(std::optional<std::uint8_t> terminal)
{
    m_maintenance.Stop();
    m_queries.Clear();
    // With m_vt null, OnMessage drops the old terminal's answers until the next status starts a
    // session.
    m_wantedVt = terminal;
    m_vt = kNullAddress;
    m_initiating = true;
    m_state = WorkingSetState::WaitForVtStatus;
}

void WorkingSetMasterRole::OnMessage(const J1939Message& message)
{
    if (message.pgn != Pgn::VtToEcu || message.data.empty())
        return;
    auto function = static_cast<VtFunction>(message.data[0]);
    if (function == VtFunction::VtStatus) {
        if (m_state != WorkingSetState::WaitForVtStatus)
            return;
        // Nothing leaves before the claim has stood its 250 ms: the next status starts the connection.
        if (m_node.State() != ClaimState::Claimed)
            return;
        // With a wanted terminal set, statuses from any other address are ignored.
        if (m_wantedVt && message.source != *m_wantedVt)
            return;
        StartSession(message.source);
        return;
    }
    // Answers count only when they come from the session's terminal and are addressed to this
    // node; this also drops everything while m_vt is null.
    if (message.source != m_vt || message.destination != m_node.Address())
        return;
    if (function == VtFunction::GetMemory && m_state == WorkingSetState::WaitForMemoryResponse) {
        // A reply too short to hold byte 2, or one whose byte 2 is not kMemoryAvailable, ends the
        // session without a pool.
        if (message.data.size() <= 2 || message.data[2] != kMemoryAvailable)
            m_state = WorkingSetState::ObjectPoolFailed;
        else if (!m_settings.loadVersion.empty())
            LoadVersion();
        else
            UploadObjectPool();
    } else if (function == VtFunction::LoadVersion && m_state == WorkingSetState::WaitForLoadVersionResponse) {
        // Success needs the error byte to be present and zero.
        const bool ok = message.data.size() > kLoadVersionErrorByte && message.data[kLoadVersionErrorByte] == 0;
        m_state = ok ? WorkingSetState::ObjectPoolLoaded : WorkingSetState::ObjectPoolFailed;
    } else if (function == VtFunction::EndOfObjectPool && m_state == WorkingSetState::WaitForEndOfObjectPoolResponse) {
        // Byte 1 must be present and zero for the pool to count as loaded.
        bool ok = message.data.size() > 1 && message.data[1] == 0;
        m_state = ok ? WorkingSetState::ObjectPoolLoaded : WorkingSetState::ObjectPoolFailed;
    }
}

} // namespace Jov::Sim
