// JOVActi1Sv: runs one activity library out of the host program's process and serves IActivityServer
// on the endpoint named with its own process id. It ends on Shutdown, on SIGTERM or SIGINT, and when
// the process that started it is gone; the end is bounded even when a library call never returns.
// Nothing is written to stdout; errors are one line on stderr.
//
// Test knobs, read by this program only: JOVACTI1SV_LISTEN_DELAY_MS (wait before listening, at most
// 60 s) and JOVACTI1SV_LOAD_ANSWER (what LoadActivity answers after its first call).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "ActivityServer.h"
#include "platform/Event.h"
#include "platform/LocalRpc.h"

namespace {

constexpr long kParentLookMs = 200;       // how often the parent is looked for
constexpr std::uint32_t kCleanupLimitMs = 5000; // DLL_Cleanup may take this long
constexpr std::uint32_t kJoinLimitMs = 5000;    // calls still inside the library after the clean-up
constexpr unsigned long kMaxListenDelayMs = 60000;

std::optional<std::uint32_t> EnvNumber(const char* name)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return std::nullopt;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 0);
    if (*end != '\0')
        return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

void Fail(const char* what)
{
    std::fprintf(stderr, "JOVActi1Sv: %s\n", what);
}

} // namespace

int main()
{
    // Signals that end the program are taken by the main thread only, with a bounded wait.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    const pid_t parent = ::getppid();

    // A request to end that comes while the start is delayed ends the program at once.
    if (const auto delay = EnvNumber("JOVACTI1SV_LISTEN_DELAY_MS")) {
        const unsigned long ms = std::min<unsigned long>(*delay, kMaxListenDelayMs);
        const timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        if (::sigtimedwait(&endSignals, nullptr, &wait) > 0)
            return 0;
    }

    ActivityServer service(EnvNumber("JOVACTI1SV_LOAD_ANSWER"));
    std::optional<Jov::Platform::RpcServer> server;
    try {
        server.emplace(Jov::Platform::RpcEndpointPath(ActivityServerRpc::EndpointName(static_cast<std::uint32_t>(::getpid()))),
                       ActivityServerRpc::Interface(),
                       [&service](std::uint16_t proc, std::span<const std::uint8_t> body) {
                           // An exception out of the library fails that call, not the whole server.
                           try {
                               return ActivityServerRpc::Dispatch(service, proc, body);
                           } catch (const Jov::Platform::RpcError&) {
                               throw;
                           } catch (...) {
                               return Jov::Platform::RpcServer::Reply{Jov::Platform::kRpcCallFailed, {}};
                           }
                       });
        server->Start();
    } catch (const Jov::Platform::RpcError& e) {
        Fail(e.what());
        return 1;
    }

    const timespec look{0, kParentLookMs * 1000000L};
    for (;;) {
        const int s = ::sigtimedwait(&endSignals, nullptr, &look);
        if (s > 0)
            break;
        if (::getppid() != parent)
            break; // the host that started us is gone: nobody will ask us to end
    }

    server->StopListening();
    // The library's clean-up ends its running actions, so calls waiting in it return.
    Jov::Platform::Event cleaned(Jov::Platform::Event::Reset::Manual);
    std::thread cleanup([&] {
        service.CleanupLibrary();
        cleaned.Set();
    });
    if (!cleaned.Wait(kCleanupLimitMs)) {
        Fail("the activity library's clean-up does not return; ending without it");
        server->Stop(0); // removes the socket
        std::_Exit(0);
    }
    cleanup.join();
    if (!server->Stop(kJoinLimitMs)) {
        Fail("a call into the activity library does not return; ending without it");
        std::_Exit(0);
    }
    server.reset();
    return 0;
}
