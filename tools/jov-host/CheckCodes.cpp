#include "tools/jov-host/CheckCodes.h"

#include "activity/dataset/MessageHandler.h"
#include "activity/dataset/NetworkCheckStatus.h"

#include <cstdio>

namespace JovHost {

namespace {

const CodeText* FindText(std::int32_t code)
{
    for (std::span<const CodeText> table : {std::span<const CodeText>(NetworkCheckStatus::kTexts),
                                            std::span<const CodeText>(ObserverEvent::kTexts),
                                            std::span<const CodeText>(NetworkCheckAnswer::kTexts)})
        if (const CodeText* entry = FindCodeText(table, code))
            return entry;
    return nullptr;
}

// The group whose refusal (or else time-out) code this is; a time-out code shared with the terminal
// and file-server items still names its group, the caller adds the rest.
const RequestedGroup* FindGroup(std::int32_t code, bool& refusal)
{
    for (const RequestedGroup& group : kRequestedGroups) {
        if (group.refusalEvent == code || group.timeoutEvent == code) {
            refusal = group.refusalEvent == code;
            return &group;
        }
    }
    return nullptr;
}

// The address of an address text (" @ 38"); the text itself when it is not one.
std::string AddressOf(const std::string& text)
{
    constexpr std::string_view kAt = " @ ";
    return text.starts_with(kAt) ? text.substr(kAt.size()) : text;
}

} // namespace

const char* NetworkCheckCodeMeaning(std::int32_t code)
{
    if (const CodeText* entry = FindText(code))
        return entry->meaning;
    bool refusal = false;
    if (FindGroup(code, refusal))
        return refusal ? "a control function refused a requested parameter group"
                       : "a requested item was not answered in time";
    return nullptr;
}

std::string NetworkCheckEventText(std::int32_t code, const std::string& text)
{
    bool refusal = false;
    if (const RequestedGroup* group = FindGroup(code, refusal)) {
        char pgn[16];
        std::snprintf(pgn, sizeof pgn, "0x%04X ", PgnOfRequestedKey(group->key));
        std::string line = pgn + std::string(group->name);
        if (code == ObserverEvent::kTerminalItemTimeout)
            line += " or a terminal or file-server item";
        line += refusal ? ": refused" : ": not answered";
        if (!text.empty())
            line += " by " + AddressOf(text);
        return line;
    }
    const CodeText* entry = FindText(code);
    std::string line = entry ? entry->meaning : "status " + std::to_string(code);
    if (text.empty())
        return line;
    // Address texts read on from the meaning; pairs and messages follow a colon.
    return line + (text.starts_with(" @ ") ? text : ": " + text);
}

} // namespace JovHost
