// The byte streams under minizip: archive files opened close-on-exec, and archives in memory (Debian's
// minizip has no memory stream of its own). Only the ZIP reader and writer use this.
#pragma once

#include <ioapi.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// An archive being written in memory. Writes past the capacity fail as a whole, which minizip reports as
// an I/O error; the bytes grow only as far as they are written.
struct ZipMemoryBuffer {
    std::vector<std::uint8_t> bytes;
    std::size_t capacity = 0;
    std::size_t position = 0;
    bool failed = false;
};

void FillZipFileFunctions(zlib_filefunc64_def& functions);
void FillZipMemoryFunctions(zlib_filefunc64_def& functions, ZipMemoryBuffer& buffer);
