// What the activity library's answers mean (DLL_ calls and the results of its actions), for the one-line
// errors jov-host prints on either road.
#pragma once

#include <cstdint>
#include <string>

namespace JovHost {

// A short meaning of an answer of the activity library; nullptr for one it does not define.
const char* ActivityAnswerMeaning(std::int32_t code);

// "<what> answered <code> (<meaning>)", the meaning left out when there is none: the one form of the
// lines that say a call failed, whichever library answered.
std::string AnswerLine(const std::string& what, const std::string& code, const char* meaning);
// The same for an answer of the activity library, in decimal.
std::string ActivityAnswerLine(const std::string& what, std::int32_t code);

} // namespace JovHost
