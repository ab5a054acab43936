// The socketcand gateway from outside: a plain TCP client on 127.0.0.1 that speaks the protocol by
// hand, a port that is known to be free or held taken, and the address a pass-thru library names on
// standard error when it serves its bus.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace Jov::Sim::Support {

inline sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

class SocketcandClient {
public:
    explicit SocketcandClient(std::uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~SocketcandClient() { ::close(m_fd); }
    SocketcandClient(const SocketcandClient&) = delete;
    SocketcandClient& operator=(const SocketcandClient&) = delete;

    bool Connected() const { return m_connected; }
    void Send(const std::string& text) { ASSERT_EQ(::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }
    // The next "< ... >" message, or "" after the time-out.
    std::string Next(int timeoutMs = 5000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto start = m_buffer.find('<');
            auto end = m_buffer.find('>', start == std::string::npos ? 0 : start);
            if (start != std::string::npos && end != std::string::npos) {
                std::string message = m_buffer.substr(start, end - start + 1);
                m_buffer.erase(0, end + 1);
                return message;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return "";
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                return "";
            char chunk[2048];
            ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return "";
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Waits for a frame message that starts with `prefix` (e.g. "< frame 18FEDA30 ").
    std::string NextFrame(const std::string& prefix, int timeoutMs = 5000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string m = Next(200);
            if (m.rfind(prefix, 0) == 0)
                return m;
        }
        return "";
    }

private:
    int m_fd;
    bool m_connected = false;
    std::string m_buffer;
};

// A port on 127.0.0.1 held by a listening socket for as long as the object lives.
class TakenPort {
public:
    TakenPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(m_fd, 1) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~TakenPort() { ::close(m_fd); }
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;
    std::uint16_t Port() const { return m_port; }

private:
    int m_fd;
    std::uint16_t m_port = 0;
};

// A port that was free a moment ago (the system hands out another one next time).
inline std::uint16_t FreePort()
{
    return TakenPort().Port();
}

// What `call` writes on standard error (the file descriptor, so C stdio and everything else).
inline std::string StandardErrorOf(const std::function<void()>& call)
{
    std::fflush(stderr);
    std::FILE* capture = std::tmpfile();
    if (!capture)
        return "";
    int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(capture), STDERR_FILENO);
    call();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text;
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(capture);
    std::fputs(text.c_str(), stderr); // still in the test's log
    return text;
}

// The port in "jov: simulated bus served on 127.0.0.1:PORT channel NAME", when such a line names `channel`.
inline std::optional<std::uint16_t> ServedPort(const std::string& text, const std::string& channel)
{
    static const std::string head = "jov: simulated bus served on 127.0.0.1:";
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        if (at != 0 && text[at - 1] != '\n')
            continue;
        std::size_t end = text.find('\n', at);
        std::string line = text.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
        unsigned port = 0;
        char name[128] = {};
        int used = 0;
        if (std::sscanf(line.c_str(), "%5u channel %127s%n", &port, name, &used) == 2 &&
            static_cast<std::size_t>(used) == line.size() && port != 0 && port <= 65535 && name == channel &&
            std::isdigit(static_cast<unsigned char>(line[0])))
            return static_cast<std::uint16_t>(port);
    }
    return std::nullopt;
}

} // namespace Jov::Sim::Support
