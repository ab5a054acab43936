// JOVActi1Sv as a process: the activity library's functions through IActivityServer, load answers,
// calls side by side, malformed frames answered while serving goes on, a server killed in a call, and
// its end on Shutdown or when its parent is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "TestActivity.h"
#include "platform/ByteOrder.h"
#include "platform/LocalRpc.h"
#include "platform/Process.h"
#include "protocol/ActivityServerRpc.h"
#include "protocol/ProtocolCodes.h"

namespace {

namespace fs = std::filesystem;
using namespace ActivityServerRpc;
using Jov::Platform::RpcError;
using Bytes = std::vector<std::uint8_t>;

// Every bounded wait here uses this limit: the client's call timeout, the poll in
// RawConnection::Read, each WaitProcess, and the count of 1 ms sleeps in Eventually. A hung server
// therefore fails a test after roughly 30 s instead of stalling the run.
constexpr std::uint32_t kGuardMs = 30000; // a guard against a hang, not a measure

// A journal that does not exist yet reads as no lines. The malformed-frame test relies on this to
// show the library was never reached.
std::vector<std::string> Journal(const std::string& name)
{
    std::vector<std::string> lines;
    std::ifstream in(fs::path(std::getenv("JOV_ROOT")) / (name + ".journal"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Looks every millisecond until cond holds, for at most kGuardMs.
template <typename Cond>
bool Eventually(Cond cond)
{
    // cond is checked once more after the loop, so a condition that became true during the last
    // sleep still counts. The wait can run longer than kGuardMs when cond is itself slow, as when
    // it rereads a journal file.
    for (std::uint32_t i = 0; i < kGuardMs && !cond(); ++i)
        ::usleep(1000);
    return cond();
}

// Makes a fresh socket for each attempt, because connect only succeeds once the server has called
// listen. The probe connection is closed straight away, so the server just sees a client that
// left.
bool Listening(const fs::path& endpoint)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copying at most sizeof sun_path - 1 bytes keeps the last byte zero from a{}, so sun_path
    // stays terminated.
    std::strncpy(a.sun_path, endpoint.c_str(), sizeof a.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// One JOVACTI1SV process per test. The constructor returns only once the endpoint accepts
// connections. pid is -1 once the process has been reaped, which tells the destructor to leave it
// alone.
class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> environment = {})
    {
        Jov::Platform::SpawnOptions options;
        options.environment = std::move(environment);
        std::string error;
        pid = Jov::Platform::SpawnProcess(JOVACTI1SV_PATH, options, &error);
        EXPECT_GT(pid, 0) << error;
        // The endpoint is named after the child's pid, the same number the server passes to
        // EndpointName from getpid.
        endpoint = Jov::Platform::RpcEndpointPath(EndpointName(static_cast<std::uint32_t>(pid)));
        // The socket file appears at bind, a moment before the server listens.
        EXPECT_TRUE(Eventually([&] { return Listening(endpoint); })) << endpoint;
        client = std::make_unique<ActivityServerClient>(static_cast<std::uint32_t>(pid), true, kGuardMs);
    }
    ~ServerProcess()
    {
        // A zero wait only checks whether the process has ended. A server still running, after a
        // failed test or one that never shut it down, is killed and reaped so no stray server
        // outlives the test.
        if (pid > 0 && !Jov::Platform::WaitProcess(pid, 0)) {
            Jov::Platform::SignalProcess(pid, SIGKILL);
            Jov::Platform::WaitProcess(pid, kGuardMs);
        }
    }
    // Shutdown, then the exit.
    std::optional<Jov::Platform::ProcessExit> ShutDown()
    {
        client->Shutdown();
        auto exit = Jov::Platform::WaitProcess(pid, kGuardMs);
        // pid is cleared only when the exit was collected; otherwise the destructor still kills
        // the process.
        if (exit)
            pid = -1;
        return exit;
    }

    pid_t pid = -1;
    fs::path endpoint;
    std::unique_ptr<ActivityServerClient> client;
};

// Each byte becomes one UTF-16 unit. That matches the UTF-8 text only for ASCII paths such as the
// test libraries'.
std::u16string Path16(const char* path)
{
    std::u16string p;
    for (const char* c = path; *c; ++c)
        p.push_back(static_cast<char16_t>(*c));
    return p;
}

// The plain test library loaded and connected through the client, and in an action that sleeps until it
// is aborted: returns once the library has begun it.
void StartSleepingAction(ActivityServerClient& c, std::uint32_t& index, std::future<std::uint32_t>& action)
{
    // ASSERT here only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
    // the test too.
    ASSERT_EQ(c.LoadActivity(Path16(TEST_ACTIVITY_PLAIN)), 0u);
    ASSERT_EQ(c.Connect(0, &index), 0u);
    // StartAction blocks until the action is aborted, so it runs on its own thread. The lambda
    // holds c and index by reference, and both live in the calling test for as long as the future
    // does.
    action = std::async(std::launch::async, [&c, &index] {
        return c.StartAction(index, TestActivity::kSleep, u"", 0, 0, 600000, 0, nullptr, 0, nullptr);
    });
    // This is the line the plain library journals when it begins this action. Waiting for it means
    // later calls meet an action already running inside the library.
    ASSERT_TRUE(Eventually([] { return Contains(Journal("plain"), "Action 2"); }));
}

// A connection that writes frames as they are and reads replies raw.
class RawConnection {
public:
    explicit RawConnection(const fs::path& endpoint)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, endpoint.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~RawConnection() { ::close(fd); }
    // MSG_NOSIGNAL turns a write to a closed server into an EPIPE failure of this check rather
    // than a SIGPIPE that would end the test binary.
    void Send(const Bytes& frame) { EXPECT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size())); }
    // The reply's status (its body read and dropped), or empty when the server closed the connection.
    std::optional<std::uint32_t> Status()
    {
        // The reply header is eight little-endian bytes: the status at offset 0 and the body
        // length at offset 4.
        std::uint8_t header[8];
        if (!Read(header, sizeof header))
            return std::nullopt;
        const Jov::Platform::LeReader r(header);
        std::vector<std::uint8_t> body(r.U32(4));
        // Any non-zero status must come without a body. The body is still read, so a wrong length
        // shows up as a failed read.
        if (r.U32(0) != 0) {
            EXPECT_TRUE(body.empty()) << "a refusal carries no body";
        }
        // A zero-length body reads as success at once, since Read's loop does not run.
        if (!Read(body.data(), body.size()))
            return std::nullopt;
        return r.U32(0);
    }
    // Loops because recv may return fewer bytes than asked. Each wait is bounded by poll. A
    // timeout, an error or a closed peer (recv returning 0) all give false.
    bool Read(std::uint8_t* to, std::size_t size)
    {
        for (std::size_t got = 0; got < size;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, kGuardMs) != 1)
                return false;
            const ssize_t n = ::recv(fd, to + got, size - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    int fd = -1;
};

} // namespace

TEST(ActivityServerProgram, RunsTheLibraryWithTheCallersArgumentsAndEndsOnShutdown)
{
    ServerProcess server;
    ActivityServerClient& c = *server.client;
    std::uint32_t index = 99;
    // index is set only on success; 99 marks that nothing was written.
    EXPECT_EQ(c.Connect(0, &index), P_ERR_NOT_BOUND); // nothing loaded yet
    ASSERT_EQ(c.LoadActivity(Path16(TEST_ACTIVITY_PLAIN)), 0u);
    // Loading the same library again is accepted. The refusal of a second library is what pins one
    // library per server.
    EXPECT_EQ(c.LoadActivity(Path16(TEST_ACTIVITY_PLAIN)), 0u);
    EXPECT_EQ(c.LoadActivity(Path16(TEST_ACTIVITY_OTHER)), P_ERR_LOAD); // one server, one library
    ASSERT_EQ(c.Connect(0, &index), 0u);
    std::uint32_t refused = 0;
    // Here the library itself refuses the type, and its answer 5 reaches the caller unchanged.
    EXPECT_EQ(c.Connect(TestActivity::kUnsupportedType, &refused), 5u);

    const std::uint8_t block[] = {1, 2, 3, 4, 5};
    const std::uint8_t second[] = {0xEE};
    EXPECT_EQ(c.StartAction(index, TestActivity::kEcho, u"/some/path", 250000, 1, 77, sizeof block, block,
                            sizeof second, second),
              0u);
    std::vector<std::uint8_t> record(256);
    std::uint32_t length = static_cast<std::uint32_t>(record.size());
    ASSERT_EQ(c.GetStatus(index, 0, &length, record.data()), 0u);
    record.resize(length);
    const Jov::Platform::LeReader r(record);
    namespace Echo = TestActivity::Echo;
    // The echo action writes its arguments back as one status record, read here at the offsets
    // TestActivity::Echo gives.
    EXPECT_EQ(r.U32(Echo::kBitRate), 250000u);
    EXPECT_EQ(r.U32(Echo::kReserved1), 1u);
    EXPECT_EQ(r.U32(Echo::kReserved2), 77u);
    EXPECT_EQ(r.U32(Echo::kDataSize), sizeof block);
    EXPECT_EQ(r.U32(Echo::kSecondSize), sizeof second);
    // 10 is the length of "/some/path" in UTF-16 units, so the path takes 20 bytes from kPath.
    // After it come the data block and then the second block, which is why the tail reads 1 to 5
    // and then 0xEE.
    ASSERT_EQ(r.U32(Echo::kPathUnits), 10u);
    EXPECT_EQ(Bytes(record.begin() + Echo::kPath + 20, record.end()), (Bytes{1, 2, 3, 4, 5, 0xEE}));
    // Too small a buffer: the record stays queued, its length is told.
    EXPECT_EQ(c.StartAction(index, TestActivity::kPostRecord, u"", 0, 0, 100, 0, nullptr, 0, nullptr), 0u);
    length = 10;
    EXPECT_EQ(c.GetStatus(index, 0, &length, record.data()), 13u);
    EXPECT_EQ(c.AbortAction(index), 0u);
    EXPECT_EQ(c.Disconnect(index), 0u);
    // A second Disconnect of the same index gets a different answer, 2, rather than success.
    EXPECT_EQ(c.Disconnect(index), 2u);

    const auto exit = server.ShutDown();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->Succeeded());
    // A clean exit removes the socket file, so a later server with the same pid can bind.
    EXPECT_FALSE(fs::exists(server.endpoint));
    const auto journal = Journal("plain");
    // Only presence is checked, not order; the abort and disconnect lines name connection 0, the
    // index Connect returned.
    for (const char* line : {"Startup", "Connect 0 -> 0", "Action 6", "Action 0", "Abort 0", "Disconnect 0", "Cleanup", "Unloaded"})
        EXPECT_TRUE(Contains(journal, line)) << line;
}

