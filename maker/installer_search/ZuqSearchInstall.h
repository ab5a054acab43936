// The maker's installer search library, libZUQ_Search+Install.so ("ZUQ_Search+Install.dll"): finds the
// registry key of the newest recorded version of a package, names registry roots, and runs a command
// line the way the Windows installer's custom actions do. Words the Windows functions take as
// `unsigned long&` are 32 bits here; texts are UTF-16.
#pragma once

#include <cstdint>

#include "platform/Registry.h"

extern "C" {

// Walks the keys below keyPath under the root named rootName ("HKLM", ...) depth first and picks, among
// those that hold the value valueName (of any type), the one whose own name is the highest version:
// names are compared as dot-separated numbers (1.10 is above 1.9, 1.2 equals 1.2.0), names that are not
// such numbers rank below every number, and of equal names the first found stays.
// When one is found and its path relative to the root (keyPath, '\', subkey names) fits outputSize
// characters with its terminator, it is written to output, found := 1, outputSize := the characters
// written with the terminator, and the result is 0. Otherwise found := 0 and output is left empty;
// the result is 2 (nothing found), 234 (the path does not fit; outputSize := the size needed),
// 87 (a missing text or an unknown root) or the registry's code. rootWord and keyWord are not read.
std::int32_t FindNewestRecursive(const char16_t* rootName, std::uint32_t& rootWord, const char16_t* keyPath,
                                 std::uint32_t& keyWord, const char16_t* valueName, std::uint32_t& found,
                                 char16_t* output, std::uint32_t& outputSize);

// "HKLM" or "HKEY_LOCAL_MACHINE", "HKCU" or "HKEY_CURRENT_USER" (any case) -> the predefined key;
// anything else -> no key (HKEY{}). word is not read.
Jov::Platform::Registry::HKEY StringToHKEY(const char16_t* rootName, std::uint32_t& word);

// Splits commandLine by the Windows command-line rules, starts its program and waits for it to end;
// returns its exit status, or -1 when it could not be started or ended by a signal. A program given
// without an absolute path is taken from the running program's folder only (never the search path,
// never a shell). Each command line is first appended, as given, to $JOV_ROOT/ExecuteFile.journal
// (one JSON string a line).
int ExecuteFile(const char16_t* commandLine);

} // extern "C"
