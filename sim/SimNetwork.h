// A simulated ISOBUS network: one bus and the scripted control functions of a scenario on it.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "sim/Scenario.h"
#include "sim/ScriptedControlFunction.h"
#include "sim/SimCanBus.h"

namespace Jov::Sim {

class SimNetwork {
public:
    explicit SimNetwork(Scenario scenario, const Platform::IClock& clock = Platform::Clock());
    ~SimNetwork();
    SimNetwork(const SimNetwork&) = delete;
    SimNetwork& operator=(const SimNetwork&) = delete;

    // Powers the control functions on (each after its start delay). With realTime the bus runs on its
    // own thread; otherwise the caller drives it (SimCanBus::RunUntil).
    void Start(bool realTime);
    // Switches every control function off and stops the bus thread.
    void Stop();

    SimCanBus& Bus() { return m_bus; }
    const Scenario& GetScenario() const { return m_scenario; }
    ScriptedControlFunction* Find(std::string_view label);
    const std::vector<std::unique_ptr<ScriptedControlFunction>>& ControlFunctions() const { return m_controlFunctions; }

private:
    Scenario m_scenario;
    SimCanBus m_bus;
    std::vector<std::unique_ptr<ScriptedControlFunction>> m_controlFunctions;
};

} // namespace Jov::Sim
