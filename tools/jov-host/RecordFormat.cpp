/*
 * Turns one status record into one text line for standard output. FormatRecord picks by frame
 * first: raw records show their kind byte and then their bytes. Typed ones are tried as a status
 * record, then by their type, then as plain bytes. Hex and QuoteText keep each line short and on
 * one line.
 */
#include "tools/jov-host/RecordFormat.h"

#include <cstdio>

#include "activity/frame/StatusRecord.h"
#include "platform/Text.h"

namespace JovHost {

namespace {

// Longer payloads are shown up to this many bytes, then "...".
constexpr std::size_t kShownBytes = 64;

std::string Hex(std::span<const std::uint8_t> bytes)
{
    std::string out;
    char two[4];
    // Two uppercase digits per byte, separated by spaces: {0x01, 0xAB} gives "01 AB". At most 64
    // bytes are written, and an empty span gives an empty string.
    for (std::size_t i = 0; i < bytes.size() && i < kShownBytes; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        if (i != 0)
            out += ' ';
        out += two;
    }
    if (bytes.size() > kShownBytes)
        out += " ...";
    return out;
}

} // namespace

RecordFrame FrameOfConnectionType(std::int32_t connectionType)
{
    return connectionType == 3 ? RecordFrame::Raw : RecordFrame::Typed;
}

std::string QuoteText(std::u16string_view text)
{
    const std::string utf8 = Jov::Platform::Utf16ToUtf8(text);
    std::string out = "\"";
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

std::string FormatRecord(std::span<const std::uint8_t> record, RecordFrame frame)
{
    const std::string size = std::to_string(record.size());
    if (frame == RecordFrame::Raw) {
        if (record.empty())
            return "raw size=0";
        // size counts the kind byte too: a raw record 05 AA BB gives "raw kind=5 size=3 data=AA
        // BB".
        return "raw kind=" + std::to_string(record[0]) + " size=" + size + " data=" + Hex(record.subspan(1));
    }
    if (const auto status = StatusRecord::ParseStatus(record)) {
        return "status code=" + std::to_string(status->code) + " progress=" + std::to_string(status->progress) +
               " extra=" + std::to_string(status->extra) + " text=" + QuoteText(status->text);
    }
    const auto type = StatusRecord::TypeOf(record);
    // Without a type, the whole record is shown as bytes.
    if (!type)
        return "record size=" + size + " data=" + Hex(record);
    return "record type=" + std::to_string(*type) + " size=" + size +
           " data=" + Hex(record.subspan(StatusRecord::kTypeSize));
}

} // namespace JovHost
