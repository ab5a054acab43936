/*
 * Cuts a client's byte stream into commands and reads one command into a SocketcandCommand.
 * SocketcandFramer keeps the unread bytes: Peek answers the next complete command but leaves it
 * buffered, and Consume removes it, so a caller can retry a command it could not act on yet.
 * ParseSocketcandCommand splits the text into blank-separated words and checks them.
 */
#include "sim/SocketcandCommand.h"

#include <charconv>
#include <vector>

namespace Jov::Sim {

namespace {

bool ParseHex(std::string_view token, std::uint32_t& value)
{
    // At most 8 hex digits, so a uint32 never overflows, and the whole token must be hex.
    if (token.empty() || token.size() > 8)
        return false;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value, 16);
    return ec == std::errc() && end == token.data() + token.size();
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> Words(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsBlank(text[i]))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && !IsBlank(text[i]))
            ++i;
        if (i > start)
            words.push_back(text.substr(start, i - start));
    }
    return words;
}

} // namespace

SocketcandCommand ParseSocketcandCommand(std::string_view text)
{
    SocketcandCommand command;
    const auto w = Words(text);
    // A command of blanks only stays Empty.
    if (w.empty())
        return command;
    if (w[0] == "open") {
        command.kind = CommandKind::Open;
        if (w.size() == 2)
            command.channel = std::string(w[1]);
        return command;
    }
    if (w[0] == "rawmode") {
        command.kind = CommandKind::RawMode;
        return command;
    }
    if (w[0] == "echo") {
        command.kind = CommandKind::Echo;
        return command;
    }
    if (w[0] != "send") {
        command.kind = CommandKind::Unknown;
        return command;
    }
    command.kind = CommandKind::Malformed;
    std::uint32_t id = 0;
    std::uint32_t length = 0;
    // The word count must match the DLC: "send 123 2 AA BB" has 3 + 2 words. Any failing check
    // here or in the data bytes leaves the kind Malformed.
    if (w.size() < 3 || !ParseHex(w[1], id) || id > kMaxExtendedId || !ParseHex(w[2], length) || length > kMaxFrameData ||
        w.size() != 3 + length)
        return command;
    CanFrame& frame = command.frame;
    frame.id = id;
    // An identifier of more than three hex digits is a 29-bit one.
    frame.extended = w[1].size() > 3 || id > kMaxStandardId;
    frame.length = static_cast<std::uint8_t>(length);
    for (std::uint32_t i = 0; i < length; ++i) {
        std::uint32_t byte = 0;
        if (!ParseHex(w[3 + i], byte) || byte > 0xFF)
            return command;
        frame.data[i] = static_cast<std::uint8_t>(byte);
    }
    command.kind = CommandKind::Send;
    return command;
}

SocketcandFramer::Next SocketcandFramer::Peek(std::string& command)
{
    const auto start = m_in.find('<');
    // Bytes before the first '<' can never belong to a command and are discarded.
    if (start == std::string::npos) {
        m_in.clear();
        return Next::NeedMore;
    }
    const auto end = m_in.find('>', start);
    // The limit holds for the command's own bytes, whether they came in one piece or in many.
    const std::size_t length = (end == std::string::npos ? m_in.size() : end) - start - 1;
    if (length > kMaxCommandLength) {
        // Skipped up to the next '<'; what has not arrived yet goes the same way when it comes.
        const auto next = m_in.find('<', start + 1);
        m_in.erase(0, next == std::string::npos ? m_in.size() : next);
        return Next::TooLong;
    }
    if (end == std::string::npos) {
        m_in.erase(0, start);
        return Next::NeedMore;
    }
    // Once the leading bytes are erased the command starts at index 0, so its text begins at 1 and
    // m_consumed, 5 in the example, counts from there.
    m_in.erase(0, start);
    command.assign(m_in, 1, end - start - 1);
    m_consumed = end - start + 1;
    return Next::Command;
}

void SocketcandFramer::Consume()
{
    // Without a Command answer before it, m_consumed is 0 and nothing is erased.
    m_in.erase(0, m_consumed);
    m_consumed = 0;
}

} // namespace Jov::Sim
