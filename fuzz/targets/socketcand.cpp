// The gateway's command framing and parsing on any byte stream, cut into pieces as the first byte says
// (as TCP may deliver it): bounded buffering, every command within the length limit, valid frames only.
#include "sim/SocketcandCommand.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace Jov::Sim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    SocketcandFramer framer;
    std::string text;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        framer.Append(stream.substr(at, piece));
        for (int commands = 0; commands < 100000; ++commands) {
            const auto next = framer.Peek(text);
            if (next == SocketcandFramer::Next::NeedMore)
                break;
            if (next == SocketcandFramer::Next::TooLong)
                continue;
            if (text.size() > kMaxCommandLength)
                std::abort();
            const SocketcandCommand command = ParseSocketcandCommand(text);
            if (command.kind == CommandKind::Send &&
                (command.frame.length > kMaxFrameData || command.frame.id > (command.frame.extended ? kMaxExtendedId : kMaxStandardId)))
                std::abort();
            framer.Consume();
        }
        if (framer.Buffered() > kMaxCommandLength + 1)
            std::abort();
    }
    return 0;
}
