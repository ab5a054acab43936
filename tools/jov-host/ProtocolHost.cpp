/*
 * Drives the same three runs as the direct host (a list of actions, a CAN trace, a network check)
 * through the protocol library's four exports. Run loads the library from the program's own
 * folder, binds PConfig, POnServiceRequest, POnServiceResponse and PClose, configures one slot,
 * runs one mode and closes the slot. Request sends each action as a service request record and
 * remembers what TakeResponse needs later. Follow then polls responses until the stream ends,
 * joining pieced records and printing them or feeding the check output. The signal flag is read
 * between calls, and m_stopSent keeps the stop action to one per run.
 */
#include "tools/jov-host/ProtocolHost.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "JovVersion.h"
#include "activity/dataset/NetworkCheckParameters.h"
#include "tools/jov-host/CheckSupport.h"
#include "activity/frame/StatusRecord.h"
#include "activity/frame/TraceParameters.h"
#include "platform/ByteOrder.h"
#include "platform/DynamicLibrary.h"
#include "platform/Text.h"
#include "protocol/ActivityConfig.h"
#include "protocol/ProtocolCodes.h"
#include "protocol/ProtocolExports.h"
#include "protocol/ServiceRequestRecord.h"
#include "tools/jov-host/ActivityCodes.h"
#include "tools/jov-host/ActivityLibrary.h"
#include "tools/jov-host/RecordFormat.h"

