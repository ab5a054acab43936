// Reads a ZIP archive file: the number of entries, each entry's name (its stored bytes) and the content
// of an entry into a file. Entries are addressed by index in the order of the central directory.
// Results are ZipResult codes.
#pragma once

#include "activity/frame/ZipResult.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct unz_file_info64_s; // minizip's directory record of an entry

class ZipReader {
public:
    // How an extraction treats the target path. Neither follows a symbolic link there.
    enum class Target {
        Replace,   // truncate a regular file of that name, or create it
        CreateNew, // the path must not exist yet
    };

    ZipReader() = default;
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    int Open(const std::string& path);
    int GetEntryCount(std::uint64_t& count) const;
    int GetEntryName(std::uint64_t index, std::string& name);
    // The stored (uncompressed) size and date of the entry.
    int GetEntryInfo(std::uint64_t index, std::uint64_t& size, ZipEntryDate& date);
    // Hands the entry's content to the sink block by block (a sink's non-zero answer ends the read with
    // it). The content must inflate to the stored size and match the stored CRC-32; content beyond
    // maxBytes ends the read with kTooLarge before that block reaches the sink.
    using Sink = std::function<int(const char* data, std::size_t size)>;
    int ReadEntry(std::uint64_t index, std::uint64_t maxBytes, const Sink& sink);
    // Writes the entry's content to the file, dated with the entry's time, checked as ReadEntry checks
    // it; on any failure the file is removed again.
    int ExtractEntry(std::uint64_t index, const std::string& filePath, Target target = Target::Replace,
                     std::uint64_t maxBytes = UINT64_MAX);
    int Close();
    bool IsOpen() const { return m_unz != nullptr; }

private:
    // Moves to the entry and reads its directory record (its name and extras left out).
    int MoveTo(std::uint64_t index, unz_file_info64_s& info);

    void* m_unz = nullptr;
    std::uint64_t m_count = 0;
    std::uint64_t m_current = 0;
    bool m_positioned = false;
};
