/*
 * Splits a UTF-16 command line into words in one left-to-right pass over a single index. Leading
 * blanks are skipped, the first word is read under the program-name rules, then each later word
 * under the backslash and quote rules. A line of only blanks gives no words, and "" gives an empty
 * word.
 */
#include "maker/installer_search/CommandLine.h"

namespace Jov::Maker {
namespace {

bool IsBlank(char16_t c)
{
    return c == u' ' || c == u'\t';
}

} // namespace

std::vector<std::u16string> SplitCommandLine(std::u16string_view line)
{
    std::vector<std::u16string> args;
    std::size_t i = 0;
    while (i < line.size() && IsBlank(line[i]))
        ++i;
    if (i == line.size())
        return args;

    std::u16string program;
    // Here a quote only toggles grouping and is dropped, and backslashes are kept. An unclosed
    // quote runs the word to the end of the line.
    for (bool quoted = false; i < line.size() && (quoted || !IsBlank(line[i])); ++i) {
        if (line[i] == u'"')
            quoted = !quoted;
        else
            program.push_back(line[i]);
    }
    args.push_back(std::move(program));

    for (;;) {
        while (i < line.size() && IsBlank(line[i]))
            ++i;
        if (i == line.size())
            return args;
        std::u16string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || !IsBlank(line[i]))) {
            if (line[i] == u'\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == u'\\') {
                    ++n;
                    ++i;
                }
                // Example: three backslashes and then a quote give one backslash and a literal
                // quote. Four give two backslashes, and the quote is left for the next round,
                // where it toggles quoting.
                if (i < line.size() && line[i] == u'"') {
                    arg.append(n / 2, u'\\');
                    if (n % 2 == 1) {
                        arg.push_back(u'"');
                        ++i;
                    }
                } else {
                    arg.append(n, u'\\');
                }
            } else if (line[i] == u'"') {
                // Inside quotes, "a""b" gives a"b and quoting stays on.
                if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                    arg.push_back(u'"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.push_back(line[i++]);
            }
        }
        args.push_back(std::move(arg));
    }
}

} // namespace Jov::Maker
