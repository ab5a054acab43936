// Small helpers shared across the activity library: text conversion, splitting and trimming, bounded
// copies, printable rendering of raw bytes, the time-stamp and archive-name texts, the library's own
// version, the CAN device name, system texts for the data set, and folder and temp-file functions.
// Their output formats are part of what the library writes (data set, archive, status records).
//
// "Wide" text is UTF-16 (std::u16string); 8-bit text is UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Text
std::u16string NarrowToWide(std::string_view text);
// The same conversion under the name the decoders use.
inline std::u16string ToWideString(std::string_view text) { return NarrowToWide(text); }
std::string WideToNarrow(std::u16string_view text);
std::u16string HexText(std::uint32_t value);
std::vector<std::string> SplitText(std::string_view text, char delimiter);
std::vector<std::u16string> SplitWideText(char16_t delimiter, std::u16string_view text);
// Copies the first min(count, source length) units; writes no terminator (callers zero the field).
void CopyWideBounded(std::size_t count, std::u16string_view source, char16_t* destination);
std::u16string TrimWideText(std::u16string_view text, std::u16string_view set);
std::string ToPrintableText(std::string_view bytes);

// Time and names
std::u16string GetTimeStampText();
std::u16string GetArchiveBaseName();
std::u16string GetComputerNameText();
// bits 0-15 major, 16-31 minor, 32-47 build, 48-63 revision
std::uint64_t GetLibraryFileVersion();
// The CAN device to open: a given name is used as it is (at most 255 bytes) unless it starts with
// "PRELTONA"; no name and PRELTONA names become "PRELTONA" followed by the net number.
std::string GetCanDeviceName(const char* name, std::int32_t netNumber);

// System information
std::u16string GetOperatingSystemName();
std::u16string GetProcessorArchitectureText();
std::u16string GetProcessorSpeedText();

// Files and folders
std::u16string GetModuleFolder();
std::u16string GetTempFolder();
std::u16string CreateTempFileName();
std::u16string JoinPath(std::u16string_view name, std::u16string_view folder);
// Appends the line and CR LF to an existing file; false (nothing written) when the file does not exist.
bool AppendLine(std::u16string_view path, std::u16string_view line);
