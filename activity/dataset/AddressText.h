// Event texts that name bus addresses: " @ 38" for one control function, "38 -> 128" for a transfer or an
// answer from one to another. Addresses in decimal without leading zeros.
#pragma once

#include <cstdint>
#include <string>

std::u16string FormatAddressSuffix(std::uint32_t address);
std::u16string FormatAddressPair(std::uint32_t from, std::uint32_t to);
