// Local RPC over the toy interface: calls side by side on one binding with connections reused, one-way
// calls, endpoints that cannot be used, peers of another user (as root only), and a server that keeps
// serving when peers crowd it, announce large bodies, or come while it is out of descriptors or threads.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>

#include "RpcToy.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "tests/support/Eventually.h"
#include "tests/support/FolderOthersReach.h"
#include "tests/support/ThreadCount.h"

namespace {

using namespace Jov::Platform;
using Jov::Test::Eventually;
namespace fs = std::filesystem;

constexpr std::uint32_t kGuardMs = 30000; // a guard against a hanging call, not a measure
constexpr uid_t kStranger = 65534;

class LocalRpc : public ::testing::Test {
protected:
    void SetUp() override { Serve(); }

    // Serves the toy interface at "toy" in the state root.
    void Serve()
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

// A peer that speaks only as far as the test wants: a bare connection; -1 when it cannot connect.
int Connect(const fs::path& endpoint)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, endpoint.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the peer's connection was closed by the server (waiting at most kGuardMs).
bool ClosedByServer(int fd)
{
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, kGuardMs) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

double CpuSeconds(clockid_t clock)
{
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double ProcessCpuSeconds() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }
double ThreadCpuSeconds() { return CpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

std::size_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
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
    const Jov::Test::FolderOthersReach others;
    ::setenv("JOV_ROOT", others.Path().c_str(), 1);
    Serve();
    const fs::path endpoint = RpcEndpointPath("toy");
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
    const fs::path theirs = others.Path() / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), kStranger, kStranger), 0);
    SpawnOptions serve;
    serve.arguments = {"serve", theirs.string(), std::to_string(kStranger)};
    pid = SpawnProcess(RPC_TOY_PEER, serve);
    ASSERT_GT(pid, 0);
    const fs::path theirSocket = theirs / "run" / "toy";
    // Listening, not only bound: the socket's name is there a moment before it takes connections.
    ASSERT_TRUE(Eventually([&] {
        const int fd = Connect(theirSocket);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }, std::chrono::milliseconds(kGuardMs)));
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

