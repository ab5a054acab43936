#include "tools/jov-host/CheckSupport.h"

#include "activity/frame/StatusRecord.h"
#include "platform/ByteOrder.h"
#include "platform/Text.h"

namespace JovHost {

namespace {
constexpr std::int32_t kResultPathRecord = 7;
} // namespace

NetworkCheckParameters MakeCheckParameters(const HostOptions& options, const std::string& resultFolder,
                                           const std::string& toolVersion)
{
    using Jov::Platform::Utf8ToUtf16;
    NetworkCheckParameters p;
    p.resultFolder = Utf8ToUtf16(resultFolder);
    p.toolName = Utf8ToUtf16(options.toolName);
    p.toolManufacturer = Utf8ToUtf16(options.toolManufacturer);
    p.toolVersion = Utf8ToUtf16(options.toolVersion.empty() ? toolVersion : options.toolVersion);
    p.toolSerialNumber = Utf8ToUtf16(options.toolSerialNumber);
    p.bootupTimeBase = options.bootupSeconds;
    p.toolComment = Utf8ToUtf16(options.toolComment);
    p.userComment = Utf8ToUtf16(options.userComment);
    p.netNumber = options.traceNet;
    p.useGeneratedArchiveName = options.archiveName.empty();
    p.archiveFileName = Utf8ToUtf16(options.archiveName);
    p.traceComment1 = Utf8ToUtf16(options.traceComment1);
    p.traceComment2 = Utf8ToUtf16(options.traceComment2);
    p.observationTime = options.observationSeconds;
    return p;
}

std::optional<std::string> ResultPathOfRecord(std::span<const std::uint8_t> record)
{
    const auto type = StatusRecord::TypeOf(record);
    if (!type || *type != kResultPathRecord)
        return std::nullopt;
    const auto units = (record.size() - StatusRecord::kTypeSize) / 2;
    return Jov::Platform::Utf16ToUtf8(Jov::Platform::LeReader(record).Utf16(StatusRecord::kTypeSize, units));
}

} // namespace JovHost
