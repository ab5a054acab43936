// Command lines in the Windows form, split as the C runtime of Windows programs splits them, so a
// command line built for msiexec.exe reaches our programs with the arguments Windows would give.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Jov::Maker {

// Rules: the program name (first word) ends at the first blank or tab outside quotes; quotes in it
// only group, backslashes are literal. In the other arguments blanks and tabs separate outside
// quotes; a quote switches quoting on or off; inside quotes two quotes give one literal quote;
// 2n backslashes before a quote give n backslashes (the quote then acts), 2n+1 give n and a literal
// quote; other backslashes are literal. So /X"{G}" gives /X{G}.
std::vector<std::u16string> SplitCommandLine(std::u16string_view line);

} // namespace Jov::Maker
