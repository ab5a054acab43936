// The byte streams under minizip: archive files opened close-on-exec, and archives in memory (Debian's
// minizip has no memory stream of its own). Only the archive code of the frame uses this.
#pragma once

#include <ioapi.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// An archive being written in memory; the bytes grow only as far as they are written. A write past the
// capacity is dropped and marks the buffer failed, and every later one is dropped too, while minizip is
// told it succeeded: minizip would otherwise stop half-way into an entry it has allocated for and never
// release it. The writer looks at `failed` after each call and reports the loss.
struct ZipMemoryBuffer {
    std::vector<std::uint8_t> bytes;
    std::size_t capacity = 0;
    std::size_t position = 0;
    bool failed = false;
};

void FillZipFileFunctions(zlib_filefunc64_def& functions);

// Opens a regular file for reading, close-on-exec, with its status in `st`; -1 for anything else. The
// open does not wait: a pipe named so would block it until a writer came.
int OpenRegularFileForReading(const char* path, struct stat& st);
void FillZipMemoryFunctions(zlib_filefunc64_def& functions, ZipMemoryBuffer& buffer);
