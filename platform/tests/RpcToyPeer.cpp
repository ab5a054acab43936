// The other end of the local RPC tests, able to run as another user:
//   rpc_toy_peer call <socket path> <uid>      calls kLastNote as uid; exit 0 answered, 3 refused or failed
//   rpc_toy_peer serve <state folder> <uid>    serves the toy interface at "toy" as uid for up to 60 s
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include "RpcToy.h"
#include "platform/Environment.h"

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
            Jov::Platform::RpcBinding binding(argv[2], RpcToy::Interface());
            binding.Call(RpcToy::kLastNote, {});
            return 0;
        }
        if (mode == "serve") {
            ::setenv("JOV_ROOT", argv[2], 1);
            RpcToy::Service service;
            Jov::Platform::RpcServer server(Jov::Platform::RpcEndpointPath("toy"), RpcToy::Interface(),
                                            [&](std::uint16_t proc, std::span<const std::uint8_t> body) {
                                                return service.Dispatch(proc, body);
                                            });
            server.Start();
            std::this_thread::sleep_for(std::chrono::seconds(60));
            return 0;
        }
    } catch (const Jov::Platform::RpcError& e) {
        std::fprintf(stderr, "rpc_toy_peer: %s\n", e.what());
        return 3;
    }
    return 2;
}
