// jov-host: drives the activity library libSowline.so from the command line, the way a host program
// does: start-up, connect, actions with parameter blocks read from files, polling of the status records
// (one line each on standard output), abort, disconnect, clean-up. Errors go to standard error as one
// line; the exit status tells scripts what happened (see --help).
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tools/jov-host/ActivityCodes.h"
#include "tools/jov-host/ActivityLibrary.h"
#include "tools/jov-host/CheckSupport.h"
#include "tools/jov-host/HostOptions.h"
#include "tools/jov-host/ReaderBlocks.h"
#include "tools/jov-host/ProtocolHost.h"
#include "tools/jov-host/RecordFormat.h"
#include "activity/dataset/NetworkCheckParameters.h"
#include "activity/frame/StatusRecord.h"
#include "activity/frame/TraceParameters.h"
#include "platform/Text.h"

namespace {

using namespace JovHost;

// GetStatus answers as this host treats them: 10 ends a poll or a check's stream, 7 means no
// record within the timeout, and 13 asks for a larger buffer.
constexpr std::int32_t kIdleAndEmpty = 10;
constexpr std::int32_t kNoRecordInTime = 7;
constexpr std::int32_t kBufferTooSmall = 13;

// The status buffer starts at 64 KiB and doubles on each too-small answer, up to 64 MiB after ten
// doublings. Past that, the too-small answer is reported as a failure.
constexpr std::size_t kFirstBufferSize = 64 * 1024;
constexpr std::size_t kLargestBufferSize = 64 * 1024 * 1024;

// Set only by the signal handler, and read between library calls by every loop below.
volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int)
{
    // Only sets the flag; each loop notices it at its next check.
    g_interrupted = 1;
}

void Fail(const std::string& what, std::int32_t code)
{
    std::fprintf(stderr, "jov-host: %s\n", ActivityAnswerLine(what, code).c_str());
}

bool ReadBlock(const std::string& file, std::vector<std::uint8_t>& block, std::string& error)
{
    block.clear();
    // An empty file name means no block: the block stays empty and the call succeeds.
    if (file.empty())
        return true;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot read " + file + ": " + std::strerror(errno);
        return false;
    }
    block.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + file;
        return false;
    }
    // Sizes are passed to the library as int32, so a block over 2147483647 bytes is refused.
    if (block.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        error = file + " is too large for a parameter block";
        return false;
    }
    return true;
}

// The two parameter blocks of one action, kept in the same order as options.actions.
struct Blocks {
    std::vector<std::uint8_t> params;
    std::vector<std::uint8_t> second;
};

class Host {
public:
    Host(ActivityLibrary& lib, const HostOptions& options) : m_lib(lib), m_options(options) {}

    int Run(const std::vector<Blocks>& blocks)
    {
        // A failed start-up returns at once, without clean-up; after a successful one, clean-up
        // runs after every run, failed or not.
        const std::int32_t started = m_lib.Startup();
        if (started != 0) {
            Fail("DLL_Startup", started);
            return kExitCallFailed;
        }
        bool ok = RunSteps(blocks);
        const std::int32_t cleaned = m_lib.Cleanup();
        if (cleaned != 0) {
            Fail("DLL_Cleanup", cleaned);
            ok = false;
        }
        // The exit status is decided in this order: any failure first, then a check (success even
        // when interrupted), then the interrupt.
        if (!ok)
            return kExitCallFailed;
        // A check stopped by the user still saved its result: that is what the user asked for.
        if (m_options.checkFolder)
            return kExitOk;
        return g_interrupted ? kExitInterrupted : kExitOk;
    }

private:
    bool RunSteps(const std::vector<Blocks>& blocks)
    {
        // Version and self-test are shown before any mode runs. A failed version query fails the
        // run, while the self-test result is only printed.
        if (m_options.version) {
            std::int32_t major = 0, minor = 0;
            const std::int32_t r = m_lib.GetVersion(&major, &minor);
            if (r != 0) {
                Fail("DLL_GetVersion", r);
                return false;
            }
            std::printf("version %d.%d\n", major, minor);
        }
        if (m_options.selfTest)
            std::printf("self-test -> %d\n", m_lib.Test());
        // One mode runs: a trace wins over a check, which wins over the action list.
        if (m_options.tracePath)
            return RunTrace();
        if (m_options.checkFolder)
            return RunCheck();
        if (!m_options.connectType)
            return true;

        const std::int32_t type = *m_options.connectType;
        std::uint32_t slot = 0;
        if (!Connect(type, slot))
            return false;

        bool ok = true;
        // blocks has one entry per action, filled in main in the same order, so i indexes both.
        for (std::size_t i = 0; ok && !g_interrupted && i < m_options.actions.size(); ++i)
            ok = StartAction(slot, m_options.actions[i].action, blocks[i]) && Poll(slot, m_options.pollForMs);
        // An abort is sent when asked for or after an interrupt, and what the stopped action still
        // queued is then drained.
        if (m_options.abort || g_interrupted) {
            const std::int32_t r = m_lib.AbortAction(slot);
            std::printf("abort -> %d\n", r);
            if (r != 0) {
                Fail("DLL_AbortAction", r);
                ok = false;
            }
            ok = Drain(slot) && ok; // what the stopped action still reported
        }
        // Disconnect runs after every successful connect, and its failure fails the run.
        return Disconnect(slot) && ok;
    }

