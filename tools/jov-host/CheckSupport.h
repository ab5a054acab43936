// What both ways of running a network check (directly and through the activity protocol library)
// share: the parameter block built from the options and the result path taken from its record.
#pragma once

#include "activity/dataset/NetworkCheckParameters.h"
#include "tools/jov-host/HostOptions.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace JovHost {

// The block of action 0; toolVersion stands in where the options name none.
NetworkCheckParameters MakeCheckParameters(const HostOptions& options, const std::string& resultFolder,
                                           const std::string& toolVersion);
// The path of the network check's result path record (type 7: UTF-16, zero-terminated within its
// field); nothing for any other record.
std::optional<std::string> ResultPathOfRecord(std::span<const std::uint8_t> record);

} // namespace JovHost
