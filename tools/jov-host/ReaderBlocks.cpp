/*
 * Fills the data-set reader's parameter blocks from the options and saves typed reply records as
 * numbered files. BuildReaderBlocks only fills a block the user left without a file, so blocks
 * read from files always win. SaveTypedRecord names each file through SavedRecordPath and writes
 * the payload after the four-byte type.
 */
#include "tools/jov-host/ReaderBlocks.h"

#include "activity/dataset/DataSetReaderRequest.h"
#include "platform/ByteOrder.h"
#include "platform/Text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace JovHost {

void BuildReaderBlocks(const HostOptions& options, const ActionStep& step, std::vector<std::uint8_t>& params,
                       std::vector<std::uint8_t>& second)
{
    // Without a reader file, both blocks keep what was read from their files.
    if (!options.readerFile)
        return;
    if (step.paramsFile.empty()) {
        DataSetReaderRequest request;
        request.filePath = Jov::Platform::Utf8ToUtf16(*options.readerFile);
        request.nodePath = Jov::Platform::Utf8ToUtf16(options.nodePath);
        params = request.Serialize();
    }
    if (!step.secondFile.empty())
        return;
    // Any other action keeps an empty second block.
    switch (step.action) {
    case 3: second = DataSetReaderExtra::Comment(Jov::Platform::Utf8ToUtf16(options.userComment)); break;
    case 6: second = DataSetReaderExtra::Selector(options.selector); break;
    case 12: second = DataSetReaderExtra::ManufacturerIndex(options.manufacturerIndex); break;
    case 13: second = DataSetReaderExtra::EcuIndex(options.manufacturerIndex, options.ecuIndex); break;
    default: break;
    }
}

std::filesystem::path SavedRecordPath(const std::filesystem::path& folder, std::size_t index, std::int32_t type)
{
    char name[64];
    // Index 7 with type 2 gives "007-type2.bin"; index 1234 gives four digits, and type -1 gives
    // "type-1".
    std::snprintf(name, sizeof name, "%03zu-type%d.bin", index, type);
    return folder / name;
}

bool SaveTypedRecord(const std::filesystem::path& folder, std::size_t index, std::span<const std::uint8_t> record,
                     std::string& error)
{
    if (record.size() < 4) {
        error = "record of " + std::to_string(record.size()) + " bytes has no type";
        return false;
    }
    const std::int32_t type = Jov::Platform::LeReader(record).I32(0);
    const std::filesystem::path path = SavedRecordPath(folder, index, type);
    std::error_code ignored;
    // A folder that cannot be made shows up as the write failure below.
    std::filesystem::create_directories(folder, ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // A record of exactly four bytes gives an empty file.
    out.write(reinterpret_cast<const char*>(record.data() + 4), static_cast<std::streamsize>(record.size() - 4));
    if (!out.good()) {
        error = "cannot write " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace JovHost
