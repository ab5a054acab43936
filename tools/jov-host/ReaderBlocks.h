// The blocks of the data-set reader's actions (connection type 2) built from jov-host's options, and
// the files its reply records are saved into, so a script can read them at their offsets.
#pragma once

#include "tools/jov-host/HostOptions.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace JovHost {

// The request (file and node path) when the action has no --params, and the extra block of actions 3
// (comment), 6 (selector), 12 (manufacturer index) and 13 (manufacturer and ECU index) when it has no
// --second. Without --file nothing is built.
void BuildReaderBlocks(const HostOptions& options, const ActionStep& step, std::vector<std::uint8_t>& params,
                       std::vector<std::uint8_t>& second);

// "<index>-type<record type>.bin" in the folder, three digits at least, so the files sort in order.
std::filesystem::path SavedRecordPath(const std::filesystem::path& folder, std::size_t index, std::int32_t type);
// Writes the record's payload (the bytes after its type); false with a reason when the file cannot be
// written.
bool SaveTypedRecord(const std::filesystem::path& folder, std::size_t index, std::span<const std::uint8_t> record,
                     std::string& error);

} // namespace JovHost