    // Connection type 1: action 0 with the trace block, records until the duration is over or the user
    // interrupts, then action 1 so the trace file is closed whole.
    bool RunTrace()
    {
        constexpr std::int32_t kTraceConnection = 1;
        std::uint32_t slot = 0;
        if (!Connect(kTraceConnection, slot))
            return false;
        TraceParameters parameters;
        parameters.tracePath = Jov::Platform::Utf8ToUtf16(*m_options.tracePath);
        parameters.netNumber = m_options.traceNet;
        parameters.traceComment1 = Jov::Platform::Utf8ToUtf16(m_options.traceComment1);
        parameters.traceComment2 = Jov::Platform::Utf8ToUtf16(m_options.traceComment2);
        Blocks start;
        start.params = parameters.Serialize();
        bool ok = StartAction(slot, 0, start);
        if (ok) {
            // The start's records are printed without waiting. The wait then runs in 20 ms steps
            // until the duration is over or an interrupt comes; with no duration, only an
            // interrupt ends it.
            ok = Drain(slot);
            const auto begin = std::chrono::steady_clock::now();
            while (ok && !g_interrupted) {
                const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
                if (m_options.traceForMs && elapsed.count() >= static_cast<long long>(*m_options.traceForMs))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // Action 1 is sent whether time or an interrupt ended the wait; a failed start skips
            // it.
            ok = StartAction(slot, 1, Blocks{}) && Drain(slot) && ok;
            std::printf("trace %s.asc\n", m_options.tracePath->c_str());
        }
        return Disconnect(slot) && ok;
    }

    // Connection type 0: action 0 with the check's block, every record until the check has ended (by its
    // observation time, or by action 1 when the user interrupts), then action 10 for the archive's path.
    // Succeeds only when the result archive exists.
    bool RunCheck()
    {
        constexpr std::int32_t kNetworkCheck = 0;
        // Made before connecting, so a folder that cannot be made ends the run with no connection.
        const std::optional<std::filesystem::path> folder = MakeResultFolder(*m_options.checkFolder);
        if (!folder)
            return false;
        m_check.emplace(m_options.verbose);
        std::uint32_t slot = 0;
        if (!Connect(kNetworkCheck, slot))
            return false;
        Blocks start;
        start.params = CheckParameters(folder->string()).Serialize();
        bool ok = StartAction(slot, 0, start);
        if (ok) {
            bool stopSent = false;
            for (;;) {
                // An interrupt sends action 1 once; records are still taken until the queue
                // answers idle and empty.
                if (g_interrupted && !stopSent) {
                    stopSent = true;
                    m_check->Note("interrupted: stopping the check");
                    ok = StartAction(slot, 1, Blocks{}) && ok;
                }
                std::int32_t r = 0;
                // Waits up to 200 ms for each record; the no-record-in-time answer just loops.
                if (!TakeRecord(slot, 200, r)) {
                    ok = false;
                    break;
                }
                if (r == kIdleAndEmpty)
                    break;
            }
            // The archive's path is asked for even after a failed stream or stop, and Drain prints
            // what is already queued.
            ok = StartAction(slot, 10, Blocks{}) && Drain(slot) && ok;
            // Finish is called first, so the summary is written even when an earlier step failed.
            ok = m_check->Finish() && ok;
        }
        return Disconnect(slot) && ok;
    }

    NetworkCheckParameters CheckParameters(const std::string& folder) const
    {
        std::string version;
        std::int32_t major = 0, minor = 0;
        // A failed version query leaves the version empty instead of failing the check.
        if (m_lib.GetVersion(&major, &minor) == 0)
            version = std::to_string(major) + "." + std::to_string(minor);
        return MakeCheckParameters(m_options, folder, version);
    }

    // A readable check shows its events and summary only.

    bool Connect(std::int32_t type, std::uint32_t& slot)
    {
        const std::int32_t r = m_lib.Connect(type, &slot);
        if (r != 0) {
            Fail("DLL_Connect of type " + std::to_string(type), r);
            return false;
        }
        if (ShowsHostLines(m_options))
            std::printf("connect type=%d slot=%u\n", type, slot);
        // The record frame follows the connection type: raw only for type 3.
        m_frame = FrameOfConnectionType(type);
        return true;
    }

    bool Disconnect(std::uint32_t slot)
    {
        const std::int32_t r = m_lib.Disconnect(slot);
        if (ShowsHostLines(m_options))
            std::printf("disconnect -> %d\n", r);
        if (r != 0)
            Fail("DLL_Disconnect", r);
        return r == 0;
    }

    bool StartAction(std::uint32_t slot, std::int32_t action, const Blocks& b)
    {
        const auto size = [](const std::vector<std::uint8_t>& v) { return static_cast<std::int32_t>(v.size()); };
        // An empty block goes to the library as a null pointer with size 0.
        const void* params = b.params.empty() ? nullptr : b.params.data();
        const void* second = b.second.empty() ? nullptr : b.second.data();
        std::int32_t r;
        // With a device named, the device variant of the call is used and given a 2048-byte result
        // buffer of its own.
        if (m_options.device) {
            std::vector<std::uint8_t> result(2048);
            r = m_lib.StartAction2(slot, action, u"", m_options.bitRate, m_options.device->c_str(), 0, 0,
                                   size(b.params), params, size(b.second), second, result.data());
        } else {
            r = m_lib.StartAction(slot, action, u"", m_options.bitRate, 0, 0, size(b.params), params, size(b.second),
                                  second);
        }
        if (ShowsHostLines(m_options))
            std::printf("action %d -> %d\n", action, r);
        if (r != 0) {
            Failed("action " + std::to_string(action), r);
            return false;
        }
        return true;
    }

    // Prints records until the stream ends (no record and no action running), the polling time is
    // over, or the user interrupts.
    bool Poll(std::uint32_t slot, std::optional<std::uint32_t> pollForMs)
    {
        const auto start = std::chrono::steady_clock::now();
        while (!g_interrupted) {
            // Each wait is cut to the polling time left. With pollForMs 500, 120 ms gone and a
            // 1000 ms timeout, the call waits 380 ms; a negative timeout is cut the same way.
            std::int32_t timeoutMs = m_options.timeoutMs;
            if (pollForMs) {
                const auto elapsed =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                const long long remaining = static_cast<long long>(*pollForMs) - elapsed.count();
                // The polling time is over; this is a normal end, not a failure.
                if (remaining <= 0)
                    return true;
                if (timeoutMs < 0 || timeoutMs > remaining)
                    timeoutMs = static_cast<std::int32_t>(remaining);
            }
            std::int32_t r = 0;
            if (!TakeRecord(slot, timeoutMs, r))
                return false;
            // A no-record-in-time answer keeps polling; only an idle and empty queue ends the
            // stream.
            if (r == kIdleAndEmpty)
                return true;
        }
        // An interrupt ends polling with success; the caller decides what to do about it.
        return true;
    }

    // Prints what is queued, without waiting.
    bool Drain(std::uint32_t slot)
    {
        for (;;) {
            std::int32_t r = 0;
            // Timeout 0: queued records are printed until the first nonzero answer, which ends the
            // drain with success when it is 7 or 10.
            if (!TakeRecord(slot, 0, r))
                return false;
            if (r != 0)
                return true;
        }
    }

    // One DLL_GetStatus (repeated with a larger buffer when the record does not fit); prints a record.
    // False after an answer that is neither a record nor an empty queue.
    bool TakeRecord(std::uint32_t slot, std::int32_t timeoutMs, std::int32_t& r)
    {
        for (;;) {
            // length goes in as the buffer size and comes back as the record's size.
            auto length = static_cast<std::uint32_t>(m_buffer.size());
            r = m_lib.GetStatus(slot, timeoutMs, &length, m_buffer.data());
            // Only a too-small answer below the size limit is retried, with double the buffer.
            if (r == kBufferTooSmall && m_buffer.size() < kLargestBufferSize) {
                m_buffer.resize(m_buffer.size() * 2);
                continue;
            }
            if (r == 0) {
                const std::span<const std::uint8_t> record(m_buffer.data(), length);
                if (m_check)
                    m_check->Record(record, m_frame);
                else
                    std::printf("%s\n", FormatRecord(record, m_frame).c_str());
            }
            else if (r != kIdleAndEmpty && r != kNoRecordInTime)
                Failed("DLL_GetStatus", r);
            // Only typed records are saved. The index counts save attempts, so the files are
            // numbered 000, 001 and so on in arrival order.
            if (r == 0 && m_options.saveRecordsFolder && m_frame == RecordFrame::Typed) {
                std::string error;
                if (!SaveTypedRecord(*m_options.saveRecordsFolder, m_savedRecords++, {m_buffer.data(), length}, error)) {
                    std::fprintf(stderr, "jov-host: %s\n", error.c_str());
                    return false;
                }
            }
            // A save failure has already returned false above; any other nonzero answer counts as
            // a failure.
            return r == 0 || r == kIdleAndEmpty || r == kNoRecordInTime;
        }
    }

    void Failed(const std::string& what, std::int32_t code) { ReportFailure(m_check, ActivityAnswerLine(what, code)); }

    ActivityLibrary& m_lib;
    const HostOptions& m_options;
    RecordFrame m_frame = RecordFrame::Typed;
    std::optional<CheckOutput> m_check; // during a network check
    std::size_t m_savedRecords = 0;
    std::vector<std::uint8_t> m_buffer = std::vector<std::uint8_t>(kFirstBufferSize);
};

} // namespace

