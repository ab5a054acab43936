/*
 * Turns platform services (UTF conversion, clock, computer name, system queries, module and temp
 * folders) into the UTF-16 or UTF-8 texts the library writes, plus generic splitting, trimming,
 * bounded copying and byte rendering. The functions keep no state; the time and name texts read
 * the clock on each call.
 */
#include "activity/frame/Helpers.h"

#include "JovVersion.h"
#include "platform/Clock.h"
#include "platform/DynamicLibrary.h"
#include "platform/System.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace Jov::Platform;

std::u16string NarrowToWide(std::string_view text)
{
    return Utf8ToUtf16(text);
}

std::string WideToNarrow(std::u16string_view text)
{
    return Utf16ToUtf8(text);
}

// Lower-case hex with no prefix or padding: 255 becomes "ff" and 0 becomes "0".
std::u16string HexText(std::uint32_t value)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", value);
    return NarrowToWide(buf);
}

namespace {

template <typename Char>
std::vector<std::basic_string<Char>> Split(std::basic_string_view<Char> text, Char delimiter)
{
    // As a stream split at the delimiter: an empty text yields no part, and a final delimiter adds none.
    std::vector<std::basic_string<Char>> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto pos = text.find(delimiter, start);
        if (pos == std::basic_string_view<Char>::npos) {
            parts.emplace_back(text.substr(start));
            break;
        }
        // Adjacent delimiters keep an empty part: "a,,b," split at ',' gives "a", "" and "b".
        parts.emplace_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    return parts;
}

} // namespace

std::vector<std::string> SplitText(std::string_view text, char delimiter)
{
    return Split<char>(text, delimiter);
}

std::vector<std::u16string> SplitWideText(char16_t delimiter, std::u16string_view text)
{
    return Split<char16_t>(text, delimiter);
}

void CopyWideBounded(std::size_t count, std::u16string_view source, char16_t* destination)
{
    const std::size_t n = std::min(count, source.size());
    std::copy_n(source.data(), n, destination);
}

std::u16string TrimWideText(std::u16string_view text, std::u16string_view set)
{
    // Trimmed from the back first: a text made only of set characters yields an empty result;
    // otherwise find_first_not_of on the shortened text cannot fail.
    const auto last = text.find_last_not_of(set);
    if (last == std::u16string_view::npos)
        return {};
    text = text.substr(0, last + 1);
    return std::u16string(text.substr(text.find_first_not_of(set)));
}

std::string ToPrintableText(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Printable ASCII and CR, LF and tab pass through; any other byte is written as its signed
        // value in brackets, so 0xFF becomes "[-1]" and 0x00 becomes "[0]".
        if ((b >= 32 && b <= 126) || b == '\r' || b == '\n' || b == '\t') {
            out.push_back(c);
        } else {
            out += '[' + std::to_string(static_cast<int>(static_cast<signed char>(b))) + ']';
        }
    }
    return out;
}

std::u16string GetTimeStampText()
{
    const LocalTime t = Clock().Now();
    char buf[64];
    // Fields are unpadded and day first, with milliseconds after a colon like the other time
    // fields.
    std::snprintf(buf, sizeof buf, "%d.%d.%d %d:%d:%d:%d", t.day, t.month, t.year, t.hour, t.minute, t.second, t.millisecond);
    return NarrowToWide(buf);
}

std::u16string GetArchiveBaseName()
{
    const LocalTime t = Clock().Now();
    char buf[96];
    // Zero-padded year, month and day, an underscore, hour, minute and second, then the computer
    // name and a fixed suffix; snprintf cuts a long name at the 96-byte buffer.
    std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d_%s_VIN", t.year, t.month, t.day, t.hour, t.minute, t.second,
                  ComputerName().c_str());
    return NarrowToWide(buf);
}

std::u16string GetComputerNameText()
{
    return NarrowToWide(ComputerName());
}

std::uint64_t GetLibraryFileVersion()
{
    return static_cast<std::uint64_t>(JOV_VERSION_MAJOR) | (static_cast<std::uint64_t>(JOV_VERSION_MINOR) << 16)
        | (static_cast<std::uint64_t>(JOV_VERSION_BUILD) << 32) | (static_cast<std::uint64_t>(JOV_VERSION_REVISION) << 48);
}

std::string GetCanDeviceName(const char* name, std::int32_t netNumber)
{
    constexpr std::size_t kBufferSize = 256;
    if (name != nullptr) {
        // The bound comes first: a caller's name need not be terminated within the buffer.
        const std::string_view given(name, strnlen(name, kBufferSize - 1));
        // Only a name whose first eight bytes are exactly "PRELTONA" is replaced; shorter names
        // compare unequal and pass through.
        if (given.substr(0, 8) != "PRELTONA")
            return std::string(given);
    }
    // With netNumber 2 the result is "PRELTONA2"; a negative number keeps its minus sign.
    return "PRELTONA" + std::to_string(netNumber);
}

std::u16string GetOperatingSystemName()
{
    // Name, one blank, then the release text (the place of the service-pack text).
    const auto os = OperatingSystem();
    return NarrowToWide(os.name + " " + os.version);
}

std::u16string GetProcessorArchitectureText()
{
    const auto arch = ProcessorArchitecture();
    return arch.empty() ? u"N/A" : NarrowToWide(arch);
}

std::u16string GetProcessorSpeedText()
{
    const int mhz = ProcessorSpeedMHz();
    return mhz < 0 ? u"N/A" : NarrowToWide(std::to_string(mhz));
}

std::u16string GetModuleFolder()
{
    // ModuleFolderOf is given an address inside this library's own code.
    return NarrowToWide(ModuleFolderOf(reinterpret_cast<const void*>(&GetModuleFolder)).string());
}

std::u16string GetTempFolder()
{
    return NarrowToWide(PrivateTempFolder().string());
}

std::u16string CreateTempFileName()
{
    return NarrowToWide(CreateTempFile("Jov").string());
}

std::u16string JoinPath(std::u16string_view name, std::u16string_view folder)
{
    std::u16string out(folder);
    // Exactly one slash joins the parts: folder "a" and name "/b" give "a/b"; an empty folder
    // leaves the name alone except for one leading slash removed.
    if (!out.empty() && out.back() != u'/')
        out.push_back(u'/');
    if (!name.empty() && name.front() == u'/')
        name.remove_prefix(1);
    out += name;
    return out;
}

bool AppendLine(std::u16string_view path, std::u16string_view line)
{
    // Never creates the file: the caller decides whether it exists.
    const int fd = ::open(WideToNarrow(path).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string text = WideToNarrow(line) + "\r\n";
    const bool ok = WriteAll(fd, text.data(), text.size());
    ::close(fd);
    return ok;
}
