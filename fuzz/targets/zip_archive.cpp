// The ZIP reader, the data-set extraction and the archive rebuild on any bytes taken as an archive file:
// clean codes, nothing left in the temp folder but what extraction answers, bounded output.
#include "activity/frame/Helpers.h"
#include "activity/frame/ResultArchive.h"
#include "activity/frame/ZipReader.h"
#include "activity/frame/ZipResult.h"
#include "platform/System.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

void WriteFile(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size)
{
    // Truncation keeps no bytes of an earlier, longer input behind this one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::filesystem::path folder = Jov::Platform::PrivateTempFolder();
    static const std::filesystem::path zip = folder / "fuzz.zip";
    static const std::filesystem::path update = folder / "data.xml";
    // The limits cap the extracted data set at 1 MiB (1 << 20), one entry at 4 MiB and the whole
    // archive at 8 MiB, so no input can make the output large.
    ArchiveLimits limits;
    limits.maxDataSetBytes = 1u << 20;
    limits.maxEntryBytes = 4u << 20;
    limits.maxArchiveBytes = 8u << 20;

    WriteFile(zip, data, size);
    {
        ZipReader reader;
        std::uint64_t count = 0;
        // Entries are walked only when both opening and counting succeed.
        if (reader.Open(zip.string()) == ZipResult::kOk && reader.GetEntryCount(count) == ZipResult::kOk) {
            // At most 64 entries are read, so a huge stated count stays bounded.
            for (std::uint64_t i = 0; i < count && i < 64; ++i) {
                std::string name;
                std::uint64_t entrySize = 0;
                ZipEntryDate date;
                if (reader.GetEntryName(i, name) != ZipResult::kOk || reader.GetEntryInfo(i, entrySize, date) != ZipResult::kOk)
                    break;
                std::uint64_t total = 0;
                // Each entry is read with a cap of 1 MiB, and the callback only adds up the chunk
                // sizes without keeping any content.
                const int rc = reader.ReadEntry(i, 1u << 20, [&](const char*, std::size_t n) {
                    total += n;
                    return ZipResult::kOk;
                });
                // Only a successful read is compared with the stated size, because a read that was
                // refused or cut off may stop early.
                if (rc == ZipResult::kOk && total != entrySize)
                    std::abort(); // a success must have read the whole stated content
            }
        }
    }
    // An empty answer means nothing was extracted, so nothing is checked or removed.
    const std::u16string extracted = ExtractDataSetFromArchive(NarrowToWide(zip.string()), limits);
    if (!extracted.empty()) {
        const std::filesystem::path path(WideToNarrow(extracted));
        if (std::filesystem::file_size(path) > limits.maxDataSetBytes)
            std::abort();
        // The extracted file's whole folder is removed, so the next input starts without it.
        std::filesystem::remove_all(path.parent_path());
    }
    // The sizeof count includes the terminator, hence the minus one: 11 bytes in the array, 10
    // written.
    static const std::uint8_t kUpdate[] = "<DataSet/>";
    WriteFile(update, kUpdate, sizeof kUpdate - 1);
    (void)ReplaceFileInArchive(NarrowToWide(zip.string()), NarrowToWide(update.string()), limits);
    (void)RebuildArchive(NarrowToWide(zip.string()), std::nullopt, u"a.asc", limits);
    return 0;
}