TEST(ActivityServerProgram, LoadAnswersAsTheHostsLoad)
{
    // Each case gets a fresh server, because a server keeps the first library it accepted.
    const struct {
        const char* library;
        std::vector<std::string> environment;
        std::uint32_t first;
        std::uint32_t second;
    } cases[] = {
        {"/nonexistent/libNothing.so", {}, P_ERR_LOAD, P_ERR_LOAD},
        {TEST_ACTIVITY_FAILING_STARTUP, {}, P_ERR_ACTIVITY, P_ERR_ACTIVITY}, // not kept half-started
        {TEST_ACTIVITY_NO_VERSION, {}, P_ERR_ACTIVITY, P_ERR_ACTIVITY},
        {TEST_ACTIVITY_PLAIN, {"JOVACTI1SV_LOAD_ANSWER=0xc000b"}, 0, P_ERR_ACTIVITY},
    };
    for (const auto& t : cases) {
        ServerProcess server(t.environment);
        EXPECT_EQ(server.client->LoadActivity(Path16(t.library)), t.first) << t.library;
        EXPECT_EQ(server.client->LoadActivity(Path16(t.library)), t.second) << t.library;
        const auto exit = server.ShutDown();
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->Succeeded());
    }
}

TEST(ActivityServerProgram, ABlockingActionAndOtherCallsRunSideBySide)
{
    ServerProcess server;
    ActivityServerClient& c = *server.client;
    std::uint32_t index = 0;
    std::future<std::uint32_t> action;
    // The action sleeps until it is aborted; the abort has to pass it on another connection.
    ASSERT_NO_FATAL_FAILURE(StartSleepingAction(c, index, action));
    std::uint8_t buffer[64];
    std::uint32_t length = sizeof buffer;
    // The status call is served while StartAction is still blocked in the library on another
    // connection.
    EXPECT_EQ(c.GetStatus(index, 0, &length, buffer), 10u);
    EXPECT_EQ(c.AbortAction(index), 0u);
    EXPECT_EQ(action.get(), 0u);
    // Two connections were opened: one carried the blocked StartAction, the other the calls made
    // meanwhile. Both become idle once the action returns.
    EXPECT_EQ(c.Binding().IdleConnections(), 2u);
    EXPECT_TRUE(server.ShutDown());
}

