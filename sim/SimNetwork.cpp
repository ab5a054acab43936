/*
 * Builds one bus from the scenario's bit rate, rate and claim-request settings, with a
 * ScriptedControlFunction per spec, and starts and stops them together.
 */
#include "sim/SimNetwork.h"

namespace Jov::Sim {

SimNetwork::SimNetwork(Scenario scenario, const Platform::IClock& clock)
    : m_scenario(std::move(scenario)), m_bus(clock, m_scenario.bitRate)
{
    m_bus.SetUnlimitedRate(m_scenario.unlimitedRate);
    m_bus.SetClaimRequests(m_scenario.claimRequests);
    for (const auto& spec : m_scenario.controlFunctions)
        m_controlFunctions.push_back(std::make_unique<ScriptedControlFunction>(m_bus, spec, m_scenario));
}

SimNetwork::~SimNetwork()
{
    // The bus thread stops before the control functions are stopped and destroyed, so no delivery
    // or timer reaches them meanwhile.
    Stop();
    m_controlFunctions.clear();
}

void SimNetwork::Start(bool realTime)
{
    for (auto& cf : m_controlFunctions)
        cf->Start();
    if (realTime)
        m_bus.Start();
}

void SimNetwork::Stop()
{
    m_bus.Stop();
    for (auto& cf : m_controlFunctions)
        cf->Stop();
}

ScriptedControlFunction* SimNetwork::Find(std::string_view label)
{
    for (auto& cf : m_controlFunctions)
        if (cf->Spec().label == label)
            return cf.get();
    return nullptr;
}

} // namespace Jov::Sim
