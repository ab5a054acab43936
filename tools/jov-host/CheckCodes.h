// What the status codes of a network check mean, for the lines jov-host prints.
#pragma once

#include <cstdint>

namespace JovHost {

// A short meaning of a network-check status or observer event code; nullptr for an unknown code.
const char* NetworkCheckCodeMeaning(std::int32_t code);

} // namespace JovHost
