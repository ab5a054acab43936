// The other end of the local RPC tests, able to run as another user:
//   rpc_toy_peer call <socket path> <uid>      sends a kLastNote request as uid without checking the server;
//                                              exit 0 answered, 3 the connection closed without a reply
//   rpc_toy_peer serve <state folder> <uid>    serves the toy interface at "toy" as uid for up to 60 s
//   rpc_toy_peer nothreads <state folder> <uid> serves "toy" as uid and calls it while no thread can start
//                                              (RLIMIT_NPROC), then once threads can start again; exit 0
//                                              refused then served, 4 answered without a thread, 5 not
//                                              served afterwards
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "RpcToy.h"
#include "platform/Environment.h"

namespace {

// The toy interface served at "toy" in the run folder of that state folder.
std::unique_ptr<Jov::Platform::RpcServer> ServeToy(RpcToy::Service& service, const char* stateFolder)
{
    ::setenv("JOV_ROOT", stateFolder, 1);
    auto server = std::make_unique<Jov::Platform::RpcServer>(
        Jov::Platform::RpcEndpointPath("toy"), RpcToy::Interface(),
        [&service](std::uint16_t proc, std::span<const std::uint8_t> body) { return service.Dispatch(proc, body); });
    server->Start();
    return server;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const std::string mode = argv[1];
    const auto uid = static_cast<uid_t>(std::strtoul(argv[3], nullptr, 10));
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
        std::perror("rpc_toy_peer: setuid");
        return 2;
    }
    try {
        if (mode == "call") {
            // Raw, so that only the server's own check can refuse the call.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, argv[2], sizeof a.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                std::perror("rpc_toy_peer: connect");
                return 2;
            }
            const auto frame = Jov::Platform::EncodeRpcRequest(RpcToy::Interface(), RpcToy::kLastNote, 0, {});
            if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0)
                return 3;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 30000) != 1)
                return 2;
            std::uint8_t reply[Jov::Platform::kRpcReplyHeaderSize];
            return ::recv(fd, reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply) ? 0 : 3;
        }
        if (mode == "serve") {
            RpcToy::Service service;
            const auto server = ServeToy(service, argv[2]);
            std::this_thread::sleep_for(std::chrono::seconds(60));
            return 0;
        }
        if (mode == "nothreads") {
            RpcToy::Service service;
            const auto server = ServeToy(service, argv[2]);
            Jov::Platform::RpcBinding::Options options;
            options.replyTimeLimitMs = 30000;
            rlimit threads{};
            ::getrlimit(RLIMIT_NPROC, &threads);
            const rlimit none{1, threads.rlim_max}; // this process alone has more tasks than that
            ::setrlimit(RLIMIT_NPROC, &none);
            try {
                Jov::Platform::RpcBinding(Jov::Platform::RpcEndpointPath("toy"), RpcToy::Interface(), options)
                    .Call(RpcToy::kLastNote, {});
                return 4;
            } catch (const Jov::Platform::RpcError&) {
            }
            ::setrlimit(RLIMIT_NPROC, &threads);
            try {
                Jov::Platform::RpcBinding(Jov::Platform::RpcEndpointPath("toy"), RpcToy::Interface(), options)
                    .Call(RpcToy::kLastNote, {});
            } catch (const Jov::Platform::RpcError&) {
                return 5;
            }
            return server->ConnectionsRefused() == 1 ? 0 : 5;
        }
    } catch (const Jov::Platform::RpcError& e) {
        std::fprintf(stderr, "rpc_toy_peer: %s\n", e.what());
        return 3;
    }
    return 2;
}
