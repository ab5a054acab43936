/*
 * Makes this node act as the tractor ECU once it has claimed an address. OnClaimed starts a
 * fixed-rate timer whose every tick sends the wheel-based and the ground-based speed-and-distance
 * message, and OnRequest answers time-and-date requests from the bus clock. The speed comes from
 * the copy of the settings taken at construction. The distance adds up across ticks in
 * m_distanceM, so both messages of one tick carry the same values.
 */
#include "sim/TractorEcuRole.h"

#include <cmath>

namespace Jov::Sim {

namespace {

constexpr double kSpeedUnitMps = 0.001;    // speed: 1 mm/s per bit
constexpr double kDistanceUnitM = 0.001;   // distance: 1 mm per bit
// Distance is taken modulo this value, so the odometer starts again from 0 when it reaches it.
constexpr std::uint32_t kDistanceWrap = 0xFAFFFFFFu; // largest valid distance value
constexpr std::uint8_t kTimeDateOffsetZero = 125;
constexpr int kYearBase = 1985;
// Byte 7 of both speed messages: direction forward (01), key switch on (01 << 2), the rest not available.
constexpr std::uint8_t kForwardKeyOn = 0x01 | (0x01 << 2) | (0x3 << 4) | (0x3 << 6);

} // namespace

std::vector<std::uint8_t> EncodeTimeDate(const Platform::LocalTime& t)
{
    // Seconds and day go in quarter units, so 30 s becomes 120 and day 15 becomes 60; the year
    // counts from 1985, so 2024 becomes 39.
    return {static_cast<std::uint8_t>(t.second * 4),
            static_cast<std::uint8_t>(t.minute),
            static_cast<std::uint8_t>(t.hour),
            static_cast<std::uint8_t>(t.month),
            static_cast<std::uint8_t>(t.day * 4),
            static_cast<std::uint8_t>(t.year - kYearBase),
            kTimeDateOffsetZero,
            kTimeDateOffsetZero};
}

TractorEcuRole::TractorEcuRole(J1939Node& node, const TractorSettings& settings)
    : m_node(node), m_settings(settings), m_speedTimer(node.Bus())
{
}

void TractorEcuRole::OnClaimed()
{
    // The guard stops a repeated claim from restarting the timer, which would reset its fixed-rate
    // schedule. The first tick is due at once.
    if (!m_speedTimer.Active())
        m_speedTimer.Start(m_node.Bus().NowNs(), kSpeedMessagePeriodMs * kNsPerMs, [this] { SendSpeeds(); });
}

void TractorEcuRole::SendSpeeds()
{
    // Speed goes from km/h to m/s, and each tick adds one period's travel. At 36 km/h that is 10
    // m/s, so each 100 ms tick adds 1 m.
    double speedMps = m_settings.speedKmh / 3.6;
    m_distanceM += speedMps * static_cast<double>(kSpeedMessagePeriodMs) / 1000.0;
    auto speed = static_cast<std::uint16_t>(std::lround(speedMps / kSpeedUnitMps));
    // Distance is in 1 mm units, so 1.5 m becomes 1500, wrapped by kDistanceWrap.
    auto distance = static_cast<std::uint32_t>(std::llround(m_distanceM / kDistanceUnitM)) % kDistanceWrap;
    for (std::uint32_t pgn : {Pgn::WheelBasedSpeedAndDistance, Pgn::GroundBasedSpeedAndDistance}) {
        J1939Message message;
        message.pgn = pgn;
        message.priority = kSpeedMessagePriority;
        // Speed fills bytes 0-1 and distance bytes 2-5, low byte first. At 10 m/s the speed is
        // 10000 = 0x2710, sent as 0x10, 0x27.
        message.data = {static_cast<std::uint8_t>(speed), static_cast<std::uint8_t>(speed >> 8),
                        static_cast<std::uint8_t>(distance), static_cast<std::uint8_t>(distance >> 8),
                        static_cast<std::uint8_t>(distance >> 16), static_cast<std::uint8_t>(distance >> 24),
                        kPaddingByte, kForwardKeyOn};
        m_node.Send(std::move(message));
    }
}

bool TractorEcuRole::OnRequest(std::uint32_t pgn, const J1939Message& request)
{
    if (pgn != Pgn::TimeDate)
        return false;
    J1939Message answer;
    answer.pgn = Pgn::TimeDate;
    // A request to the global address is answered globally; any other is answered to the
    // requester.
    answer.destination = request.destination == kGlobalAddress ? kGlobalAddress : request.source;
    answer.data = EncodeTimeDate(m_node.Bus().Clock().Now());
    m_node.Send(std::move(answer));
    return true;
}

} // namespace Jov::Sim
