/*
 * Builds the JSON text of journal entries and appends each entry as one line to the journal file.
 * Strings are escaped byte by byte, so UTF-8 passes through unchanged; only quotes, backslashes,
 * control bytes and DEL are rewritten.
 */
#include "maker/installer_search/Journal.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "platform/Environment.h"
#include "platform/System.h"

namespace Jov::Maker {

std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string JsonArray(const std::vector<std::string>& texts)
{
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i)
        out += (i ? "," : "") + JsonString(texts[i]);
    return out + "]";
}

bool AppendJournalLine(std::string_view name, const std::string& line)
{
    const auto path = Platform::StateRoot() / (std::string(name) + ".journal");
    // O_APPEND puts each write at the current end of the file, and line and break go out from one
    // buffer. A missing journal is created with mode 0600.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string text = line + "\n";
    const bool ok = Platform::WriteAll(fd, text.data(), text.size());
    ::close(fd);
    return ok;
}

} // namespace Jov::Maker
