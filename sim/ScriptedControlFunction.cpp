/*
 * Drives one scenario control function on the simulated bus. The constructor builds its role and
 * routes its J1939 node's message, claim and transfer callbacks into this object. Start schedules
 * power-on and the timed events under the bus's dispatch lock, and Stop cancels every timer and
 * powers the node off. Incoming messages go through OnMessage: reply rules are tried before the
 * role sees a message, and requests fall through rule, then role, then a NACK. Periodic broadcasts
 * start at the first successful claim after Start.
 */
#include "sim/ScriptedControlFunction.h"

#include <algorithm>
#include <mutex>

#include "sim/TractorEcuRole.h"
#include "sim/VirtualTerminalRole.h"
#include "sim/WorkingSetMasterRole.h"

namespace Jov::Sim {

namespace {

// Largest message a scripted control function takes in by ETP unless its role says more.
constexpr std::uint32_t kDefaultMaxReceiveSize = 1024u * 1024u;

// An explicit answerPgn wins. A Message rule on ECU-to-VT answers on VT-to-ECU, and one on
// client-to-file-server answers on file-server-to-client. Every other rule, including every
// Request rule, answers on its own PGN, so a request for 0xFEDA is answered with 0xFEDA.
std::uint32_t DefaultAnswerPgn(const ReplyRule& rule)
{
    if (rule.answerPgn)
        return *rule.answerPgn;
    if (rule.trigger == ReplyTrigger::Message && rule.pgn == Pgn::EcuToVt)
        return Pgn::VtToEcu;
    if (rule.trigger == ReplyTrigger::Message && rule.pgn == Pgn::ClientToFileServer)
        return Pgn::FileServerToClient;
    return rule.pgn;
}

} // namespace

// Returns null for Role::None, so every use of m_role checks it first. For a working-set master,
// member labels become the members' NAMEs through Scenario::Find, and a label that names no
// control function is dropped without an error.
std::unique_ptr<ControlFunctionRole> MakeRole(const ControlFunctionSpec& spec, const Scenario& scenario, J1939Node& node)
{
    switch (spec.role) {
    case Role::TractorEcu:
        return std::make_unique<TractorEcuRole>(node, spec.tractor);
    case Role::VirtualTerminal:
        return std::make_unique<VirtualTerminalRole>(node, spec.terminal);
    case Role::WorkingSetMaster: {
        std::vector<std::uint64_t> members;
        for (const auto& label : spec.workingSet.members)
            if (const auto* member = scenario.Find(label))
                members.push_back(member->name);
        return std::make_unique<WorkingSetMasterRole>(node, spec.workingSet, std::move(members));
    }
    case Role::None:
        break;
    }
    return nullptr;
}

namespace {

// A request (PGN 0xEA00) for Address Claimed.
bool IsClaimRequest(const MessageSpec& message)
{
    // The three bytes are the requested PGN, least significant byte first: 00 EE 00 is PGN 0xEE00,
    // Address Claimed.
    return message.pgn == Pgn::Request && message.data.size() >= 3 && message.data[0] == 0x00 &&
           message.data[1] == 0xEE && message.data[2] == 0x00;
}

} // namespace

// Timer lambdas later keep references into m_spec's vectors (&event, &periodic, &rule), so those
// vectors must not change while this object lives.
ScriptedControlFunction::ScriptedControlFunction(SimCanBus& bus, const ControlFunctionSpec& spec, const Scenario& scenario)
    : m_bus(bus), m_spec(spec), m_node(bus, spec.name), m_powerOn(bus), m_replies(bus), m_events(bus)
{
    m_role = MakeRole(m_spec, scenario, m_node);
    // A terminal must take a whole object pool by ETP, so its limit is its memory when that is
    // larger. The default 4 MiB terminal accepts up to 4194304 bytes, and every other role accepts
    // 1048576.
    m_node.SetMaxReceiveSize(m_spec.role == Role::VirtualTerminal ? std::max(m_spec.terminal.memoryBytes, kDefaultMaxReceiveSize)
                                                                 : kDefaultMaxReceiveSize);
    m_node.SetMessageHandler([this](const J1939Message& m) { OnMessage(m); });
    m_node.SetClaimHandler([this](ClaimState state, std::uint8_t) { OnClaimState(state); });
    m_node.SetClaimAnswerDelayMs(m_spec.claimAnswerDelayMs);
    m_claimRequests = scenario.claimRequests;
    m_node.SetTransferFilter([this](const TransferOffer& offer) { return DecideTransfer(offer); });
    if (m_spec.uploadFaults)
        m_node.SetTransferFaults(*m_spec.uploadFaults);
}

// Stopping here cancels the timers whose lambdas capture this before any member is destroyed.
ScriptedControlFunction::~ScriptedControlFunction()
{
    Stop();
}

// The lock keeps bus dispatch from running callbacks while the timers are armed. Event times count
// from this call, not from the claim.
void ScriptedControlFunction::Start()
{
    std::lock_guard dispatch(m_bus.DispatchLock());
    m_powerOn.StartMs(m_spec.startDelayMs, [this] { m_node.PowerOn(m_spec.preferredAddress); });
    for (const auto& event : m_spec.events)
        m_events.AfterMs(event.atMs, [this, &event] { RunEvent(event); });
}

// Resetting m_periodicStarted lets the first claim after a later Start arm the periodic timers
// again.
void ScriptedControlFunction::Stop()
{
    std::lock_guard dispatch(m_bus.DispatchLock());
    m_powerOn.Cancel();
    m_events.Clear();
    m_replies.Clear();
    m_periodic.clear();
    m_periodicStarted = false;
    m_node.PowerOff();
}

// Periodic timers are armed once per Start, at the first Claimed state, so a later reclaim does
// not double them. The role's OnClaimed runs on every claim. With offsetMs 0 and periodMs 1000,
// the timer gets the claim time and 1000000000 ns.
void ScriptedControlFunction::OnClaimState(ClaimState state)
{
    if (state != ClaimState::Claimed)
        return;
    if (!m_periodicStarted) {
        m_periodicStarted = true;
        std::uint64_t now = m_bus.NowNs();
        for (const auto& periodic : m_spec.periodic) {
            // With claimRequests off, a periodic Request for Address Claimed is never armed.
            if (!m_claimRequests && IsClaimRequest(periodic.message))
                continue;
            auto timer = std::make_unique<PeriodicTimer>(m_bus);
            timer->Start(now + periodic.offsetMs * kNsPerMs, periodic.periodMs * kNsPerMs, [this, &periodic] {
                J1939Message message;
                message.pgn = periodic.message.pgn;
                message.priority = periodic.message.priority;
                message.destination = periodic.message.destination;
                message.data = periodic.message.data;
                m_node.Send(std::move(message));
            });
            m_periodic.push_back(std::move(timer));
        }
    }
    if (m_role)
        m_role->OnClaimed();
}

// Rules are tried in file order, and the first match wins; a rule without a PGN matches every
// offer. The first decision field is true only for nonzero afterBytes, which follows the header's
// "0: refuse at once". If no rule matches, the role decides, and failing that a default decision
// is returned.
TransferDecision ScriptedControlFunction::DecideTransfer(const TransferOffer& offer)
{
    for (const auto& rule : m_spec.transfers)
        if (!rule.pgn || *rule.pgn == offer.pgn)
            return TransferDecision{rule.afterBytes != 0, rule.reason, rule.afterBytes};
    if (m_role)
        if (auto decision = m_role->OnTransferOffer(offer))
            return *decision;
    return TransferDecision{};
}

// Returns the first rule in file order whose trigger and PGN match and whose leadingBytes are a
// prefix of data. Rule "C2" matches C2 40 FF but not 40 C2. Empty leadingBytes match anything.
// OnRequest passes no data, so a Request rule that has leading bytes never matches.
const ReplyRule* ScriptedControlFunction::FindRule(ReplyTrigger trigger, std::uint32_t pgn,
                                                   const std::vector<std::uint8_t>& data) const
{
    for (const auto& rule : m_spec.replies) {
        if (rule.trigger != trigger || rule.pgn != pgn)
            continue;
        // This length check keeps std::equal from reading past the end of data.
        if (rule.leadingBytes.size() > data.size())
            continue;
        if (std::equal(rule.leadingBytes.begin(), rule.leadingBytes.end(), data.begin()))
            return &rule;
    }
    return nullptr;
}

// A silent node drops everything. Requests for Address Claimed and Address Claimed messages are
// left to the node. Message rules apply only to messages with a specific destination, while
// broadcasts, and directed messages with no rule, go to the role.
void ScriptedControlFunction::OnMessage(const J1939Message& message)
{
    if (m_node.Silent())
        return;
    if (message.pgn == Pgn::Request) {
        if (auto pgn = RequestedPgn(message); pgn && *pgn != Pgn::AddressClaimed)
            OnRequest(*pgn, message);
        return;
    }
    if (message.pgn == Pgn::AddressClaimed)
        return;
    if (message.destination != kGlobalAddress) {
        if (const ReplyRule* rule = FindRule(ReplyTrigger::Message, message.pgn, message.data)) {
            Act(*rule, message, message.pgn);
            return;
        }
    }
    if (m_role)
        m_role->OnMessage(message);
}

void ScriptedControlFunction::OnRequest(std::uint32_t pgn, const J1939Message& request)
{
    // The order is a scripted rule, then the role, then the NACK fallback below.
    if (const ReplyRule* rule = FindRule(ReplyTrigger::Request, pgn, {})) {
        Act(*rule, request, pgn);
        return;
    }
    if (m_role && m_role->OnRequest(pgn, request))
        return;
    // A control function that does not have the group refuses a request sent to it alone.
    if (request.destination != kGlobalAddress)
        m_node.Send(MakeAcknowledgement(AcknowledgementControl::Negative, pgn, m_node.Address(), request.source));
}

// toAll and requester are copied because the trigger does not outlive this call, and the rule is
// captured by reference into m_spec. Silence is checked again when the timer fires, because a
// silent event may arrive during the delay.
void ScriptedControlFunction::Act(const ReplyRule& rule, const J1939Message& trigger, std::uint32_t triggerPgn)
{
    bool toAll = trigger.destination == kGlobalAddress;
    std::uint8_t requester = trigger.source;
    switch (rule.action) {
    case ReplyAction::Silent:
        return;
    case ReplyAction::Nack:
        if (toAll)
            return; // nobody acknowledges a request sent to all
        m_replies.AfterMs(rule.delayMs, [this, triggerPgn, requester] {
            if (!m_node.Silent())
                m_node.Send(MakeAcknowledgement(AcknowledgementControl::Negative, triggerPgn, m_node.Address(), requester));
        });
        return;
    case ReplyAction::Answer:
        m_replies.AfterMs(rule.delayMs, [this, &rule, toAll, requester] {
            if (m_node.Silent())
                return;
            J1939Message answer;
            answer.pgn = DefaultAnswerPgn(rule);
            answer.priority = rule.priority;
            answer.destination = toAll ? kGlobalAddress : requester;
            answer.data = rule.data;
            m_node.Send(std::move(answer));
        });
        return;
    }
}

void ScriptedControlFunction::RunEvent(const TimedEvent& event)
{
    switch (event.action) {
    case EventAction::Send: {
        // With claimRequests off, a scripted Request for Address Claimed is dropped as well.
        if (!m_claimRequests && IsClaimRequest(event.message))
            return;
        J1939Message message;
        message.pgn = event.message.pgn;
        message.priority = event.message.priority;
        message.destination = event.message.destination;
        message.data = event.message.data;
        m_node.Send(std::move(message));
        return;
    }
    case EventAction::Silent:
        m_node.SetSilent(true);
        return;
    case EventAction::Resume:
        m_node.SetSilent(false);
        return;
    case EventAction::Busy:
        // On any role other than a terminal, the cast yields null and the event does nothing.
        if (auto* terminal = dynamic_cast<VirtualTerminalRole*>(m_role.get()))
            terminal->SetScriptedBusyCodes(event.busyCodes);
        return;
    case EventAction::RestartSession:
    case EventAction::MoveToTerminal:
        if (auto* workingSet = dynamic_cast<WorkingSetMasterRole*>(m_role.get()))
            workingSet->RestartSession(event.action == EventAction::MoveToTerminal ? event.address : std::nullopt);
        return;
    case EventAction::Reclaim:
        // Without an address, a claimed node keeps its current address (claimed at 0x80, it
        // reclaims 0x80), and an unclaimed one tries its preferred address.
        m_node.Reclaim(event.address.value_or(m_node.State() == ClaimState::Claimed ? m_node.Address()
                                                                                    : m_spec.preferredAddress));
        return;
    }
}

} // namespace Jov::Sim