TEST(ActivityServerProgram, MalformedFramesAreAnsweredAndServingGoesOn)
{
    ServerProcess server;
    const auto frame = [](std::uint16_t proc, const Bytes& body, std::uint16_t flags = 0) {
        return Jov::Platform::EncodeRpcRequest(Interface(), proc, flags, body);
    };
    // Each frame is a valid request with one field spoiled. The header is 32 bytes, with the body
    // length in bytes 28 to 31.
    Bytes badMagic = frame(kConnect, ConnectRequest(0));
    badMagic[3] = 'X';
    Bytes otherUuid = frame(kConnect, ConnectRequest(0));
    otherUuid[4] ^= 0xFF;
    Bytes version2 = frame(kConnect, ConnectRequest(0));
    version2[20] = 2;
    Bytes reservedFlag = frame(kConnect, ConnectRequest(0), 0x0002);
    Bytes countOff = frame(kStartAction, StartActionRequest(0, 6, u"", 0, 0, 0, 3, "abc", 0, nullptr));
    // The offset adds the header and the request fields that come before the data block. The byte
    // there is the block's present byte, and the next one starts its count, which no longer
    // matches the 3 bytes sent.
    countOff[32 + 4 + 4 + 520 + 16 + 1] = 4;
    Bytes presentTwo = frame(kStartAction, StartActionRequest(0, 6, u"", 0, 0, 0, 3, "abc", 0, nullptr));
    presentTwo[32 + 4 + 4 + 520 + 16] = 2;
    Bytes noNul = frame(kLoadActivity, LoadActivityRequest(Path16(TEST_ACTIVITY_PLAIN)));
    // The string ends in a two-byte UTF-16 terminator; overwriting its first byte leaves no NUL in
    // the string.
    noNul[noNul.size() - 2] = 'x';
    Bytes huge = frame(kConnect, {});
    for (int i = 28; i < 32; ++i)
        huge[i] = 0xFF; // a body of 4 GiB announced, none sent
    const std::uint32_t malformed = Jov::Platform::kRpcBadStubData;
    const struct {
        const char* what;
        Bytes frame;
        std::uint32_t status;
        bool closes;
    } cases[] = {
        {"magic", badMagic, malformed, true},
        {"interface UUID", otherUuid, Jov::Platform::kRpcUnknownInterface, false},
        {"version 2.0", version2, Jov::Platform::kRpcUnknownInterface, false},
        {"procedure 6", frame(6, ConnectRequest(0)), Jov::Platform::kRpcProcOutOfRange, false},
        {"procedure 9", frame(9, {}), Jov::Platform::kRpcProcOutOfRange, false},
        {"reserved flag", reservedFlag, malformed, false},
        {"array count", countOff, malformed, false},
        {"present byte 2", presentTwo, malformed, false},
        {"string without NUL", noNul, malformed, false},
        {"capacity over the cap", frame(kGetStatus, GetStatusRequest(0, 0, 0xFFFFFFFF)), malformed, false},
        {"body of 4 GiB", huge, malformed, true},
    };
    for (const auto& t : cases) {
        // A fresh connection for each case, so one that the server closes cannot affect the next.
        RawConnection raw(server.endpoint);
        raw.Send(t.frame);
        EXPECT_EQ(raw.Status(), t.status) << t.what;
        if (t.closes) {
            EXPECT_EQ(raw.Status(), std::nullopt) << t.what << ": connection not closed";
        } else {
            // Success on this plain request proves the same connection still carries calls after
            // the refusal.
            raw.Send(frame(kAbortAction, IndexRequest(0))); // the connection serves on
            EXPECT_EQ(raw.Status(), 0u) << t.what;
        }
    }
    // Nothing reached the library, and the server serves the next client.
    EXPECT_TRUE(Journal("plain").empty());
    ActivityServerClient& c = *server.client;
    EXPECT_EQ(c.LoadActivity(Path16(TEST_ACTIVITY_PLAIN)), 0u);
    std::uint32_t index = 0;
    EXPECT_EQ(c.Connect(0, &index), 0u);
    EXPECT_TRUE(server.ShutDown());
}

