// The result archive of a network check: one ZIP file in the caller's output folder holding the CAN
// traces, the data-set XML file and "Checksum.crc" (one CRC-32 line per packed file, its own line last),
// kept in step with the data set's Archive element. Beside it, the operations of the data-set reader:
// extract the data-set file of an archive, and put an updated file back by rebuilding the archive.
//
// Entry names and the checksum file are UTF-8; paths are UTF-16 ("wide") as everywhere in the library.
#pragma once

#include "activity/frame/ZipWriter.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The data set's Archive element as the archive sees it: it receives one aefCheckSumFile entry and one
// Documents entry per listed file, each with its file name, the time-stamp text of the moment and a
// status. The data-set binding implements it; the archive does not own it.
class IArchiveIndex {
public:
    virtual ~IArchiveIndex() = default;
    virtual void AppendCheckSumFile(std::u16string_view fileName, std::u16string_view timeStamp,
                                    std::u16string_view status) = 0;
    virtual void AppendDocument(std::u16string_view fileName, std::u16string_view timeStamp,
                                std::u16string_view status) = 0;
};

inline constexpr char16_t kChecksumFileName[] = u"Checksum.crc";
inline constexpr std::size_t kMaxEntryNameBytes = 518;

class CResultArchive {
public:
    // Records the checksum file in the Archive element at once; no ZIP is open yet.
    explicit CResultArchive(IArchiveIndex& archiveElement);
    ~CResultArchive();
    CResultArchive(const CResultArchive&) = delete;
    CResultArchive& operator=(const CResultArchive&) = delete;

    // Closes an open ZIP as it stands (without the checksum file) and starts a new archive:
    // folder/name, or folder/<base name>.zip when useGeneratedName is set or the name is empty.
    // 0 when the ZIP file was created, else the ZIP code (Close then reports it too).
    std::int32_t Create(std::u16string_view name, std::u16string_view outputFolder, bool useGeneratedName);
    // The first trace is <base name>.asc, every further one "CANTrace<n>.asc" (n counts every trace this
    // object added, across archives).
    std::int32_t AddTraceFile(std::u16string_view filePath);
    // Added as <base name>.xml.
    std::int32_t AddDataSetFile(std::u16string_view filePath);
    // Checksum line, Documents entry when listed, then the ZIP entry. Without an open ZIP nothing happens
    // and the answer is ZipResult::kParameterError. A failure is also kept for Close.
    std::int32_t AddFile(std::u16string_view entryName, std::u16string_view filePath, bool listed);
    // Adds "Checksum.crc" and closes the ZIP. 0 when the archive was written whole or none was started
    // since the last Close; otherwise the first failure of creating, adding or closing.
    std::int32_t Close();

    bool IsOpen() const { return m_writer.IsOpen(); }
    const std::u16string& GetArchivePath() const { return m_archivePath; }
    const std::u16string& GetBaseName() const { return m_baseName; }

private:
    void DiscardChecksumFile();

    IArchiveIndex& m_archiveElement;
    std::u16string m_archivePath;
    std::u16string m_checksumFilePath;
    std::u16string m_baseName;
    std::int32_t m_traceCount = 0;
    ZipWriter m_writer;
    std::int32_t m_failure = 0;   // first failure since Create, answered by Close
};

// Result codes of RebuildArchive; any other non-zero value is a ZipResult code (negative, as u32).
namespace RebuildResult {
inline constexpr std::uint32_t kOk = 0;
inline constexpr std::uint32_t kFileMissing = 512;     // archive or file missing or not openable
inline constexpr std::uint32_t kCannotCreate = 1024;   // memory archive or new archive file not creatable
inline constexpr std::uint32_t kCannotOpenArchive = 2048;
} // namespace RebuildResult

// Bounds on what reading a result archive may expand to, far above any real one (a data set plus a day
// of trace at full bus load, about 12 GB). Tests set them low.
struct ArchiveLimits {
    std::uint64_t maxDataSetBytes = 32ull << 20;   // the extracted data-set file (the XML loader's own limit)
    std::uint64_t maxEntryBytes = 16ull << 30;     // one entry, expanded, during a rebuild
    std::uint64_t maxArchiveBytes = 32ull << 30;   // all entries together, expanded, during a rebuild
};

// Extracts the archive's first entry with the extension ".xml" (any case) into a new folder of its own
// inside the temp folder, under the entry's file name, and answers that path; empty when the archive
// cannot be read, has no such entry, the entry's name is unsafe ("..", absolute, drive, control
// characters), its content is damaged or larger than maxDataSetBytes (nothing is left behind then).
std::u16string ExtractDataSetFromArchive(std::u16string_view zipPath, const ArchiveLimits& limits = {});
// Rebuilds the archive with the file in place of the entry it came from: the first entry whose file name
// (after its last '/' or '\') equals the file's name, case ignored, else a new entry of the file's name.
bool ReplaceFileInArchive(std::u16string_view zipPath, std::u16string_view filePath, const ArchiveLimits& limits = {});
// Rebuilds the archive without the entries named entryName (case ignored) and, given a file, with the
// file as the last entry under that name. The new archive is written beside the old one and renamed over
// it, so on any failure the old archive stays as it was. Kept entries are streamed from the old archive
// into the new one, nothing is unpacked into files; an entry past maxEntryBytes, or all of them past
// maxArchiveBytes, fail the rebuild with ZipResult::kTooLarge, and so does an entry name holding a zero
// byte (kBadZipFile), which the new archive could not store as it is.
std::uint32_t RebuildArchive(std::u16string_view zipPath, std::optional<std::u16string_view> filePath,
                             std::u16string_view entryName, const ArchiveLimits& limits = {});
// CRC-32 of the file's bytes (as ZIP computes it); 0xFFFFFFFF when the file cannot be opened or read.
std::uint32_t ComputeFileCrc32(const std::string& filePath);
