#include "activity/frame/ResultArchive.h"

#include "activity/frame/Helpers.h"
#include "activity/frame/ZipReader.h"
#include "activity/frame/ZipResult.h"
#include "activity/frame/ZipStreams.h"
#include "platform/System.h"
#include "platform/Text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using Jov::Platform::AsciiLower;

namespace {

constexpr char16_t kListedStatus[] = u"OK";
constexpr std::size_t kCrcBlock = 1048576;
// What the writer stores of an entry besides its name (twice) and its content: the local header with its
// ZIP64 field (30 + 20), a data descriptor (at most 24) and the directory record with its ZIP64 field
// (46 + 28); and of the archive's end, the ZIP64 end record, its locator and the end record (56 + 20 + 22).
constexpr std::uint64_t kEntryRecordBytes = 30 + 20 + 24 + 46 + 28;
constexpr std::uint64_t kEndRecordBytes = 56 + 20 + 22;
// The smallest directory record an archive can hold.
constexpr std::uint64_t kCentralRecordBytes = 46;

constexpr std::array<std::uint32_t, 256> MakeCrcTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

// ZIP names are cut to the writer's limit at a character boundary, never inside a UTF-8 sequence.
std::string EntryNameBytes(std::u16string_view entryName)
{
    std::string name = WideToNarrow(entryName);
    if (name.size() > kMaxEntryNameBytes) {
        std::size_t cut = kMaxEntryNameBytes;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    return name;
}

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

// The part after the last '/' or '\' (archives made on Windows may use either).
std::string_view LastComponent(std::string_view name)
{
    std::size_t pos = name.size();
    while (pos > 0 && !IsSeparator(name[pos - 1]))
        --pos;
    return name.substr(pos);
}

// The file name an entry may be extracted under, or nothing when its name tries to leave the folder or
// cannot name a file: absolute and UNC paths, drive letters and stream names (any ':'), ".." anywhere
// (with '\' counted as a separator too), control characters and embedded zero bytes.
std::optional<std::string> SafeEntryFileName(std::string_view name)
{
    if (name.empty() || IsSeparator(name.front()))
        return std::nullopt;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || c == ':')
            return std::nullopt;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !IsSeparator(name[end]))
            ++end;
        if (name.substr(start, end - start) == "..")
            return std::nullopt;
        start = end + 1;
    }
    const std::string_view file = LastComponent(name);
    if (file.empty() || file == ".")
        return std::nullopt;
    // Through UTF-16 and back, so that the path handed back in UTF-16 names the file really written.
    return WideToNarrow(NarrowToWide(file));
}

bool HasXmlExtension(std::string_view name)
{
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && AsciiLower(name.substr(dot)) == ".xml";
}

bool SameEntryName(std::u16string_view a, std::u16string_view b)
{
    return AsciiLower(a) == AsciiLower(b);
}

std::string FileNamePart(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Puts the bytes in place of the file: written to a new file in the same folder, synced, then renamed
// over the old one, so the old archive stays whole until the new one is complete.
bool ReplaceFileContent(const std::string& path, mode_t mode, const std::vector<std::uint8_t>& bytes)
{
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
    std::string temp = folder + "." + FileNamePart(path) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, mode & 07777) == 0;
    ok = ok && Jov::Platform::WriteAll(fd, bytes.data(), bytes.size());
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// The size of a regular file; nothing for anything else, which is opened without waiting (a pipe would
// block the open until a writer came).
std::optional<std::uint64_t> OpenedFileSize(const std::string& path)
{
    struct stat st {};
    const int fd = OpenRegularFileForReading(path.c_str(), st);
    if (fd < 0)
        return std::nullopt;
    ::close(fd);
    return static_cast<std::uint64_t>(st.st_size);
}

std::uint32_t AsRebuildCode(int zipCode)
{
    return static_cast<std::uint32_t>(zipCode);
}

} // namespace

// ---- CResultArchive ----

CResultArchive::CResultArchive(IArchiveIndex& archiveElement) : m_archiveElement(archiveElement)
{
    m_archiveElement.AppendCheckSumFile(kChecksumFileName, GetTimeStampText(), kListedStatus);
}

CResultArchive::~CResultArchive()
{
    Close();
}

void CResultArchive::DiscardChecksumFile()
{
    if (!m_checksumFilePath.empty())
        ::unlink(WideToNarrow(m_checksumFilePath).c_str());
    m_checksumFilePath.clear();
}

