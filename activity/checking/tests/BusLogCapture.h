// The bench's bus in candump's log format, kept in memory for a test to search.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace CheckingTest {

// A memory stream to hand to BenchOptions::candumpLog while the bench runs; Text() is what it wrote.
class BusLogCapture {
public:
    BusLogCapture() : m_file(::open_memstream(&m_data, &m_size)) {}
    ~BusLogCapture()
    {
        if (m_file != nullptr)
            std::fclose(m_file);
        std::free(m_data);
    }
    BusLogCapture(const BusLogCapture&) = delete;
    BusLogCapture& operator=(const BusLogCapture&) = delete;

    // Null when no memory stream could be made.
    std::FILE* File() const { return m_file; }
    std::string Text()
    {
        if (m_file == nullptr)
            return {};
        std::fflush(m_file);
        return std::string(m_data, m_size);
    }

private:
    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::FILE* m_file;
};

// The lines from the first one that holds `first` up to the next one after it that holds `last` (to the
// end without one); empty without `first`.
inline std::string LogBetween(const std::string& log, const std::string& first, const std::string& last)
{
    const std::size_t from = log.find(first);
    if (from == std::string::npos)
        return {};
    const std::size_t to = log.find(last, from);
    return log.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

} // namespace CheckingTest
