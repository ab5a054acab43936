// Slots configured out of process, as a host sees them through the exports and as the processes show
// them: servers shared by path and ended with their last user, a failed load that costs the other
// slots nothing, a server program that is missing, never listens, is killed or stops, and a host that
// dies.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "ProtocolClient.h"
#include "ProtocolTestSupport.h"
#include "TestActivity.h"
#include "platform/Process.h"
#include "protocol/ActivityServerProxy.h"

namespace {

namespace fs = std::filesystem;
using namespace TestActivity;
using namespace ProtocolTest;

const std::vector<std::uint8_t> kFailedCall = {1, 0x10, 0, 0x0c, 0}; // final record, result 0xc0010

ActivityConfig OutOfProcess(const std::string& library)
{
    ActivityConfig c = ProtocolClient::Config(library);
    c.outOfProcess = 1;
    return c;
}

// Whether every thread of the process is stopped by a signal.
bool AllThreadsStopped(pid_t pid)
{
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
            return false;
        if (line.substr(line.rfind(')') + 2, 1) != "T")
            return false;
    }
    return !ec;
}

// A test setting read by the server programs started while it is set.
class ServerSetting {
public:
    ServerSetting(const char* name, const char* value) : m_name(name) { ::setenv(name, value, 1); }
    ~ServerSetting() { ::unsetenv(m_name); }

private:
    const char* m_name;
};

class ServerProxy : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(client.Loaded()) << ::dlerror(); }
    void TearDown() override
    {
        for (std::uint32_t slot = 1; slot <= 4; ++slot)
            client.close(slot, 0);
    }
    std::uint32_t Configure(std::uint32_t slot, const char* library = TEST_ACTIVITY_PLAIN)
    {
        return client.Configure(slot, OutOfProcess(library), P_CFG_ACTIVITY_SERVER);
    }
    // One record through the slot, and the end of its stream.
    bool Works(std::uint32_t slot)
    {
        return client.Request(slot, 0, kPostRecord, 100) == 0 && client.Next(slot).bytes.size() == 100 &&
               client.Next(slot).code == P_RESPONSE_END;
    }

    ProtocolClient client{JOVACTI1_PATH};
};

} // namespace

TEST_F(ServerProxy, SlotsOfOnePathShareAServerThatEndsWithTheLastOfThem)
{
    ASSERT_EQ(Configure(1), 0u);
    ASSERT_EQ(Configure(2), 0u);
    ASSERT_EQ(Configure(3, TEST_ACTIVITY_OTHER), 0u);
    EXPECT_EQ(ServerChildren().size(), 2u);
    EXPECT_EQ(ServerSockets().size(), 2u);
    ASSERT_TRUE(Works(1));
    // A check still running in the server when its slot closes is disconnected with it.
    ASSERT_EQ(client.Request(2, 0, kPostFromThread, 1000), 0u);
    ASSERT_EQ(client.Next(2, 1000).code, 0u);

    ASSERT_EQ(client.close(2, 0), 0u);
    ASSERT_EQ(client.close(3, 0), 0u);
    ASSERT_TRUE(Eventually([] { return ServerChildren().size() == 1; }));
    EXPECT_EQ(ServerChildren().at(0).state != 'Z', true);
    EXPECT_TRUE(Works(1));
    EXPECT_EQ(Count(Journal("plain"), "Disconnect"), 1);
    EXPECT_EQ(Count(Journal("plain"), "Cleanup"), 0);

    ASSERT_EQ(client.close(1, 0), 0u);
    ASSERT_TRUE(ServersGone()); // reaped: not even a zombie is left
    EXPECT_TRUE(ServerSockets().empty());
    // It ended the clean way: clean-up, then the library unloaded as the program returned.
    const auto journal = Journal("plain");
    EXPECT_EQ(Count(journal, "Disconnect"), 2);
    ASSERT_GE(journal.size(), 2u);
    EXPECT_EQ(journal[journal.size() - 2], "Cleanup");
    EXPECT_EQ(journal.back(), "Unloaded");
}

// A load that the server refuses for one slot fails that slot only: its proxy gives its user back
// once, so the server stays for the slot that uses it.
TEST_F(ServerProxy, ARefusedLoadFailsOnlyThatSlot)
{
    const ServerSetting refuse("JOVACTI1SV_LOAD_ANSWER", "0xc000b"); // from the second load on
    ASSERT_EQ(Configure(1), 0u);
    EXPECT_EQ(Configure(2), P_ERR_EXCEPTION);
    EXPECT_EQ(client.Request(2, 0, kPostRecord, 4), P_ERR_NOT_CONFIGURED);
    EXPECT_EQ(ServerChildren().size(), 1u);
    EXPECT_TRUE(Works(1));
    EXPECT_EQ(Count(Journal("plain"), "Cleanup"), 0);
    ASSERT_EQ(client.close(1, 0), 0u);
    EXPECT_TRUE(ServersGone());
}

