// Journals in which the installer stand-ins record what they were asked, so tests can check it from
// outside: $JOV_ROOT/<name>.journal, one JSON value a line, appended with one write per line so that
// several processes can add to one journal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Jov::Maker {

// UTF-8 text as a JSON string, quotes included.
std::string JsonString(std::string_view text);
// Texts as a JSON array of strings.
std::string JsonArray(const std::vector<std::string>& texts);
// Appends line and a line break to $JOV_ROOT/<name>.journal; false when it cannot be written.
bool AppendJournalLine(std::string_view name, const std::string& line);

} // namespace Jov::Maker
