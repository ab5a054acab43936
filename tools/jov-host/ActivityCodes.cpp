/*
 * Turns the activity library's numeric answers into one-line error texts: a code maps to a short
 * meaning or nullptr, and AnswerLine joins what was called, the code and any meaning into a single
 * line.
 */
#include "tools/jov-host/ActivityCodes.h"

namespace JovHost {

const char* ActivityAnswerMeaning(std::int32_t code)
{
    switch (code) {
    case 0: return "done";
    case 1: return "no free slot";
    case 2: return "no such slot";
    case 3: return "a required pointer is NULL";
    case 4: return "library not started";
    case 5: return "connection type not supported";
    case 7: return "no record within the time-out";
    case 9: return "refused while another action runs";
    case 10: return "no record and no action running";
    case 13: return "buffer too small";
    case 128: return "slot has no connection object";
    // A code with no case here gives nullptr, so AnswerLine prints the number alone, as in
    // "DLL_Connect answered 6".
    default: return nullptr;
    }
}

std::string AnswerLine(const std::string& what, const std::string& code, const char* meaning)
{
    std::string line = what + " answered " + code;
    if (meaning != nullptr)
        line += std::string(" (") + meaning + ")";
    return line;
}

std::string ActivityAnswerLine(const std::string& what, std::int32_t code)
{
    return AnswerLine(what, std::to_string(code), ActivityAnswerMeaning(code));
}

} // namespace JovHost