// Without the server program beside the library, a slot configures (as a host may rely on) and its
// first request fails; nothing is left behind.
TEST_F(ServerProxy, WithoutTheServerProgramTheFirstRequestFails)
{
    const fs::path alone = fs::path(std::getenv("JOV_ROOT")) / "alone";
    fs::create_directories(alone);
    fs::copy_file(JOVACTI1_PATH, alone / "libJOVActi1.so");
    ProtocolClient lonely((alone / "libJOVActi1.so").c_str());
    ASSERT_TRUE(lonely.Loaded()) << ::dlerror();
    ASSERT_EQ(lonely.Configure(1, OutOfProcess(TEST_ACTIVITY_PLAIN), P_CFG_ACTIVITY_SERVER), 0u);
    ASSERT_EQ(lonely.Request(1, 0, kPostRecord, 4), 0u);
    const auto r = lonely.Next(1);
    ASSERT_EQ(r.code, 0u);
    EXPECT_TRUE(r.final);
    EXPECT_EQ(r.bytes, kFailedCall);
    EXPECT_EQ(lonely.Respond(1).code, P_RESPONSE_END);
    EXPECT_EQ(lonely.close(1, 0), 0u);
    EXPECT_TRUE(ServerChildren().empty());
    EXPECT_TRUE(ServerSockets().empty());
}

// A server that never listens cannot be told to shut down: it is terminated and reaped.
TEST_F(ServerProxy, AServerThatNeverListensIsTerminated)
{
    const ServerSetting deaf("JOVACTI1SV_LISTEN_DELAY_MS", "60000");
    EXPECT_EQ(Configure(1), P_ERR_EXCEPTION);
    EXPECT_TRUE(ServersGone());
    EXPECT_TRUE(ServerSockets().empty());
    EXPECT_TRUE(Journal("plain").empty());
}

// A server killed while an action runs in it, or after the action returned while its records are
// still coming: the host gets 0xc0010 in bounded time, the slot closes, and the next configuration
// starts a fresh server.
TEST_F(ServerProxy, AKilledServerIsAFailureAndIsReplaced)
{
    struct Case {
        const char* what;
        std::int32_t action;
        std::uint32_t value6;
    };
    for (const auto& c : {Case{"inside the action", kSleep, 60000},
                          Case{"after the action returned", kPostFromThread, 100000}}) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Configure(1), 0u);
        ASSERT_EQ(Configure(2), 0u);
        ASSERT_EQ(client.Request(1, 0, c.action, c.value6), 0u);
        if (c.action == kSleep)
            ASSERT_TRUE(Eventually([] { return Count(Journal("plain"), "Action 2") > 0; }));
        else
            ASSERT_EQ(client.Next(1, 1000).code, 0u);
        const auto servers = ServerChildren();
        ASSERT_EQ(servers.size(), 1u);
        ASSERT_TRUE(Jov::Platform::SignalProcess(servers[0].pid, SIGKILL));

        // Whichever sees the server gone first: the action's call (a final record) or the poll.
        const auto r = client.Next(1, 1000);
        EXPECT_TRUE(r.code == P_ERR_EXCEPTION || (r.code == 0 && r.bytes == kFailedCall))
            << r.code << " " << r.bytes.size();
        EXPECT_TRUE(ServersGone());
        EXPECT_TRUE(ServerSockets().empty()); // the killed server's socket is removed for it
        // The other slot of the dead server fails too, and the next configuration replaces the server.
        EXPECT_EQ(client.Request(2, 0, kPostRecord, 4), 0u);
        EXPECT_EQ(client.Next(2).bytes, kFailedCall);
        EXPECT_EQ(client.close(1, 0), 0u);
        ASSERT_EQ(Configure(3), 0u);
        EXPECT_TRUE(Works(3));
        EXPECT_EQ(client.close(2, 0), 0u);
        EXPECT_EQ(client.close(3, 0), 0u);
        EXPECT_TRUE(ServersGone());
        fs::remove(fs::path(std::getenv("JOV_ROOT")) / "plain.journal");
    }
}

// A host that ignores SIGCHLD has its children reaped by the kernel: servers still end and are
// replaced, and none is signalled after its pid may be another's.
TEST_F(ServerProxy, AHostThatIgnoresChildSignals)
{
    struct sigaction ignore{}, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(Configure(1), 0u);
        EXPECT_TRUE(Works(1));
        ASSERT_EQ(client.close(1, 0), 0u);
        EXPECT_TRUE(ServersGone());
    }
    ::sigaction(SIGCHLD, &previous, nullptr);
}

