// The master of an implement working set (ISO 11783-7 and -6): after its address claim (and when asked)
// it announces the working set (working-set master message and one member message per member), waits for a virtual
// terminal's status, then keeps a maintenance message going to that terminal every second (the first
// one marked initiating), asks for memory, uploads its object pool (by ETP when it is longer than 1785
// bytes) and ends it with End of Object Pool. A refused or aborted upload leaves it without a pool.
// A scenario may script more of the session: a request for the language command and VT queries after
// the first maintenance message, and Load Version of a stored pool instead of the upload. Events start
// the session over, with the same terminal or another one.
#pragma once

#include <optional>
#include <vector>

#include "sim/ControlFunctionRole.h"
#include "sim/TimerService.h"

namespace Jov::Sim {

enum class WorkingSetState {
    WaitForVtStatus,
    WaitForMemoryResponse,
    UploadingObjectPool,
    WaitForLoadVersionResponse,
    WaitForEndOfObjectPoolResponse,
    ObjectPoolLoaded,
    ObjectPoolFailed,
};

// A made-up but deterministic object pool of `size` bytes.
std::vector<std::uint8_t> MakeObjectPool(std::uint32_t size);

class WorkingSetMasterRole final : public ControlFunctionRole {
public:
    WorkingSetMasterRole(J1939Node& node, const WorkingSetSettings& settings, std::vector<std::uint64_t> memberNames);

    void OnClaimed() override;
    bool OnRequest(std::uint32_t pgn, const J1939Message& request) override;
    void OnMessage(const J1939Message& message) override;

    WorkingSetState State() const { return m_state; }
    // From the next terminal status on, as after power-up: the terminal at `terminal`, or any.
    void RestartSession(std::optional<std::uint8_t> terminal = std::nullopt);

private:
    void Announce();
    void SendToVt(std::vector<std::uint8_t> data);
    void SendMaintenance();
    void UploadObjectPool();
    void LoadVersion();
    void StartSession(std::uint8_t terminal);
    void SendLanguageRequestAndQueries();

    J1939Node& m_node;
    WorkingSetSettings m_settings;
    std::vector<std::uint64_t> m_members;
    WorkingSetState m_state = WorkingSetState::WaitForVtStatus;
    std::uint8_t m_vt = kNullAddress;
    bool m_announced = false;
    bool m_initiating = true;
    std::optional<std::uint8_t> m_wantedVt;  // only this terminal's status starts a session
    PeriodicTimer m_maintenance;
    OneShotTimers m_queries;
};

} // namespace Jov::Sim
