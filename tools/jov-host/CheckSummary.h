// The end of a network check in plain words, read back from the data set saved in its result archive
// (through the library's own reader of it): one entry per control function with its address history,
// its NAME in hex and decoded with the settings file's texts, its ECU identification and software;
// the network services found with their versions; the requested items that stayed unanswered; and the
// number of frames in the CAN trace.
#pragma once

#include <filesystem>
#include <string>

namespace JovHost {

// The summary text, ending in a newline; a data set that cannot be read gives one line that says so.
std::string CheckSummaryText(const std::filesystem::path& archive);

} // namespace JovHost