// A host that dies leaves no server behind: the server ends by itself.
TEST_F(ServerProxy, AServerEndsWhenItsHostDies)
{
    Jov::Platform::SpawnOptions options;
    options.arguments = {JOVACTI1_PATH, TEST_ACTIVITY_PLAIN};
    const pid_t host = Jov::Platform::SpawnProcess(PROTOCOL_TEST_HOST, options);
    ASSERT_GT(host, 0);
    ASSERT_TRUE(Eventually([] { return Count(Journal("plain"), "Action 2") > 0; }));
    const auto sockets = ServerSockets();
    ASSERT_EQ(sockets.size(), 1u);
    const auto server = static_cast<pid_t>(std::stoul(sockets[0].substr(sockets[0].rfind('_') + 1), nullptr, 16));
    ASSERT_TRUE(Jov::Platform::SignalProcess(host, SIGKILL));
    ASSERT_TRUE(Jov::Platform::WaitProcess(host, kGuardMs));
    EXPECT_TRUE(Eventually([&] { return !Jov::Platform::IsProcessAlive(server); }));
    EXPECT_TRUE(Eventually([] { return ServerSockets().empty(); }));
    EXPECT_EQ(Journal("plain").back(), "Unloaded");
}

// A server that stops without dying holds up only its own slots, and those for a bounded time: a
// status fetch, a close and a configuration of its library end with 0xc0010 within their limits, a
// slot of another library is configured and served meanwhile, and the stopped server is ended and
// reaped.
TEST_F(ServerProxy, AStoppedServerFailsItsSlotsInTimeAndIsEnded)
{
    using Clock = std::chrono::steady_clock;
    using Outcome = std::pair<std::uint32_t, Clock::duration>;
    constexpr std::uint32_t kPollMs = 1000;
    // Beyond a call's own limit: the end of the server (which fails the calls still waiting) and a load.
    const auto slack = std::chrono::milliseconds(ActivityServerReaper::kTerminateGraceMs + 10000);
    const auto timed = [](auto op) {
        return std::async(std::launch::async, [op] {
            const auto start = Clock::now();
            const std::uint32_t code = op();
            return Outcome{code, Clock::now() - start};
        });
    };

    ASSERT_EQ(Configure(1), 0u);
    ASSERT_EQ(Configure(2), 0u);
    ASSERT_TRUE(Works(1));
    ASSERT_TRUE(Works(2));
    const auto servers = ServerChildren();
    ASSERT_EQ(servers.size(), 1u);
    const pid_t stopped = servers[0].pid;

    std::future<Outcome> request, close, configure;
    std::future<bool> other;
    // Should the server not be ended, the calls still waiting for it are let go before the futures are.
    struct Resume {
        pid_t pid;
        ~Resume()
        {
            if (pid > 0)
                Jov::Platform::SignalProcess(pid, SIGCONT);
        }
    } resume{stopped};
    ASSERT_TRUE(Jov::Platform::SignalProcess(stopped, SIGSTOP));
    // The stop reaches the threads one by one: until the last has stopped, one may still answer.
    ASSERT_TRUE(Eventually([&] { return AllThreadsStopped(stopped); }));

    request = timed([&] {
        if (const std::uint32_t r = client.Request(1, 0, kPostRecord, 100); r != 0)
            return r;
        const auto response = client.Next(1, kPollMs);
        // The poll's own failure, or the action's (its call ends with the server).
        return response.code == 0 && response.bytes == kFailedCall ? P_ERR_EXCEPTION : response.code;
    });
    close = timed([&] { return client.close(2, 0); });
    configure = timed([&] { return Configure(4); });
    other = std::async(std::launch::async, [&] { return Configure(3, TEST_ACTIVITY_OTHER) == 0 && Works(3); });

    const auto guard = std::chrono::milliseconds(kGuardMs) * 2;
    ASSERT_EQ(other.wait_for(guard), std::future_status::ready) << "a slot of another library waits";
    EXPECT_TRUE(other.get());
    const struct {
        const char* what;
        std::future<Outcome>& outcome;
        std::chrono::milliseconds limit;
    } cases[] = {
        {"status fetch", request, std::chrono::milliseconds(kPollMs + CActivityServerProxy::kStatusReplyMarginMs)},
        {"close", close, std::chrono::milliseconds(CActivityServerProxy::kCloseReplyLimitMs)},
        {"configuration", configure,
         std::chrono::milliseconds(CActivityServerProxy::kLoadReplyLimitMs +
                                   CActivityServerProxy::kLoadTries * CActivityServerProxy::kLoadTryMs)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.outcome.wait_for(guard), std::future_status::ready);
        const auto [code, took] = c.outcome.get();
        std::string key = std::string(c.what) + "_ms";
        std::replace(key.begin(), key.end(), ' ', '_');
        RecordProperty(key, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_EQ(code, P_ERR_EXCEPTION);
        EXPECT_LT(took, c.limit + slack);
    }
    EXPECT_TRUE(Eventually([&] {
        const auto children = ServerChildren();
        return children.size() == 1 && children[0].pid != stopped;
    })) << "the stopped server is still there";
    resume.pid = 0;
    EXPECT_EQ(ServerSockets().size(), 1u);
    EXPECT_EQ(client.close(1, 0), P_ERR_EXCEPTION); // its server had to be ended
    EXPECT_EQ(client.close(3, 0), 0u);
    EXPECT_TRUE(ServersGone());
}