int main(int argc, char* argv[])
{
    // With no arguments, the usage text goes to standard error with the usage status; help sends
    // it to standard output with success.
    if (argc < 2) {
        std::fputs(UsageText().c_str(), stderr);
        return kExitUsage;
    }
    HostOptions options;
    std::string error;
    if (!ParseHostOptions(argc, argv, options, error))
        return Jov::Tools::UsageError("jov-host", error);
    if (options.help) {
        std::fputs(UsageText().c_str(), stdout);
        return kExitOk;
    }
    // All blocks are read before any library is loaded, so a bad file ends the run with the usage
    // status.
    std::vector<Blocks> blocks(options.actions.size());
    for (std::size_t i = 0; i < options.actions.size(); ++i) {
        if (!ReadBlock(options.actions[i].paramsFile, blocks[i].params, error) ||
            !ReadBlock(options.actions[i].secondFile, blocks[i].second, error)) {
            std::fprintf(stderr, "jov-host: %s\n", error.c_str());
            return kExitUsage;
        }
        // Called after reading, so it only fills a block that had no file.
        BuildReaderBlocks(options, options.actions[i], blocks[i].params, blocks[i].second);
    }

    // The protocol road loads its own library, so the activity library is not loaded on this path.
    if (options.protocol) {
        std::vector<ProtocolAction> steps;
        for (std::size_t i = 0; i < options.actions.size(); ++i)
            steps.push_back({options.actions[i].action, blocks[i].params, blocks[i].second});
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        struct sigaction protocolAction {};
        protocolAction.sa_handler = OnInterrupt;
        sigemptyset(&protocolAction.sa_mask);
        sigaction(SIGINT, &protocolAction, nullptr);
        sigaction(SIGTERM, &protocolAction, nullptr);
        return RunProtocolHost(options, steps, g_interrupted);
    }

    ActivityLibrary lib;
    // The library is loaded before the handlers are installed, so an interrupt during loading ends
    // the program by the default action.
    if (!lib.Load(options.library.empty() ? DefaultLibraryPath() : options.library, error)) {
        std::fprintf(stderr, "jov-host: %s\n", error.c_str());
        return kExitNoLibrary;
    }
    // Records appear as they come, also through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // No other signal is blocked while the handler runs; SIGINT and SIGTERM both only set the
    // flag.
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    return Host(lib, options).Run(blocks);
}
