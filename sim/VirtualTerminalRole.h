// A virtual terminal (ISO 11783-6) as working sets and a network check meet it: the VT status message
// every second (with the busy bit set while it parses an object pool), the Get Memory answer, the
// object pool taken in by TP or ETP, and the End of Object Pool answer once parsing is done. The first
// working set that sends maintenance messages becomes the active working-set master. Other VT queries
// (soft keys, fonts, hardware) are the scenario's reply rules. A scenario may have it refuse the first
// maintenance messages with a NACK, and keep stored pools that Load Version loads (busy parsing
// meanwhile, as after an upload). The terminal knows its master by NAME,
// as a terminal must: when the master moves to another address, the status names the new one.
#pragma once

#include <map>
#include <optional>

#include "sim/ControlFunctionRole.h"
#include "sim/TimerService.h"

namespace Jov::Sim {

class VirtualTerminalRole final : public ControlFunctionRole {
public:
    VirtualTerminalRole(J1939Node& node, const VirtualTerminalSettings& settings);

    void OnClaimed() override;
    void OnMessage(const J1939Message& message) override;
    std::optional<TransferDecision> OnTransferOffer(const TransferOffer& offer) override;

    std::uint8_t BusyCodes() const { return m_busy | m_scriptedBusy; }
    // Busy bits the status shows besides those of the terminal's own work (a scenario's script).
    void SetScriptedBusyCodes(std::uint8_t bits) { m_scriptedBusy = bits; }
    // The active working-set master's address now; 255 for none.
    std::uint8_t ActiveWorkingSetMaster() const;

private:
    void SendStatus();
    void Answer(std::uint8_t destination, std::vector<std::uint8_t> data);
    void OnEndOfObjectPool(std::uint8_t client);
    void OnLoadVersion(const J1939Message& command);

    J1939Node& m_node;
    VirtualTerminalSettings m_settings;
    PeriodicTimer m_statusTimer;
    OneShotTimers m_parsing;
    std::uint8_t m_busy = 0;
    std::uint8_t m_scriptedBusy = 0;
    std::uint8_t m_activeMaster = kGlobalAddress; // none yet; where it was last heard from
    std::optional<std::uint64_t> m_activeMasterName; // known once its claim was heard
    std::map<std::uint8_t, std::uint32_t> m_poolBytes; // object pool bytes received per working set
    std::uint32_t m_maintenanceRefused = 0;
};

} // namespace Jov::Sim
