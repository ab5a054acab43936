// Who holds an address on an ISO 11783 network: the control function that claimed it last. A control
// function is its NAME; it may leave the bus without a word, and another NAME may then claim its
// address, so a claim is the only news of who holds an address. The network observer's records and the
// checking sequences' archive both keep their control functions by this rule: a claim takes the address
// from every other control function that held it, and such a control function holds none until its
// NAME claims again.
//
// Header only: the rule reads the caller's own entries through a member pointer.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

namespace AddressHolder {

// A claim from the null address says the control function could not claim one; no one sends from the
// global address above it.
inline constexpr std::uint8_t kNullAddress = 0xFE;
inline constexpr std::uint8_t kGlobalAddress = 0xFF;

// Where a claim may come from: any address but the global one, which is never a source. A claim
// from there is no claim and changes nobody's address.
constexpr bool IsClaimSource(std::uint32_t source)
{
    return source != kGlobalAddress;
}

// Addresses 0 to 253: the only ones a claim takes and a control function holds.
constexpr bool CanBeHeld(std::uint32_t address)
{
    return address < kNullAddress;
}

// The entries other than `claimant` (null: none is listed yet) whose address (the member `address`)
// is `claimed`: those a claim from `claimed` takes it from, in list order. None for an address that
// cannot be held. `entries` holds pointers or unique pointers.
template <class Entries, class Entry, class Address>
std::vector<Entry*> PreviousHolders(const Entries& entries, std::uint32_t claimed,
                                    std::type_identity_t<const Entry*> claimant, Address Entry::*address)
{
    std::vector<Entry*> holders;
    if (!CanBeHeld(claimed))
        return holders;
    for (const auto& entry : entries) {
        Entry* e = &*entry;
        if (e != claimant && static_cast<std::uint32_t>(e->*address) == claimed)
            holders.push_back(e);
    }
    return holders;
}

// The entry that holds `address` (the member `address` of its entry), or null: none holds the null or
// the global address.
template <class Entries, class Entry, class Address>
Entry* HolderOf(const Entries& entries, std::uint32_t address, Address Entry::*addressMember)
{
    if (!CanBeHeld(address))
        return nullptr;
    for (const auto& entry : entries)
        if (static_cast<std::uint32_t>((*entry).*addressMember) == address)
            return &*entry;
    return nullptr;
}

} // namespace AddressHolder