std::int32_t CResultArchive::Create(std::u16string_view name, std::u16string_view outputFolder, bool useGeneratedName)
{
    m_writer.Close();
    DiscardChecksumFile();
    m_failure = 0;
    m_baseName = GetArchiveBaseName();
    const std::u16string fileName = (useGeneratedName || name.empty()) ? m_baseName + u".zip" : std::u16string(name);
    m_archivePath = JoinPath(fileName, outputFolder);
    m_checksumFilePath = CreateTempFileName();
    const int rc = m_writer.Create(WideToNarrow(m_archivePath));
    m_failure = rc;
    return rc;
}

std::int32_t CResultArchive::AddTraceFile(std::u16string_view filePath)
{
    if (!m_writer.IsOpen())
        return ZipResult::kParameterError;
    const std::u16string entryName =
        m_traceCount == 0 ? m_baseName + u".asc" : u"CANTrace" + NarrowToWide(std::to_string(m_traceCount)) + u".asc";
    ++m_traceCount;
    return AddFile(entryName, filePath, true);
}

std::int32_t CResultArchive::AddDataSetFile(std::u16string_view filePath)
{
    return AddFile(m_baseName + u".xml", filePath, true);
}

std::int32_t CResultArchive::AddFile(std::u16string_view entryName, std::u16string_view filePath, bool listed)
{
    if (!m_writer.IsOpen())
        return ZipResult::kParameterError;
    const std::string narrowPath = WideToNarrow(filePath);
    const std::uint32_t crc = ComputeFileCrc32(narrowPath);
    std::u16string line(entryName);
    line += u"    0x";
    line += HexText(crc);
    const bool lineWritten = AppendLine(m_checksumFilePath, line);
    if (listed)
        m_archiveElement.AppendDocument(entryName, GetTimeStampText(), kListedStatus);
    int rc = m_writer.AddFile(EntryNameBytes(entryName), narrowPath);
    if (rc == ZipResult::kOk && !lineWritten)
        rc = ZipResult::kIoError;
    if (m_failure == 0)
        m_failure = rc;
    return rc;
}

std::int32_t CResultArchive::Close()
{
    if (m_writer.IsOpen()) {
        AddFile(kChecksumFileName, m_checksumFilePath, false);
        const int rc = m_writer.Close();
        if (m_failure == 0)
            m_failure = rc;
    }
    DiscardChecksumFile();
    const std::int32_t result = m_failure;
    m_failure = 0;
    return result;
}

// ---- Free operations ----

std::u16string ExtractDataSetFromArchive(std::u16string_view zipPath, const ArchiveLimits& limits)
{
    ZipReader reader;
    std::uint64_t count = 0;
    if (reader.Open(WideToNarrow(zipPath)) != ZipResult::kOk || reader.GetEntryCount(count) != ZipResult::kOk)
        return {};
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string name;
        if (reader.GetEntryName(i, name) != ZipResult::kOk)
            return {};
        if (!HasXmlExtension(name))
            continue;
        const auto fileName = SafeEntryFileName(name);
        const std::string tempFolder = WideToNarrow(GetTempFolder());
        if (!fileName || tempFolder.empty())
            return {};
        // A folder of its own per extraction: two readers of archives with the same entry name never
        // write into each other's file, and nothing can have been planted in it.
        std::string folder = tempFolder + (tempFolder.back() == '/' ? "" : "/") + "dataset.XXXXXX";
        if (::mkdtemp(folder.data()) == nullptr)
            return {};
        const std::string target = folder + "/" + *fileName;
        if (reader.ExtractEntry(i, target, ZipReader::Target::CreateNew, limits.maxDataSetBytes) != ZipResult::kOk) {
            ::rmdir(folder.c_str());
            return {};
        }
        return NarrowToWide(target);
    }
    return {};
}

bool ReplaceFileInArchive(std::u16string_view zipPath, std::u16string_view filePath, const ArchiveLimits& limits)
{
    const std::u16string fileName = NarrowToWide(FileNamePart(WideToNarrow(filePath)));
    // The data-set reader extracts an entry such as "sub/data.xml" as "data.xml"; the update belongs in
    // that entry, not in a new one beside it that the next extraction would not take.
    std::u16string entryName = fileName;
    ZipReader reader;
    std::uint64_t count = 0;
    if (reader.Open(WideToNarrow(zipPath)) == ZipResult::kOk && reader.GetEntryCount(count) == ZipResult::kOk) {
        for (std::uint64_t i = 0; i < count; ++i) {
            std::string name;
            if (reader.GetEntryName(i, name) != ZipResult::kOk)
                break;
            if (SameEntryName(NarrowToWide(LastComponent(name)), fileName)) {
                entryName = NarrowToWide(name);
                break;
            }
        }
    }
    reader.Close();
    return RebuildArchive(zipPath, filePath, entryName, limits) == RebuildResult::kOk;
}

