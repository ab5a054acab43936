// Local RPC over the toy interface: calls side by side on one binding with connections reused, one-way
// calls, endpoints that cannot be used, and peers of another user (as root only).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include "RpcToy.h"
#include "platform/Environment.h"
#include "platform/Process.h"

namespace {

using namespace Jov::Platform;
namespace fs = std::filesystem;

constexpr std::uint32_t kGuardMs = 30000; // a guard against a hanging call, not a measure
constexpr uid_t kStranger = 65534;

class LocalRpc : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<RpcServer>(RpcEndpointPath("toy"), RpcToy::Interface(),
                                             [this](std::uint16_t proc, std::span<const std::uint8_t> body) {
                                                 return service.Dispatch(proc, body);
                                             });
        server->Start();
    }

    RpcBinding::Options Guarded() const
    {
        RpcBinding::Options o;
        o.replyTimeLimitMs = kGuardMs;
        return o;
    }

    RpcToy::Service service;
    std::unique_ptr<RpcServer> server;
};

std::uint32_t ReplyU32(const std::vector<std::uint8_t>& reply)
{
    RpcReader r(reply);
    const std::uint32_t v = r.U32();
    r.End();
    return v;
}

} // namespace

TEST_F(LocalRpc, BlockingCallAndAnotherRunSideBySideOnOneBindingAndConnectionsAreReused)
{
    RpcBinding binding(RpcEndpointPath("toy"), RpcToy::Interface(), Guarded());
    // With one connection for both, the release would queue behind the wait it is to end.
    auto waiting = std::async(std::launch::async, [&] { return binding.Call(RpcToy::kWaitForRelease, {}); });
    while (service.calls.load() == 0)
        std::this_thread::yield();
    binding.Call(RpcToy::kRelease, {});
    EXPECT_EQ(ReplyU32(waiting.get()), 1u);
    EXPECT_EQ(binding.IdleConnections(), 2u);

    for (int i = 0; i < 5; ++i)
        binding.Call(RpcToy::kLastNote, {});
    EXPECT_EQ(server->ConnectionsAccepted(), 2u);
}

TEST_F(LocalRpc, OneWayCallIsServedBeforeTheNextCallOnItsConnection)
{
    RpcBinding binding(RpcEndpointPath("toy"), RpcToy::Interface(), Guarded());
    RpcWriter note;
    note.U32(0xC0FFEE);
    binding.CallOneWay(RpcToy::kNote, note.Body());
    EXPECT_EQ(ReplyU32(binding.Call(RpcToy::kLastNote, {})), 0xC0FFEEu);
    EXPECT_EQ(server->ConnectionsAccepted(), 1u);
}

TEST_F(LocalRpc, StatusOfTheServerReachesTheCallerAndTheConnectionStays)
{
    RpcBinding binding(RpcEndpointPath("toy"), RpcToy::Interface(), Guarded());
    const struct {
        std::uint16_t proc;
        std::vector<std::uint8_t> body;
        std::uint32_t status;
    } cases[] = {
        {9, {}, kRpcProcOutOfRange},
        {RpcToy::kLastNote, {1}, kRpcBadStubData},
        {RpcToy::kNote, {1, 2}, kRpcBadStubData},
    };
    for (const auto& c : cases) {
        try {
            binding.Call(c.proc, c.body);
            ADD_FAILURE() << "proc " << c.proc << " answered";
        } catch (const RpcError& e) {
            EXPECT_EQ(e.status(), c.status) << e.what();
        }
    }
    EXPECT_EQ(ReplyU32(binding.Call(RpcToy::kLastNote, {})), 0u);
    EXPECT_EQ(server->ConnectionsAccepted(), 1u);

    RpcInterfaceId otherVersion = RpcToy::Interface();
    otherVersion.major = 2;
    RpcBinding wrong(RpcEndpointPath("toy"), otherVersion, Guarded());
    try {
        wrong.Call(RpcToy::kLastNote, {});
        ADD_FAILURE() << "version 2.0 answered";
    } catch (const RpcError& e) {
        EXPECT_EQ(e.status(), kRpcUnknownInterface);
    }
}

TEST_F(LocalRpc, ServerGoneEndsCallsAtOnce)
{
    RpcBinding binding(RpcEndpointPath("toy"), RpcToy::Interface(), Guarded());
    auto waiting = std::async(std::launch::async, [&] { return binding.Call(RpcToy::kWaitForRelease, {}); });
    while (service.calls.load() == 0)
        std::this_thread::yield();
    binding.Call(RpcToy::kLastNote, {}); // a second connection, kept idle
    // The waiting call's thread stays inside the service until released; its connection is cut now.
    EXPECT_FALSE(server->Stop(0));
    EXPECT_THROW(binding.Call(RpcToy::kLastNote, {}), RpcError); // the kept connection is dead
    EXPECT_THROW(binding.Call(RpcToy::kLastNote, {}), RpcError); // and nobody listens
    service.released.Set();
    EXPECT_THROW(waiting.get(), RpcError);
    EXPECT_TRUE(server->Stop(kGuardMs));
    EXPECT_FALSE(fs::exists(RpcEndpointPath("toy")));
}

