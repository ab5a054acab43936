// ISO 11783-5 address claiming for one control function. A control function claims an address with
// the Address Claimed message and owns it once 250 ms have passed without a contest. When another
// control function claims the same address, the numerically lower NAME wins: the winner repeats its
// claim, the loser either moves to a free address of the self-configurable range (when its NAME says it
// is self-configurable and moving is allowed) or announces that it cannot claim, from the null address
// 254, after a pseudo-random delay of 0 to 153 ms. Requests for the Address Claimed message are answered
// the same way. It knows nothing of the other messages a control function sends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "sim/J1939Message.h"
#include "sim/TimerService.h"

namespace Jov::Sim {

inline constexpr std::uint64_t kAddressClaimContentionMs = 250;
inline constexpr std::uint64_t kCannotClaimDelayUnitUs = 600; // RTxD = 0.6 ms times a random 0..255
inline constexpr std::uint8_t kSelfConfigurableFirst = 128;
inline constexpr std::uint8_t kSelfConfigurableLast = 247;

enum class ClaimState {
    NotStarted,
    WaitForContention, // claim sent; another control function may still contest it
    Claimed,
    CannotClaim,
};

// The addresses the control functions on the bus hold, learned from their claims.
class ClaimedAddressTable {
public:
    void Observe(const J1939Message& message);
    std::optional<std::uint64_t> NameAt(std::uint8_t address) const;
    std::optional<std::uint8_t> AddressOf(std::uint64_t name) const;
    void Clear() { m_names.clear(); }

private:
    std::map<std::uint8_t, std::uint64_t> m_names;
};

// The Address Claimed message of `name` from `source` (254 for "cannot claim").
J1939Message MakeAddressClaimed(std::uint64_t name, std::uint8_t source);
std::uint64_t ClaimedName(const J1939Message& claim);

class AddressClaimer {
public:
    using StateHandler = std::function<void(ClaimState state, std::uint8_t address)>;

    AddressClaimer(ITimerService& timers, FrameSender send, std::uint64_t name);

    void SetStateHandler(StateHandler handler) { m_onState = std::move(handler); }
    // Moving away from a lost address is the NAME's choice unless switched off (the pass-thru channels
    // leave the choice of the next address to their caller).
    void SetMayMove(bool mayMove) { m_mayMove = mayMove; }
    // A control function that answers a request for Address Claimed only after a while (0: at once).
    void SetRequestAnswerDelayMs(std::uint32_t ms) { m_requestAnswerDelayMs = ms; }

    std::uint64_t Name() const { return m_name; }
    void SetName(std::uint64_t name) { m_name = name; }
    ClaimState State() const { return m_state; }
    // The claimed address, or the one being claimed; 254 otherwise.
    std::uint8_t Address() const { return m_address; }
    const ClaimedAddressTable& Table() const { return m_table; }

    void Claim(std::uint8_t address);
    // Stops claiming and answering (a control function that was switched off).
    void Release();
    // Every message received from another control function.
    void OnMessage(const J1939Message& message);

private:
    void SetState(ClaimState state);
    void SendClaim();
    void GiveUp();
    void ScheduleCannotClaim();
    void Lose();
    std::optional<std::uint8_t> FreeSelfConfigurableAddress() const;
    std::uint64_t RandomCannotClaimDelayUs();

    ITimerService& m_timers;
    FrameSender m_send;
    std::uint64_t m_name;
    bool m_mayMove = true;
    ClaimState m_state = ClaimState::NotStarted;
    std::uint8_t m_address = kNullAddress;
    std::uint8_t m_lostAddress = kNullAddress;
    ClaimedAddressTable m_table;
    StateHandler m_onState;
    std::uint32_t m_random;
    ScopedTimer m_contentionTimer;
    ScopedTimer m_cannotClaimTimer;
    std::uint32_t m_requestAnswerDelayMs = 0;
    OneShotTimers m_requestAnswers;
};

} // namespace Jov::Sim