TEST(ActivityServerProgram, ServerKilledDuringACallFailsPromptlyWithoutSigpipe)
{
    ServerProcess server;
    ActivityServerClient& c = *server.client;
    std::uint32_t index = 0;
    std::future<std::uint32_t> action;
    ASSERT_NO_FATAL_FAILURE(StartSleepingAction(c, index, action));
    std::uint8_t buffer[64];
    std::uint32_t length = sizeof buffer;
    // The answer does not matter. This call leaves its connection idle, while the action's
    // connection stays busy.
    c.GetStatus(index, 0, &length, buffer); // leaves an idle connection to the server
    ASSERT_EQ(c.Binding().IdleConnections(), 1u);

    Jov::Platform::SignalProcess(server.pid, SIGKILL);
    // The blocked call must fail with RpcError once its peer dies, well within the client's
    // timeout.
    EXPECT_THROW(action.get(), RpcError);
    // A large request on the dead idle connection: EPIPE, which would be SIGPIPE without MSG_NOSIGNAL.
    const std::vector<std::uint8_t> big(1 << 20);
    // 1 MiB cannot fit in the socket buffer, so the send runs into the dead peer.
    EXPECT_THROW(c.StartAction(index, 0, u"", 0, 0, 0, static_cast<std::uint32_t>(big.size()), big.data(), 0, nullptr),
                 RpcError);
    // The failed idle connection was dropped, so this call has to connect anew and finds no
    // listener.
    EXPECT_THROW(c.AbortAction(index), RpcError); // nobody listens
    EXPECT_EQ(c.Binding().IdleConnections(), 0u);
}

