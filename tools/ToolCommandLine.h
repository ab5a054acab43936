// The command-line rules that every program in tools/ keeps, in one place: -h or --help prints the
// program's usage on standard output and ends with 0; a command line the program cannot take ends with
// 2 after saying so on standard error (its usage, or one line "<program>: <what> (see --help)").
// Options are read one argument at a time, an option's value being the argument after it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Jov::Tools {

inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;
// Ended by SIGINT or SIGTERM (128 + the signal a shell reports for Ctrl-C).
inline constexpr int kExitInterrupted = 130;

inline bool IsHelp(std::string_view argument)
{
    return argument == "-h" || argument == "--help";
}

// One line "<program>: <what> (<hint>)" on standard error, after what standard output holds so far;
// answers kExitUsage for the program to end with.
inline int UsageError(std::string_view program, std::string_view what, std::string_view hint = "see --help")
{
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s: %.*s (%.*s)\n", static_cast<int>(program.size()), program.data(),
                 static_cast<int>(what.size()), what.data(), static_cast<int>(hint.size()), hint.data());
    return kExitUsage;
}

// The arguments of a command line (the program's name left out) or of one command on it, read from the
// front.
class Arguments {
public:
    Arguments(int argc, char* const argv[]) : m_args(argv + std::min(argc, 1), argv + argc) {}
    explicit Arguments(std::vector<std::string> args) : m_args(std::move(args)) {}

    bool Done() const { return m_next == m_args.size(); }
    // The next argument; only while not Done().
    const std::string& Next() { return m_args[m_next++]; }
    // The value of the option just read: the argument after it, or none at the end of the line.
    const char* Value() { return Done() ? nullptr : m_args[m_next++].c_str(); }

private:
    std::vector<std::string> m_args;
    std::size_t m_next = 0;
};

} // namespace Jov::Tools
