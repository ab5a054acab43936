// Result codes of the ZIP reader and writer: 0 for success, otherwise minizip's own negative codes, so a
// code passed on to a caller (the archive rebuild does) never meets the archive's positive codes.
#pragma once

namespace ZipResult {
inline constexpr int kOk = 0;
inline constexpr int kIoError = -1;          // a file could not be opened, read or written; a memory archive is full
inline constexpr int kEndOfEntries = -100;   // no entry of that index
inline constexpr int kParameterError = -102; // no archive open, or not the kind of archive the call needs
inline constexpr int kBadZipFile = -103;     // damaged or not a ZIP archive, or an entry's size does not hold
inline constexpr int kInternalError = -104;
inline constexpr int kCrcError = -105;       // an entry's content does not match its stored CRC-32
inline constexpr int kTooLarge = -106;       // an entry or an archive expands past the caller's limit
} // namespace ZipResult

// An entry's date as the archive stores it (local time).
struct ZipEntryDate {
    int year = 1980;
    int month = 0; // 0 to 11
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};
