// The tractor ECU of ISO 11783-9 as far as the implement bus sees it: wheel-based and ground-based
// speed and distance ten times a second, and the tractor's time and date on request.
#pragma once

#include "sim/ControlFunctionRole.h"
#include "sim/TimerService.h"

namespace Jov::Sim {

inline constexpr std::uint64_t kSpeedMessagePeriodMs = 100;
inline constexpr std::uint8_t kSpeedMessagePriority = 3;

// Time and date (PGN 0xFEE6) of a local time: seconds in quarters, minutes, hours, month, day in
// quarters, years since 1985, and the local minute and hour offsets (+125), here both zero.
std::vector<std::uint8_t> EncodeTimeDate(const Platform::LocalTime& time);

class TractorEcuRole final : public ControlFunctionRole {
public:
    TractorEcuRole(J1939Node& node, const TractorSettings& settings);

    void OnClaimed() override;
    bool OnRequest(std::uint32_t pgn, const J1939Message& request) override;

private:
    void SendSpeeds();

    J1939Node& m_node;
    TractorSettings m_settings;
    PeriodicTimer m_speedTimer;
    double m_distanceM = 0.0;
};

} // namespace Jov::Sim
