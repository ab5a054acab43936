// The text side of the socketcand protocol, without sockets: cutting a client's byte stream into
// "< ... >" commands, however the bytes arrive, and reading one command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sim/CanFrame.h"

namespace Jov::Sim {

// The longest command text (between '<' and '>') a client may send.
inline constexpr std::size_t kMaxCommandLength = 512;

enum class CommandKind {
    Empty,     // nothing but blanks
    Open,      // "open NAME" (channel: NAME, empty when the word count is wrong)
    RawMode,
    Send,      // "send ID DLC B0 ...": frame filled in
    Echo,
    Malformed, // a send whose words do not make a frame
    Unknown,
};

struct SocketcandCommand {
    CommandKind kind = CommandKind::Empty;
    std::string channel;
    CanFrame frame;
};

SocketcandCommand ParseSocketcandCommand(std::string_view text);

class SocketcandFramer {
public:
    enum class Next {
        Command,  // a complete command: its text, left in the buffer until Consume
        TooLong,  // a command passed kMaxCommandLength; what was buffered of it is dropped, and the rest
                  // of it up to the next '<' is skipped as it arrives
        NeedMore, // no complete command buffered; at most kMaxCommandLength + 1 bytes are kept
    };

    void Append(std::string_view bytes) { m_in.append(bytes); }
    Next Peek(std::string& command);
    // Drops the command the last Peek answered.
    void Consume();
    std::size_t Buffered() const { return m_in.size(); }

private:
    std::string m_in;
    std::size_t m_consumed = 0; // end of the command Peek answered
};

} // namespace Jov::Sim
