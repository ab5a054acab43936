// Two processes bounce a turn over two named events: the bare cost of one round trip between a client
// and the service, below everything the service adds.
#include "platform/NamedEvent.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace Jov::Platform;

static void BM_NamedEventPingPong(benchmark::State& state)
{
    auto ping = NamedEvent::Create("Global\\JovBench_PING", NamedEvent::Reset::Auto);
    auto pong = NamedEvent::Create("Global\\JovBench_PONG", NamedEvent::Reset::Auto);
    if (!ping || !pong) {
        state.SkipWithError("cannot make the events");
        return;
    }
    const pid_t peer = ::fork();
    if (peer == 0) {
        auto in = NamedEvent::Open("Global\\JovBench_PING");
        auto out = NamedEvent::Open("Global\\JovBench_PONG");
        // The parent's kill ends this loop; the bound only keeps an orphan from living on.
        while (in && out && in->Wait(10000))
            out->Set();
        ::_exit(0);
    }
    for (auto _ : state) {
        ping->Set();
        if (!pong->Wait(10000)) {
            state.SkipWithError("peer did not answer");
            break;
        }
    }
    ::kill(peer, SIGKILL);
    ::waitpid(peer, nullptr, 0);
}
BENCHMARK(BM_NamedEventPingPong);

BENCHMARK_MAIN();
