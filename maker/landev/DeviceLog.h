// The simulated device's log: one line per message in and out and one per error, to the file named
// by --log (errors also to standard error), written whole under a lock since every connection logs.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace Jov::Sim::LanDev {

class DeviceLog {
public:
    DeviceLog() = default;
    ~DeviceLog()
    {
        if (m_file)
            std::fclose(m_file);
    }
    DeviceLog(const DeviceLog&) = delete;
    DeviceLog& operator=(const DeviceLog&) = delete;

    bool Open(const std::string& path)
    {
        m_file = std::fopen(path.c_str(), "a");
        return m_file != nullptr;
    }
    bool Enabled() const { return m_file != nullptr; }

    void Line(const std::string& text)
    {
        if (!m_file)
            return;
        std::lock_guard lock(m_lock);
        std::fprintf(m_file, "%s\n", text.c_str());
        std::fflush(m_file);
    }
    void Error(const std::string& text)
    {
        Line("error " + text);
        std::lock_guard lock(m_lock);
        std::fprintf(stderr, "simlandev: %s\n", text.c_str());
    }

private:
    std::mutex m_lock;
    std::FILE* m_file = nullptr;
};

} // namespace Jov::Sim::LanDev
