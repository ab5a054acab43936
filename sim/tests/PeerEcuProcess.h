// peer_ecu.py (sim/tests) as a child process of a test: an outside ECU that joins a simulated bus
// through its socketcand gateway. Its lines go to a file; Stop ends it with SIGTERM and waits for it,
// a bounded time, as the destructor does for a test that failed on the way.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace Jov::Sim::Support {

inline constexpr const char* kSystemPython = "/usr/bin/python3"; // Debian's, with python-can

class PeerEcuProcess {
public:
    // `arguments` follow the script: --port, --name, --address and the others it takes.
    PeerEcuProcess(const std::string& script, const std::vector<std::string>& arguments, std::filesystem::path output)
        : m_output(std::move(output)), m_process(Words(script, arguments), m_output)
    {
    }

    bool Started() const { return m_process.Pid() > 0; }

    // The exit status (-1 when it did not exit by itself within the limit, or never started).
    int Stop() { return m_process.Stop(); }

    // Everything it printed so far.
    std::string Output() const { return Jov::Test::ChildProcess::ReadText(m_output); }

private:
    static std::vector<std::string> Words(const std::string& script, const std::vector<std::string>& arguments)
    {
        std::vector<std::string> words{kSystemPython, script};
        words.insert(words.end(), arguments.begin(), arguments.end());
        return words;
    }

    std::filesystem::path m_output;
    Jov::Test::ChildProcess m_process;
};

} // namespace Jov::Sim::Support