// Out of descriptors, the server cannot take a waiting peer. It waits for descriptors rather than trying
// again at once (a core spent on nothing), and serves the peer once there are some again.
TEST_F(LocalRpc, AtTheDescriptorLimitTheServerWaitsAndThenServes)
{
    const fs::path endpoint = RpcEndpointPath("toy");
    const auto request = EncodeRpcRequest(RpcToy::Interface(), RpcToy::kLastNote, 0, {});
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    const rlimit lowered{static_cast<rlim_t>(highest + 16), saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Started before the descriptors run out.
    std::atomic<bool> running{false}, go{false}, stop{false};
    double spinner = 0;
    std::thread spin([&] {
        running = true;
        while (!go.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double start = ThreadCpuSeconds();
        while (!stop.load(std::memory_order_relaxed)) {
        }
        spinner = ThreadCpuSeconds() - start;
    });
    while (!running.load())
        std::this_thread::yield();
    // Every descriptor taken but one, which the peer's socket takes.
    std::vector<int> taken;
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;)
        taken.push_back(fd);
    ::close(taken.back());
    taken.pop_back();
    const int peer = Connect(endpoint);
    const bool sent = peer >= 0 && ::send(peer, request.data(), request.size(), MSG_NOSIGNAL) ==
                                       static_cast<ssize_t>(request.size());
    // What the process spends besides a thread that spins all the while: on a busy machine a spinning
    // server gets what that thread gets, one that waits next to nothing.
    const double processBefore = ProcessCpuSeconds();
    go = true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double process = ProcessCpuSeconds() - processBefore;
    // Descriptors back before any thread ends or starts (a sanitizer may need some for that), and at
    // once rather than one by one.
    ::setrlimit(RLIMIT_NOFILE, &saved);
    stop = true;
    spin.join();
    const double others = process - spinner;
    for (int fd : taken)
        ::close(fd);
    ASSERT_TRUE(sent);
    RecordProperty("server_cpu_us", static_cast<int>(others * 1e6));
    RecordProperty("spinning_thread_cpu_us", static_cast<int>(spinner * 1e6));
    EXPECT_LT(others, 0.3 * spinner) << "the server spent " << others << " s of CPU waiting for descriptors, a spinning thread "
                                     << spinner << " s";

    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, kGuardMs), 1);
    std::uint8_t reply[kRpcReplyHeaderSize + 4];
    EXPECT_EQ(::recv(peer, reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
    EXPECT_EQ(reply[0] | reply[1] | reply[2] | reply[3], 0); // status 0
    ::close(peer);
}

// Idle peers beyond the cap cost the server no thread: each one too many is closed at once, and a
// caller is served again once one of the others has gone.
TEST(LocalRpcEndpoint, ConnectionsBeyondTheCapAreClosedAtOnce)
{
    constexpr std::size_t kCap = 3;
    constexpr std::size_t kPeers = 10;
    RpcToy::Service service;
    RpcServer server(
        RpcEndpointPath("capped"), RpcToy::Interface(),
        [&](std::uint16_t proc, std::span<const std::uint8_t> body) { return service.Dispatch(proc, body); }, kCap);
    server.Start();
    const std::size_t threadsBefore = Jov::Test::ThreadsOfThisProcess();
    std::vector<int> peers;
    for (std::size_t i = 0; i < kPeers; ++i)
        peers.push_back(Connect(RpcEndpointPath("capped")));
    ASSERT_TRUE(std::all_of(peers.begin(), peers.end(), [](int fd) { return fd >= 0; }));
    ASSERT_TRUE(Eventually([&] { return server.ConnectionsAccepted() + server.ConnectionsRefused() == kPeers; }));
    EXPECT_EQ(server.ConnectionsAccepted(), kCap);
    EXPECT_LE(Jov::Test::ThreadsOfThisProcess(), threadsBefore + kCap);
    for (std::size_t i = kCap; i < kPeers; ++i)
        EXPECT_TRUE(ClosedByServer(peers[i])) << "peer " << i;

    RpcBinding::Options options;
    options.replyTimeLimitMs = kGuardMs;
    RpcBinding binding(RpcEndpointPath("capped"), RpcToy::Interface(), options);
    EXPECT_THROW(binding.Call(RpcToy::kLastNote, {}), RpcError);
    ::close(peers[0]);
    EXPECT_TRUE(Eventually([&] {
        try {
            binding.Call(RpcToy::kLastNote, {});
            return true;
        } catch (const RpcError&) {
            return false;
        }
    }));
    for (std::size_t i = 1; i < kPeers; ++i)
        ::close(peers[i]);
}

// A server that cannot start a thread for a connection closes that connection and serves on; it does
// not abort. Run as another user, whose thread count a limit can hold (root's it cannot).
TEST(LocalRpcEndpoint, AConnectionWithoutAThreadIsRefusedAndTheServerServesOn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the server as another user";
    const Jov::Test::FolderOthersReach others;
    const fs::path theirs = others.Path() / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), kStranger, kStranger), 0);
    SpawnOptions peer;
    peer.arguments = {"nothreads", theirs.string(), std::to_string(kStranger)};
    const pid_t pid = SpawnProcess(RPC_TOY_PEER, peer);
    ASSERT_GT(pid, 0);
    const auto exit = WaitProcess(pid, kGuardMs);
    ASSERT_TRUE(exit);
    EXPECT_FALSE(exit->signaled) << "signal " << exit->signal;
    EXPECT_EQ(exit->code, 0);
}

// A peer that announces the largest body and sends little of it makes the server commit little: the
// body's buffer grows with the bytes that come.
TEST_F(LocalRpc, AnAnnouncedBodyCommitsNothingBeforeItsBytesCome)
{
    constexpr int kPeers = 8;
    auto frame = EncodeRpcRequest(RpcToy::Interface(), RpcToy::kNote, 0, {});
    for (int i = 0; i < 4; ++i)
        frame[28 + i] = static_cast<std::uint8_t>(kRpcMaxBody >> (8 * i));
    frame.resize(frame.size() + 1024, 0x5A);
    const std::size_t before = ResidentBytes();
    std::vector<int> peers;
    for (int i = 0; i < kPeers; ++i) {
        const int fd = Connect(RpcEndpointPath("toy"));
        ASSERT_GE(fd, 0);
        peers.push_back(fd);
        ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    }
    // The server has read all that was sent once nothing of it is left queued on our side.
    for (int fd : peers)
        ASSERT_TRUE(Eventually([fd] {
            int queued = -1;
            return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
        }));
    const std::size_t after = ResidentBytes();
    RecordProperty("resident_growth_kib", static_cast<int>((after > before ? after - before : 0) / 1024));
    EXPECT_LT(after > before ? after - before : 0, std::size_t{kRpcMaxBody})
        << kPeers << " peers announcing " << kRpcMaxBody << " bytes each";
    for (int fd : peers)
        ::close(fd);
    EXPECT_EQ(service.calls.load(), 0u);
}
