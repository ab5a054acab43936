// A program run as a child process of a test, its standard output and error going to one file. Stop
// ends it with a signal and reaps it, waiting a bounded time before SIGKILL, as the destructor does
// for a test that failed on the way. A child that ended by itself is reaped once (Exited), and no
// signal goes to its process id after that: the id may belong to another process by then.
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

namespace Jov::Test {

class ChildProcess {
public:
    static constexpr std::chrono::seconds kExitLimit{10};

    // words[0] is the program's path, the others its arguments.
    ChildProcess(std::vector<std::string> words, const std::filesystem::path& output)
    {
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // -1 once it has been reaped, or when it never started.
    pid_t Pid() const { return m_pid; }
    void Signal(int signal) const
    {
        if (m_pid > 0)
            ::kill(m_pid, signal);
    }

    // True once it has ended (or never started); an ended child is reaped here, its exit status kept
    // for Stop.
    bool Exited()
    {
        if (m_pid <= 0)
            return true;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) != m_pid)
            return false;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_pid = -1;
        return true;
    }

    // Ends it with `signal` (SIGKILL once the limit has passed) and reaps it: its exit status, -1 when
    // it did not exit by itself (or never started). Once it has been reaped, every call answers the
    // same status.
    int Stop(int signal = SIGTERM)
    {
        if (m_pid <= 0)
            return m_status;
        ::kill(m_pid, signal);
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

    // What a program run to its end left: its exit status (-1 when it did not exit by itself) and its
    // standard output and error together.
    struct Outcome {
        int exit = -1;
        std::string output;
    };
    // Runs words to its end, at most `limit` (then it is killed), its output into the file `output`.
    static Outcome Run(std::vector<std::string> words, const std::filesystem::path& output,
                       std::chrono::seconds limit = std::chrono::seconds(60))
    {
        ChildProcess child(std::move(words), output);
        for (const auto end = std::chrono::steady_clock::now() + limit; !child.Exited() && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Outcome outcome;
        outcome.exit = child.Stop(SIGKILL);
        outcome.output = ReadText(output);
        return outcome;
    }

    // A file's whole text (empty when it cannot be read).
    static std::string ReadText(const std::filesystem::path& path)
    {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    pid_t m_pid = -1;
    int m_status = -1;
};

} // namespace Jov::Test
