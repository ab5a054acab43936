// The command line of jov-host. Options are carried out in a fixed order whatever their order on the
// line: start-up, version, self test, connect, the actions (each followed by polling its records),
// abort, disconnect, clean-up. --params and --second belong to the --action before them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/ToolCommandLine.h"

namespace JovHost {

// jov-host's exit status, as its usage text lists them.
using Jov::Tools::kExitOk;                  // every call succeeded
inline constexpr int kExitCallFailed = 1;   // a call answered an error
using Jov::Tools::kExitUsage;               // wrong usage or an unreadable block file
inline constexpr int kExitNoLibrary = 3;    // the library could not be loaded
using Jov::Tools::kExitInterrupted;         // the running action was aborted, the connection closed

struct ActionStep {
    std::int32_t action = 0;
    std::string paramsFile; // empty: no parameter block
    std::string secondFile; // empty: no second block
};

struct HostOptions {
    std::string library; // empty: libSowline.so beside the program
    bool help = false;
    bool version = false;
    bool selfTest = false;
    bool abort = false;
    std::optional<std::int32_t> connectType;
    std::vector<ActionStep> actions;
    std::int32_t bitRate = 250000;
    std::optional<std::string> device; // given: the actions go through DLL_StartAction2
    std::int32_t timeoutMs = 1000;
    std::optional<std::uint32_t> pollForMs; // none: poll until no action runs

    // A CAN trace (connection type 1): recorded into tracePath + ".asc" until traceForMs have passed or
    // the user interrupts, then stopped with action 1.
    std::optional<std::string> tracePath;
    std::int32_t traceNet = 1;
    std::string traceComment1;
    std::string traceComment2;
    std::optional<std::uint32_t> traceForMs;

    // A network check (connection type 0): the result archive goes into checkFolder; the check runs
    // until it ends by itself (observation time) or the user interrupts (then stopped with action 1).
    std::optional<std::string> checkFolder;
    std::int32_t observationSeconds = 10;
    std::int32_t bootupSeconds = 10;
    std::string archiveName; // empty: a generated name
    std::string toolName = "jov-host";
    std::string toolManufacturer = "Jov";
    std::string toolVersion;  // empty: the library's version
    std::string toolSerialNumber;
    std::string toolComment;
    bool verbose = false; // the check's records as raw lines, with the host's own lines
    // The data-set reader (connection type 2): its request and extra blocks are built from these for
    // every action without --params or --second of its own; each record is saved into a file.
    std::optional<std::string> readerFile;
    std::string nodePath;
    std::string userComment; // also the user comment of a network check's data set
    std::int32_t selector = 0;
    std::uint32_t manufacturerIndex = 0;
    std::uint32_t ecuIndex = 0;
    std::optional<std::string> saveRecordsFolder;

    // Through the activity protocol library libJOVActi1.so (beside jov-host) on this slot.
    bool protocol = false;
    std::uint32_t slot = 1;
    bool outOfProcess = false; // the slot runs the library in the activity server program
};

// The host's own lines (calls, answers) are shown outside a network check, and in one with --verbose.
inline bool ShowsHostLines(const HostOptions& options) { return !options.checkFolder || options.verbose; }

// False with a one-line reason in error when the command line is wrong.
bool ParseHostOptions(int argc, char* const argv[], HostOptions& options, std::string& error);

std::string UsageText();

} // namespace JovHost