TEST_F(LocalRpc, ServerOfAnotherProcessThanTheOneStartedIsRefused)
{
    RpcBinding::Options options = Guarded();
    options.serverPid = ::getpid() + 1;
    RpcBinding binding(RpcEndpointPath("toy"), RpcToy::Interface(), options);
    EXPECT_THROW(binding.Call(RpcToy::kLastNote, {}), RpcError);
    EXPECT_EQ(service.calls.load(), 0u);
}

TEST(LocalRpcEndpoint, UnusableEndpointsAreClearErrors)
{
    const std::string root = std::getenv("JOV_ROOT");
    // A state folder deep enough that the socket path passes the 107 bytes of a socket address.
    const std::string deep = root + "/" + std::string(100, 'd');
    ::setenv("JOV_ROOT", deep.c_str(), 1);
    try {
        RpcEndpointPath("JOV_ACTIVITY_PROCID_0000ABCD");
        ADD_FAILURE() << "an over-long endpoint path was accepted";
    } catch (const RpcError& e) {
        EXPECT_NE(std::string(e.what()).find("too long"), std::string::npos) << e.what();
    }
    EXPECT_THROW(RpcBinding(deep + "/run/x", RpcToy::Interface()), RpcError);

    // A run folder that is a link to elsewhere is not ours to trust.
    const std::string linked = root + "/linked";
    fs::create_directories(linked);
    fs::create_directory_symlink(root, fs::path(linked) / "run");
    ::setenv("JOV_ROOT", linked.c_str(), 1);
    EXPECT_THROW(RpcEndpointPath("toy"), RpcError);
    ::setenv("JOV_ROOT", root.c_str(), 1);
    EXPECT_NO_THROW(RpcEndpointPath("toy"));
}

TEST(LocalRpcEndpoint, AStaleSocketOfOursMakesWayAndAnythingElseStays)
{
    const fs::path stale = RpcEndpointPath("stale");
    {
        RpcServer dead(stale, RpcToy::Interface(), nullptr);
        dead.Start();
        // A server that died leaves its socket file behind: copy it aside and put it back.
        fs::create_hard_link(stale, stale.string() + ".kept");
    }
    fs::rename(stale.string() + ".kept", stale);
    ASSERT_TRUE(fs::is_socket(stale));
    RpcToy::Service service;
    RpcServer server(stale, RpcToy::Interface(), [&](std::uint16_t proc, std::span<const std::uint8_t> body) {
        return service.Dispatch(proc, body);
    });
    server.Start();
    RpcBinding binding(stale, RpcToy::Interface());
    EXPECT_NO_THROW(binding.Call(RpcToy::kLastNote, {}));

    const fs::path file = RpcEndpointPath("file");
    std::ofstream(file) << "not a socket";
    RpcServer refused(file, RpcToy::Interface(), nullptr);
    EXPECT_THROW(refused.Start(), RpcError);
    EXPECT_TRUE(fs::is_regular_file(file));
}

TEST_F(LocalRpc, PeersOfAnotherUserAreRefusedOnBothSides)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    // Even when a mistake made the endpoint reachable, a stranger's call is dropped without a reply.
    const fs::path endpoint = RpcEndpointPath("toy");
    ::chmod(std::getenv("JOV_ROOT"), 0711);
    ::chmod(endpoint.parent_path().c_str(), 0711);
    ::chmod(endpoint.c_str(), 0666);
    SpawnOptions call;
    call.arguments = {"call", endpoint.string(), std::to_string(kStranger)};
    pid_t pid = SpawnProcess(RPC_TOY_PEER, call);
    ASSERT_GT(pid, 0);
    auto exit = WaitProcess(pid, kGuardMs);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 3);
    // Under load the peer can give up before the server has taken the connection off its queue.
    for (int i = 0; i < 5000 && server->PeersRefused() == 0; ++i)
        ::usleep(1000);
    EXPECT_EQ(server->PeersRefused(), 1u);
    EXPECT_EQ(service.calls.load(), 0u);

    // A server of another user is not trusted with our calls.
    const fs::path theirs = fs::path(std::getenv("JOV_ROOT")) / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), kStranger, kStranger), 0);
    SpawnOptions serve;
    serve.arguments = {"serve", theirs.string(), std::to_string(kStranger)};
    pid = SpawnProcess(RPC_TOY_PEER, serve);
    ASSERT_GT(pid, 0);
    const fs::path theirSocket = theirs / "run" / "toy";
    for (int i = 0; i < 3000 && !fs::exists(theirSocket); ++i)
        ::usleep(1000);
    ASSERT_TRUE(fs::exists(theirSocket));
    RpcBinding binding(theirSocket, RpcToy::Interface(), Guarded());
    try {
        binding.Call(RpcToy::kLastNote, {});
        ADD_FAILURE() << "a stranger's server was trusted";
    } catch (const RpcError& e) {
        EXPECT_NE(std::string(e.what()).find("not ours"), std::string::npos) << e.what();
    }
    SignalProcess(pid, SIGKILL);
    WaitProcess(pid, kGuardMs);
}
