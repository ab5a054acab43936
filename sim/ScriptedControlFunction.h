// One control function of a scenario on the simulated bus: its J1939 node, powered on after its start
// delay, its reply rules (answer, NACK or silence after a delay), its transfer rules (abort offered
// transfers), its periodic broadcasts (fixed rate from its first claim), its timed events (send, go
// silent, resume, re-claim) and the built-in role it plays. Used on the bus thread.
#pragma once

#include <memory>
#include <vector>

#include "sim/ControlFunctionRole.h"
#include "sim/J1939Node.h"
#include "sim/Scenario.h"
#include "sim/TimerService.h"

namespace Jov::Sim {

class ScriptedControlFunction {
public:
    ScriptedControlFunction(SimCanBus& bus, const ControlFunctionSpec& spec, const Scenario& scenario);
    ~ScriptedControlFunction();
    ScriptedControlFunction(const ScriptedControlFunction&) = delete;
    ScriptedControlFunction& operator=(const ScriptedControlFunction&) = delete;

    // Schedules the power-on and the timed events, counted from now.
    void Start();
    void Stop();

    const ControlFunctionSpec& Spec() const { return m_spec; }
    J1939Node& Node() { return m_node; }
    ControlFunctionRole* Role() { return m_role.get(); }

private:
    void OnMessage(const J1939Message& message);
    void OnRequest(std::uint32_t pgn, const J1939Message& request);
    void Act(const ReplyRule& rule, const J1939Message& trigger, std::uint32_t triggerPgn);
    void OnClaimState(ClaimState state);
    void RunEvent(const TimedEvent& event);
    TransferDecision DecideTransfer(const TransferOffer& offer);
    const ReplyRule* FindRule(ReplyTrigger trigger, std::uint32_t pgn, const std::vector<std::uint8_t>& data) const;

    SimCanBus& m_bus;
    ControlFunctionSpec m_spec;
    J1939Node m_node;
    std::unique_ptr<ControlFunctionRole> m_role;
    ScopedTimer m_powerOn;
    OneShotTimers m_replies;
    OneShotTimers m_events;
    std::vector<std::unique_ptr<PeriodicTimer>> m_periodic;
    bool m_periodicStarted = false;
    bool m_claimRequests = true;
};

} // namespace Jov::Sim
