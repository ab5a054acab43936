// Writes a ZIP archive, into a file or into memory, one file at a time. Every entry is compressed with
// deflate and its name is stored as UTF-8 with the UTF-8 name flag set. Results are ZipResult codes.
#pragma once

#include "activity/frame/ZipResult.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ZipMemoryBuffer;

class ZipWriter {
public:
    ZipWriter();
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Creates the archive file, replacing a file of that name.
    int Create(const std::string& path);
    // Creates an archive in memory that may grow to `capacity` bytes; the call whose write goes beyond
    // fails with kIoError, and so does every later one (an entry it opened is closed again).
    int CreateInMemory(std::size_t capacity);
    // Adds the file's content under the entry name, dated with the file's modification time. A file that
    // cannot be opened adds no entry. A name that is empty or holds a zero byte is refused
    // (kParameterError): the archive would store another name than the one given.
    int AddFile(const std::string& entryName, const std::string& filePath);
    // An entry written in pieces: OpenEntry, any number of WriteEntry, CloseEntry (names as AddFile).
    // `large`: the entry may reach 4 GiB (ZIP64 sizes).
    int OpenEntry(const std::string& entryName, const ZipEntryDate& date, bool large);
    int WriteEntry(const char* data, std::size_t size);
    int CloseEntry();
    // Finishes a memory archive and hands over its bytes; the writer is closed afterwards.
    int TakeBytes(std::vector<std::uint8_t>& bytes);
    // Writes the central directory and closes the archive; 0 when none was open.
    int Close();
    bool IsOpen() const { return m_zip != nullptr; }

private:
    // A memory archive that ran out of room has dropped bytes, whatever minizip answered.
    bool Overflowed() const;
    int Kept(int rc) const;

    void* m_zip = nullptr;
    std::unique_ptr<ZipMemoryBuffer> m_memory;
};
