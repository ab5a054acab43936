// peer_ecu.py (sim/tests) as a child process of a test: an outside ECU that joins a simulated bus
// through its socketcand gateway. Its lines go to a file; Stop ends it with SIGTERM and waits for it,
// a bounded time, as the destructor does for a test that failed on the way.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace Jov::Sim::Support {

inline constexpr const char* kSystemPython = "/usr/bin/python3"; // Debian's, with python-can

class PeerEcuProcess {
public:
    static constexpr std::chrono::seconds kExitLimit{10};

    // `arguments` follow the script: --port, --name, --address and the others it takes.
    PeerEcuProcess(const std::string& script, const std::vector<std::string>& arguments, std::filesystem::path output)
        : m_output(std::move(output))
    {
        std::vector<std::string> words{kSystemPython, script};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (posix_spawn(&m_pid, kSystemPython, &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~PeerEcuProcess() { Stop(); }
    PeerEcuProcess(const PeerEcuProcess&) = delete;
    PeerEcuProcess& operator=(const PeerEcuProcess&) = delete;

    bool Started() const { return m_pid > 0; }

    // The exit status (-1 when it did not exit by itself within the limit, or never started).
    int Stop()
    {
        if (m_pid <= 0)
            return m_status;
        ::kill(m_pid, SIGTERM);
        auto end = std::chrono::steady_clock::now() + kExitLimit;
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(m_pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            status = -1;
        }
        m_status = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
        m_pid = -1;
        return m_status;
    }

    // Everything it printed so far.
    std::string Output() const
    {
        std::ifstream in(m_output);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path m_output;
    pid_t m_pid = -1;
    int m_status = -1;
};

} // namespace Jov::Sim::Support
