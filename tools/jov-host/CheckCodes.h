// What the status codes of a network check mean, for the lines jov-host prints. The texts are the
// library's own tables beside its named codes; nothing here repeats a number.
#pragma once

#include <cstdint>
#include <string>

namespace JovHost {

// A short meaning of a network-check status or observer event code; nullptr for an unknown code.
const char* NetworkCheckCodeMeaning(std::int32_t code);

// One event of a check as a reader wants it: the meaning with what the text adds (an address, a pair
// of addresses, a message); a refusal or time-out of a requested parameter group names the group
// ("0xFEDA software identification: refused by 38"). An unknown code shows its number.
std::string NetworkCheckEventText(std::int32_t code, const std::string& text);

} // namespace JovHost