TEST(ActivityServerProgram, EndsOnTerminationSignals)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        ServerProcess server;
        ASSERT_EQ(server.client->LoadActivity(Path16(TEST_ACTIVITY_PLAIN)), 0u);
        Jov::Platform::SignalProcess(server.pid, signal);
        const auto exit = Jov::Platform::WaitProcess(server.pid, kGuardMs);
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->Succeeded()) << signal;
        // The process was reaped above, so the destructor must not signal a pid that may already
        // be reused.
        server.pid = -1;
        EXPECT_FALSE(fs::exists(server.endpoint));
    }
}

TEST(ActivityServerProgram, EndsWhenItsParentIsGone)
{
    // A shell starts the server and waits; when the shell dies, the server is an orphan.
    const fs::path pidFile = fs::path(std::getenv("JOV_ROOT")) / "server.pid";
    Jov::Platform::SpawnOptions options;
    // The shell starts the server in the background ($0 is the server path), writes its pid to $1,
    // then execs sleep. The sleeping process keeps the shell's pid and stays the server's parent.
    options.arguments = {"-c", "\"$0\" & echo $! > \"$1\"; exec sleep 300", JOVACTI1SV_PATH, pidFile.string()};
    const pid_t shell = Jov::Platform::SpawnProcess("/bin/sh", options);
    ASSERT_GT(shell, 0);
    pid_t serverPid = 0;
    // The pid file can exist before echo has written to it, so reading is retried until a number
    // parses.
    ASSERT_TRUE(Eventually([&] {
        std::ifstream in(pidFile);
        return static_cast<bool>(in >> serverPid);
    }));
    const fs::path endpoint = Jov::Platform::RpcEndpointPath(EndpointName(static_cast<std::uint32_t>(serverPid)));
    ASSERT_TRUE(Eventually([&] { return Listening(endpoint); }));

    // Killing the parent reparents the server, so its getppid changes. The server notices at its
    // next parent check, about every 200 ms, and then exits and removes its socket.
    Jov::Platform::SignalProcess(shell, SIGKILL);
    Jov::Platform::WaitProcess(shell, kGuardMs);
    EXPECT_TRUE(Eventually([&] { return !Jov::Platform::IsProcessAlive(serverPid); }));
    EXPECT_TRUE(Eventually([&] { return !fs::exists(endpoint); }));
}