std::uint32_t RebuildArchive(std::u16string_view zipPath, std::optional<std::u16string_view> filePath,
                             std::u16string_view entryName, const ArchiveLimits& limits)
{
    const std::string archive = WideToNarrow(zipPath);
    const std::string file = filePath ? WideToNarrow(*filePath) : std::string();
    struct stat archiveStat {};
    if (::stat(archive.c_str(), &archiveStat) != 0)
        return RebuildResult::kFileMissing;
    const auto archiveSize = OpenedFileSize(archive);
    if (!archiveSize)
        return RebuildResult::kFileMissing;
    std::uint64_t fileSize = 0;
    if (filePath) {
        const auto size = OpenedFileSize(file);
        if (!size)
            return RebuildResult::kFileMissing;
        fileSize = *size;
    }
    // The archive is replaced where it really lies, so a link to it stays a link.
    char resolved[PATH_MAX];
    if (::realpath(archive.c_str(), resolved) == nullptr)
        return RebuildResult::kFileMissing;
    const std::string target = resolved;

    ZipReader reader;
    if (reader.Open(target) != ZipResult::kOk)
        return RebuildResult::kCannotOpenArchive;
    std::uint64_t count = 0;
    int rc = reader.GetEntryCount(count);
    if (rc != ZipResult::kOk)
        return AsRebuildCode(rc);
    // Room for the content twice over, and for the records the writer adds around each entry and at the
    // end. A count larger than the archive's directory could hold fails when its entries are read.
    const std::string newName = EntryNameBytes(entryName);
    const std::uint64_t entries = std::min<std::uint64_t>(count, *archiveSize / kCentralRecordBytes) + 1;
    const std::uint64_t capacity =
        2 * (*archiveSize + fileSize + newName.size()) + entries * kEntryRecordBytes + kEndRecordBytes;
    ZipWriter memory;
    if (memory.CreateInMemory(static_cast<std::size_t>(capacity)) != ZipResult::kOk)
        return RebuildResult::kCannotCreate;

    std::uint64_t expanded = 0; // of all kept entries so far
    for (std::uint64_t i = 0; rc == ZipResult::kOk && i < count; ++i) {
        std::string name;
        rc = reader.GetEntryName(i, name);
        if (rc != ZipResult::kOk)
            break;
        // The new archive could only store such a name shortened: the entry would change unseen.
        if (name.find('\0') != std::string::npos) {
            rc = ZipResult::kBadZipFile;
            break;
        }
        if (SameEntryName(NarrowToWide(name), entryName))
            continue;
        std::uint64_t size = 0;
        ZipEntryDate date;
        rc = reader.GetEntryInfo(i, size, date);
        if (rc != ZipResult::kOk)
            break;
        const std::uint64_t allowed = std::min(limits.maxEntryBytes, limits.maxArchiveBytes - std::min(expanded, limits.maxArchiveBytes));
        rc = memory.OpenEntry(name, date, size >= 0xFFFFFFFFu);
        if (rc != ZipResult::kOk)
            break;
        rc = reader.ReadEntry(i, allowed, [&](const char* data, std::size_t n) { return memory.WriteEntry(data, n); });
        const int closeRc = memory.CloseEntry();
        if (rc == ZipResult::kOk)
            rc = closeRc;
        expanded += size;
    }
    if (rc == ZipResult::kOk && filePath)
        rc = memory.AddFile(newName, file);
    if (rc != ZipResult::kOk)
        return AsRebuildCode(rc);
    rc = reader.Close();
    if (rc != ZipResult::kOk)
        return AsRebuildCode(rc);
    std::vector<std::uint8_t> bytes;
    rc = memory.TakeBytes(bytes);
    if (rc != ZipResult::kOk)
        return AsRebuildCode(rc);
    if (!ReplaceFileContent(target, archiveStat.st_mode, bytes))
        return RebuildResult::kCannotCreate;
    return AsRebuildCode(memory.Close());
}

std::uint32_t ComputeFileCrc32(const std::string& filePath)
{
    const int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0xFFFFFFFFu;
    std::vector<std::uint8_t> block(kCrcBlock);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return 0xFFFFFFFFu;
        }
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; ++i)
            crc = kCrcTable[(crc ^ block[static_cast<std::size_t>(i)]) & 0xFFu] ^ (crc >> 8);
    }
    ::close(fd);
    return crc ^ 0xFFFFFFFFu;
}