namespace JovHost {

namespace {

// Action codes as this host sends them: 1 stops a running trace or check, and 10 asks a finished
// check for its result archive's path. The 0 and 1 below are the connection types of the network
// check and the trace.
constexpr std::uint32_t kStopAction = 1;
constexpr std::uint32_t kTraceConnection = 1;
constexpr std::uint32_t kNetworkCheck = 0;
constexpr std::uint32_t kResultPathAction = 10;

// Text shown after the hex number for the protocol's error codes; any other code gives nullptr,
// which AnswerLine receives as it is.
const char* Meaning(std::uint32_t code)
{
    switch (code) {
    case P_ERR_LENGTH: return "request record length";
    case P_ERR_FORMAT: return "request record format";
    case P_ERR_ITEM: return "unknown configuration item";
    case P_ERR_SUBITEM: return "unknown configuration sub-code";
    case P_ERR_NULL: return "NULL pointer";
    case P_ERR_NOT_CONFIGURED: return "slot not configured";
    case P_ERR_LOAD: return "the activity library cannot be loaded";
    case P_ERR_ACTIVITY: return "the activity library lacks a function or did not start";
    case P_ERR_NOT_BOUND: return "function not bound";
    case P_ERR_BUSY: return "the previous action still runs";
    case P_ERR_VERSION: return "version outside the accepted window";
    case P_ERR_EXCEPTION: return "exception";
    default: return nullptr;
    }
}

// The protocol library's answers are shown in hexadecimal, as its codes are written.
std::string FailureLine(const std::string& what, std::uint32_t code)
{
    // "0x" plus at most eight hex digits and the terminator fit in 16 bytes; a code of 26 is
    // written "0x1a".
    char number[16];
    std::snprintf(number, sizeof number, "0x%x", code);
    return AnswerLine(what, number, Meaning(code));
}

void Fail(const std::string& what, std::uint32_t code)
{
    std::fprintf(stderr, "jov-host: %s\n", FailureLine(what, code).c_str());
}

std::filesystem::path ProgramFolder()
{
    // The running program's path from the Linux /proc link, minus its file name; on any error an
    // empty path, which the loader gets as the folder to search.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

// Lives for one run: Run, Configure and Request set the bound exports and the current action's
// type, action and frame in that order, and Follow and TakeResponse read them.
class ProtocolHost {
public:
    // The poll time is the user's timeout cast to unsigned, so a negative one such as -1 becomes
    // 4294967295 milliseconds for each POnServiceResponse call.
    ProtocolHost(const HostOptions& options, const volatile std::sig_atomic_t& interrupted)
        : m_options(options), m_interrupted(interrupted), m_slot(options.slot),
          m_pollMs(static_cast<std::uint32_t>(options.timeoutMs))
    {
    }

    int Run(const std::vector<ProtocolAction>& actions)
    {
        std::string error;
        // error stays empty when the load succeeds, so a failure after a successful load is
        // reported as a missing export.
        m_library = Jov::Platform::DynamicLibrary::Load("JOVActi1.dll", ProgramFolder(), &error);
        if (m_library) {
            m_config = m_library->Function<PConfig_t>("PConfig");
            m_request = m_library->Function<POnServiceRequest_t>("POnServiceRequest");
            m_response = m_library->Function<POnServiceResponse_t>("POnServiceResponse");
            m_close = m_library->Function<PClose_t>("PClose");
        }
        // All four exports are needed; this path returns before PClose, as no slot has been
        // configured yet.
        if (!m_config || !m_request || !m_response || !m_close) {
            std::fprintf(stderr, "jov-host: cannot use libJOVActi1.so: %s\n", error.empty() ? "export missing" : error.c_str());
            return kExitNoLibrary;
        }
        // A slot that fails to configure also ends with the no-library status, without PClose.
        if (!Configure())
            return kExitNoLibrary;
        // Only one mode runs: a trace path wins over a check folder, which wins over the action
        // list.
        bool ok;
        if (m_options.tracePath)
            ok = RunTrace();
        else if (m_options.checkFolder)
            ok = RunCheck();
        else
            ok = RunActions(actions);
        // The slot is closed after every configured run, failed or not, and a close failure turns
        // a good run into a failed one.
        const std::uint32_t closed = m_close(m_slot, 0);
        if (closed != 0) {
            Fail("PClose", closed);
            ok = false;
        }
        // The interrupt decides the exit status before success or failure, so a check stopped by
        // the user ends here with the interrupted status.
        if (m_interrupted)
            return kExitInterrupted;
        return ok ? kExitOk : kExitCallFailed;
    }

private:
    bool Configure()
    {
        // The action values are two little-endian 32-bit words: 0 at offset 0 and the bit rate at
        // offset 4. A rate of 500000 gives the bytes 20 A1 07 00 there.
        std::uint8_t values[8];
        Jov::Platform::LeWriter w(values);
        w.U32(0, 0);
        w.U32(4, static_cast<std::uint32_t>(m_options.bitRate));
        std::uint32_t r = m_config(m_slot, P_CFG_ITEM, P_CFG_ACTION_VALUES, values, 0, 0);
        if (r != 0) {
            Fail("PConfig of the action values", r);
            return false;
        }
        // The connection is kept between actions: stopping a trace or a check with action 1 needs it.
        ActivityConfig config;
        // Without a library option the default activity library path is used; the path crosses the
        // protocol as UTF-16.
        config.path = Jov::Platform::Utf8ToUtf16(m_options.library.empty() ? DefaultLibraryPath() : m_options.library);
        config.keepConnection = 1;
        config.outOfProcess = m_options.outOfProcess ? 1 : 0;
        const auto block = config.Serialize();
        // The sub-code is chosen by the same out-of-process option as the flag inside the block.
        r = m_config(m_slot, P_CFG_ITEM, m_options.outOfProcess ? P_CFG_ACTIVITY_SERVER : P_CFG_ACTIVITY_KEEP,
                     block.data(), 0, 0);
        if (r != 0) {
            Fail("PConfig of " + Jov::Platform::Utf16ToUtf8(config.path), r);
            return false;
        }
        if (ShowsHostLines(m_options))
            std::printf("slot %u configured\n", m_slot);
        return true;
    }

    bool Request(std::uint32_t type, std::uint32_t action, std::span<const std::uint8_t> params,
                 std::span<const std::uint8_t> second = {})
    {
        // Saved before the call. TakeResponse needs the action for a check's failure line and the
        // frame to print records, and Follow needs the type to send the stop action on the same
        // connection.
        m_type = type;
        m_action = action;
        m_frame = FrameOfConnectionType(static_cast<std::int32_t>(type));
        // Built with an empty text and 0 for the two arguments between the action and the one or
        // two parameter blocks.
        const auto record = BuildServiceRequest(type, action, u"", 0, params, second);
        const std::uint32_t r =
            m_request(m_slot, record.data(), static_cast<std::uint32_t>(record.size()), 0, 0, 0, 0, 0);
        if (ShowsHostLines(m_options))
            std::printf("action %u -> %u\n", action, r);
        if (r != 0)
            Failed("request of action " + std::to_string(action), r);
        return r == 0;
    }

    // Prints the action's responses until its stream ends. A user's interrupt sends the stop action
    // once, between records, and the stream is followed to its end.
    bool Follow()
    {
        bool ok = true;
        for (;;) {
            // Checked before every poll, so an interrupt is acted on within one poll time.
            // m_stopSent keeps the stop from going out twice, also across RunTrace.
            if (m_interrupted && !m_stopSent) {
                m_stopSent = true;
                Note("interrupted: stopping the action");
                // A failed stop makes the run fail, but the stream is still followed so that what
                // the action already queued is printed.
                ok = Request(m_type, kStopAction, {}) && ok;
            }
            const std::uint32_t r = TakeResponse(ok);
            // Only the end code finishes the stream. A 0 (a record or a final result was handled)
            // and the pending code both poll again.
            if (r == P_RESPONSE_END)
                return ok;
            if (r != 0 && r != P_RESPONSE_PENDING) {
                Failed("POnServiceResponse", r);
                return false;
            }
        }
    }

    // One response: a whole record (joined from its pieces) or a final record, printed.
    std::uint32_t TakeResponse(bool& ok)
    {
        // Only a and c are read: a is compared with the final record's sizes and with c + 4, and c
        // gives the payload bytes of a piece.
        std::uint32_t a = 0, b = 0, c = 0, d = 0;
        std::uint32_t r = m_response(m_slot, 0, 0, m_piece.data(), &a, &b, &c, &d, m_pollMs, 0);
        if (r != 0)
            return r;
        // A final record starts with the final-stream byte and holds the action's result as a
        // little-endian 32-bit value at offset 1. A shorter answer with that first byte is joined
        // as a record piece instead.
        if (m_piece[0] == P_STREAM_FINAL && a >= P_FINAL_SIZE) {
            const std::uint32_t result = Jov::Platform::LeReader(std::span(m_piece.data(), P_FINAL_SIZE)).U32(1);
            std::string text;
            // The error text is read only when the answer is long enough for all its UTF-16 units;
            // an empty text adds nothing to the line.
            if (a >= P_FINAL_WITH_TEXT_SIZE) {
                const auto units = Jov::Platform::LeReader(std::span(m_piece.data(), P_FINAL_WITH_TEXT_SIZE))
                                       .Utf16(P_FINAL_SIZE, P_ERROR_TEXT_UNITS);
                if (!units.empty())
                    text = " text=" + QuoteText(units);
            }
            if (ShowsHostLines(m_options))
                std::printf("result %u%s\n", result, text.c_str());
            // A readable check shows no host lines: an action that failed (a refused one) is one of its
            // lines all the same.
            if (m_check && result != 0)
                m_check->Failure(
                    ActivityAnswerLine("action " + std::to_string(m_action), static_cast<std::int32_t>(result)) + text,
                    ShowsHostLines(m_options));
            // A nonzero result fails the run, yet 0 is returned so that Follow keeps polling until
            // the end code.
            ok = ok && result == 0;
            return 0;
        }
        // Pieces are joined while each one reports a = c + 4. For example, a piece with a = 1028
        // and c = 1024 is followed by another, and one with a = 300 and c = 300 ends the record.
        std::vector<std::uint8_t> stream;
        for (;;) {
            stream.insert(stream.end(), m_piece.begin(), m_piece.begin() + c);
            if (a != c + 4)
                break; // the last piece carries no count
            r = m_response(m_slot, 0, 0, m_piece.data(), &a, &b, &c, &d, m_pollMs, 0);
            if (r != 0)
                return r;
        }
        // The joined stream's first byte is left out; the record handed on starts after it.
        const std::span<const std::uint8_t> record(stream.data() + 1, stream.size() - 1);
        if (m_check)
            m_check->Record(record, m_frame);
        else
            std::printf("%s\n", FormatRecord(record, m_frame).c_str());
        return 0;
    }

    // A readable check shows its events and summary only.

    void Note(const std::string& line)
    {
        // During a check the line goes to the check output, which decides whether it is shown;
        // otherwise it goes straight to standard output.
        if (m_check)
            m_check->Note(line);
        else
            std::printf("%s\n", line.c_str());
    }

    bool RunActions(const std::vector<ProtocolAction>& actions)
    {
        // Without a connection type there is nothing to send, and the run succeeds.
        if (!m_options.connectType)
            return true;
        const auto type = static_cast<std::uint32_t>(*m_options.connectType);
        bool ok = true;
        // Actions run in order, each followed to its end before the next starts; the first failure
        // or an interrupt ends the list.
        for (std::size_t i = 0; ok && !m_interrupted && i < actions.size(); ++i)
            ok = Request(type, static_cast<std::uint32_t>(actions[i].action), actions[i].params, actions[i].second) &&
                 Follow();
        return ok;
    }

    // Connection type 1: action 0 with the trace block, the recording until the duration is over or the
    // user interrupts, then action 1 so the trace file is closed whole.
    bool RunTrace()
    {
        TraceParameters parameters;
        parameters.tracePath = Jov::Platform::Utf8ToUtf16(*m_options.tracePath);
        parameters.netNumber = m_options.traceNet;
        parameters.traceComment1 = Jov::Platform::Utf8ToUtf16(m_options.traceComment1);
        parameters.traceComment2 = Jov::Platform::Utf8ToUtf16(m_options.traceComment2);
        const auto block = parameters.Serialize();
        // The start action's responses are followed to their end before the recording time starts
        // counting.
        if (!Request(kTraceConnection, 0, block))
            return false;
        bool ok = Follow();
        const auto begin = std::chrono::steady_clock::now();
        // Waits in 20 ms steps. Without a trace duration only an interrupt ends the wait, and a
        // stop already sent by Follow skips it.
        while (ok && !m_interrupted && !m_stopSent) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
            if (m_options.traceForMs && elapsed.count() >= static_cast<long long>(*m_options.traceForMs))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The stop goes out unless Follow already sent it, so it is sent once.
        if (!m_stopSent) {
            if (m_interrupted)
                std::printf("interrupted: stopping the action\n");
            m_stopSent = true;
            ok = Request(kTraceConnection, kStopAction, {}) && Follow() && ok;
        }
        // Printed with the .asc suffix added to the given path, also when a step failed.
        std::printf("trace %s.asc\n", m_options.tracePath->c_str());
        return ok;
    }

    // Connection type 0: action 0 with the check's block, its records until the check has ended, then
    // action 10 for the result archive's path. Succeeds only when the archive exists.
    bool RunCheck()
    {
        // A folder that cannot be made ends the check before any request.
        const std::optional<std::filesystem::path> folder = MakeResultFolder(*m_options.checkFolder);
        if (!folder)
            return false;
        // From here on, every record and failure goes through the check output.
        m_check.emplace(m_options.verbose);
        const auto block = CheckParameters(folder->string()).Serialize();
        if (!Request(kNetworkCheck, 0, block))
            return false;
        // A check stopped by the user has still saved its result: its path is asked for all the same.
        bool ok = Follow();
        // Action 10 is asked for even when the check's stream failed, as long as the start request
        // went through; its own failure still fails the run.
        ok = Request(kNetworkCheck, kResultPathAction, {}) && Follow() && ok;
        // Finish runs before ok is looked at, so the summary is written in every case.
        return m_check->Finish() && ok;
    }

    NetworkCheckParameters CheckParameters(const std::string& folder) const
    {
        // No version query crosses the protocol: this build's own version stands for the library's.
        return MakeCheckParameters(m_options, folder, std::to_string(JOV_VERSION_MAJOR) + "." + std::to_string(JOV_VERSION_MINOR));
    }

    // Hands the same line Fail would print to ReportFailure, together with the check output if
    // there is one.
    void Failed(const std::string& what, std::uint32_t code) { ReportFailure(m_check, FailureLine(what, code)); }

    // These are references: the options and the signal flag must outlive the host, as they do in
    // RunProtocolHost.
    const HostOptions& m_options;
    const volatile std::sig_atomic_t& m_interrupted;
    const std::uint32_t m_slot;
    const std::uint32_t m_pollMs;
    std::unique_ptr<Jov::Platform::DynamicLibrary> m_library;
    PConfig_t m_config = nullptr;
    POnServiceRequest_t m_request = nullptr;
    POnServiceResponse_t m_response = nullptr;
    PClose_t m_close = nullptr;
    std::uint32_t m_type = 0;
    std::uint32_t m_action = 0;
    RecordFrame m_frame = RecordFrame::Typed;
    bool m_stopSent = false;
    std::optional<CheckOutput> m_check; // during a network check
    // Receives one piece per POnServiceResponse call and is passed as its buffer, so it is sized
    // to the protocol's response buffer size.
    std::vector<std::uint8_t> m_piece = std::vector<std::uint8_t>(P_RESPONSE_BUFFER_SIZE);
};

} // namespace

int RunProtocolHost(const HostOptions& options, const std::vector<ProtocolAction>& actions,
                    const volatile std::sig_atomic_t& interrupted)
{
    // A temporary host runs once; the owner of the library handle is destroyed with it after Run
    // returns.
    return ProtocolHost(options, interrupted).Run(actions);
}

} // namespace JovHost
