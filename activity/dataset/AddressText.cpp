/*
 * Builds address texts from decimal numbers: one address after " @ ", or two joined by " -> ".
 */
#include "activity/dataset/AddressText.h"

#include "activity/frame/Settings.h"

std::u16string FormatAddressSuffix(std::uint32_t address)
{
    return u" @ " + NumberToText(address);
}

std::u16string FormatAddressPair(std::uint32_t from, std::uint32_t to)
{
    return NumberToText(from) + u" -> " + NumberToText(to);
}
