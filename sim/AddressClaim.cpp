/*
 * Packs a 64-bit NAME into the 8-byte Address Claimed payload and back, keeps a table of which
 * NAME holds which address, and runs the claim contest for one control function.
 * AddressClaimer::OnMessage feeds every claim into its table before it judges a contest. Claim
 * consults the table to avoid a contest it would lose, and after a loss the table decides which
 * self-configurable address is free. Claim and Release cancel pending timers, and every timer
 * callback checks the state again before it acts.
 */
#include "sim/AddressClaim.h"

#include "sim/IsoName.h"

namespace Jov::Sim {

namespace {
// The NAME fills the whole 8-byte payload; Observe and OnMessage ignore shorter Address Claimed
// messages.
constexpr std::size_t kNameLength = 8;
// Random units run from 0 to 255, so the cannot-claim delay runs from 0 to 255 × 600 µs, which is
// 153 ms.
constexpr std::uint32_t kMaxCannotClaimUnits = 255;
} // namespace

// Least significant byte first: NAME 0x0102030405060708 gives data 08 07 06 05 04 03 02 01.
J1939Message MakeAddressClaimed(std::uint64_t name, std::uint8_t source)
{
    J1939Message claim;
    claim.pgn = Pgn::AddressClaimed;
    claim.priority = kDefaultPriority;
    claim.source = source;
    claim.destination = kGlobalAddress;
    claim.data.resize(kNameLength);
    for (std::size_t i = 0; i < kNameLength; ++i)
        claim.data[i] = static_cast<std::uint8_t>(name >> (8 * i));
    return claim;
}

// The inverse of MakeAddressClaimed; with fewer than 8 bytes only those fill the low bits, and the
// rest stay zero.
std::uint64_t ClaimedName(const J1939Message& claim)
{
    std::uint64_t name = 0;
    for (std::size_t i = 0; i < kNameLength && i < claim.data.size(); ++i)
        name |= static_cast<std::uint64_t>(claim.data[i]) << (8 * i);
    return name;
}

void ClaimedAddressTable::Observe(const J1939Message& message)
{
    if (message.pgn != Pgn::AddressClaimed || message.data.size() < kNameLength)
        return;
    std::uint64_t name = ClaimedName(message);
    // A NAME now claiming from another source loses its old entry; only the first match is
    // removed.
    for (auto it = m_names.begin(); it != m_names.end(); ++it) {
        if (it->second == name && it->first != message.source) {
            m_names.erase(it); // moved, or gave up with "cannot claim"
            break;
        }
    }
    // A claim from beyond the unicast range only clears the sender's old entry and records
    // nothing.
    if (message.source > kMaxUnicastAddress)
        return;
    // Example: address 0x80 is held by NAME 0x50; a claim with 0x40 replaces it, 0x60 leaves it,
    // and 0x50 again rewrites it unchanged.
    auto held = m_names.find(message.source);
    // A contest for a held address goes to the lower NAME; the holder keeps it otherwise.
    if (held == m_names.end() || name <= held->second)
        m_names[message.source] = name;
}

std::optional<std::uint64_t> ClaimedAddressTable::NameAt(std::uint8_t address) const
{
    auto it = m_names.find(address);
    if (it == m_names.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::uint8_t> ClaimedAddressTable::AddressOf(std::uint64_t name) const
{
    for (const auto& [address, held] : m_names)
        if (held == name)
            return address;
    return std::nullopt;
}

// The seed mixes both halves of the NAME and sets the low bit, so xorshift never starts at zero;
// SetName later does not reseed.
AddressClaimer::AddressClaimer(ITimerService& timers, FrameSender send, std::uint64_t name)
    : m_timers(timers), m_send(std::move(send)), m_name(name),
      m_random(static_cast<std::uint32_t>(name ^ (name >> 32)) | 1u),
      m_contentionTimer(timers), m_cannotClaimTimer(timers), m_requestAnswers(timers)
{
}

// The handler sees m_address as it is now, so callers set the address before the state.
void AddressClaimer::SetState(ClaimState state)
{
    m_state = state;
    if (m_onState)
        m_onState(state, m_address);
}

void AddressClaimer::SendClaim()
{
    auto frame = SingleFrame(MakeAddressClaimed(m_name, m_address));
    m_send(*frame, nullptr);
}

void AddressClaimer::Claim(std::uint8_t address)
{
    m_cannotClaimTimer.Cancel();
    m_contentionTimer.Cancel();
    if (address > kMaxUnicastAddress) {
        m_address = kNullAddress;
        GiveUp();
        return;
    }
    // A self-configurable control function does not start a contest it knows it would lose.
    auto holder = m_table.NameAt(address);
    // Example: the table shows NAME 0x10 at the address and ours is 0x20. Since 0x10 would win,
    // the lowest free self-configurable address other than this one is claimed instead; when there
    // is none, the claimer gives up.
    if (holder && *holder < m_name && m_mayMove && IsSelfConfigurable(m_name)) {
        m_lostAddress = address;
        auto free = FreeSelfConfigurableAddress();
        if (!free) {
            m_address = kNullAddress;
            GiveUp();
            return;
        }
        address = *free;
    }
    m_address = address;
    SendClaim();
    SetState(ClaimState::WaitForContention);
    m_contentionTimer.StartMs(kAddressClaimContentionMs, [this] {
        if (m_state == ClaimState::WaitForContention)
            SetState(ClaimState::Claimed);
    });
}

// Sets the state directly, so the state handler is not told; the table and the lost address are
// kept.
void AddressClaimer::Release()
{
    m_contentionTimer.Cancel();
    m_cannotClaimTimer.Cancel();
    m_requestAnswers.Clear();
    m_state = ClaimState::NotStarted;
    m_address = kNullAddress;
}

std::uint64_t AddressClaimer::RandomCannotClaimDelayUs()
{
    // xorshift: reproducible per NAME, different between control functions.
    m_random ^= m_random << 13;
    m_random ^= m_random >> 17;
    m_random ^= m_random << 5;
    // Example: a random value of 300 gives unit 300 mod 256 = 44, and 44 × 600 = 26400 µs.
    return (m_random % (kMaxCannotClaimUnits + 1)) * kCannotClaimDelayUnitUs;
}

void AddressClaimer::GiveUp()
{
    m_contentionTimer.Cancel();
    m_address = kNullAddress;
    SetState(ClaimState::CannotClaim);
    ScheduleCannotClaim();
}

void AddressClaimer::ScheduleCannotClaim()
{
    // The delay is in microseconds and the timer in nanoseconds; the callback sends the claim from
    // the null address only while the state is still CannotClaim.
    std::uint64_t due = m_timers.NowNs() + RandomCannotClaimDelayUs() * kNsPerUs;
    m_cannotClaimTimer.StartAtNs(due, [this] {
        if (m_state != ClaimState::CannotClaim)
            return;
        auto frame = SingleFrame(MakeAddressClaimed(m_name, kNullAddress));
        m_send(*frame, nullptr);
    });
}

std::optional<std::uint8_t> AddressClaimer::FreeSelfConfigurableAddress() const
{
    // Walks from 128 up to 247, skipping the address just lost and every address the table shows
    // as held.
    for (unsigned a = kSelfConfigurableFirst; a <= kSelfConfigurableLast; ++a) {
        auto address = static_cast<std::uint8_t>(a);
        if (address != m_lostAddress && !m_table.NameAt(address))
            return address;
    }
    return std::nullopt;
}

void AddressClaimer::Lose()
{
    m_lostAddress = m_address;
    if (m_mayMove && IsSelfConfigurable(m_name)) {
        if (auto free = FreeSelfConfigurableAddress()) {
            Claim(*free);
            return;
        }
    }
    GiveUp();
}

void AddressClaimer::OnMessage(const J1939Message& message)
{
    if (message.pgn == Pgn::AddressClaimed && message.data.size() >= kNameLength) {
        m_table.Observe(message);
        bool contested = (m_state == ClaimState::WaitForContention || m_state == ClaimState::Claimed) &&
                         message.source == m_address;
        if (!contested)
            return;
        std::uint64_t other = ClaimedName(message);
        // An equal NAME is neither a loss nor a defence, so nothing is sent.
        if (other < m_name)
            Lose();
        else if (other > m_name)
            SendClaim(); // defend: the other control function has to move
        return;
    }
    if (auto requested = RequestedPgn(message); requested && *requested == Pgn::AddressClaimed) {
        // A claimer in CannotClaim has the null address, so a request sent to that address does
        // not count as sent to it.
        bool toUs = message.destination == kGlobalAddress ||
                    (message.destination == m_address && m_state != ClaimState::CannotClaim);
        if (!toUs)
            return;
        // In CannotClaim a request draws a fresh cannot-claim after a new random delay; in
        // NotStarted the request is ignored.
        if (m_state == ClaimState::Claimed || m_state == ClaimState::WaitForContention) {
            if (m_requestAnswerDelayMs == 0) {
                SendClaim();
                return;
            }
            // Each delayed answer re-checks the state, since a loss may come first; Release also
            // clears the pending answers.
            m_requestAnswers.AfterMs(m_requestAnswerDelayMs, [this] {
                if (m_state == ClaimState::Claimed || m_state == ClaimState::WaitForContention)
                    SendClaim();
            });
        } else if (m_state == ClaimState::CannotClaim)
            ScheduleCannotClaim();
    }
}

} // namespace Jov::Sim
