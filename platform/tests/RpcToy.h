// A toy interface for the local RPC tests: one call that blocks until another releases it, a one-way
// note and a read of the last note.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Event.h"
#include "platform/LocalRpc.h"
#include "platform/RpcMarshal.h"

namespace RpcToy {

enum Proc : std::uint16_t {
    kWaitForRelease = 0, // blocks until kRelease (or 30 s); answers u32 1 when released
    kRelease = 1,
    kNote = 2,           // one-way: u32 value remembered
    kLastNote = 3,       // answers the remembered u32
};

inline Jov::Platform::RpcInterfaceId Interface()
{
    return {*Jov::Platform::ParseRpcUuid("0b4f6e2a-93c1-4d57-8e2f-1a6c3d9e7b05"), 1, 0};
}

struct Service {
    Jov::Platform::Event released{Jov::Platform::Event::Reset::Manual};
    std::atomic<std::uint32_t> note{0};
    std::atomic<std::uint32_t> calls{0};

    Jov::Platform::RpcServer::Reply Dispatch(std::uint16_t proc, std::span<const std::uint8_t> body)
    {
        calls.fetch_add(1);
        Jov::Platform::RpcReader in(body);
        Jov::Platform::RpcWriter out;
        switch (proc) {
        case kWaitForRelease:
            in.End();
            out.U32(released.Wait(30000) ? 1 : 0);
            break;
        case kRelease:
            in.End();
            released.Set();
            break;
        case kNote:
            note.store(in.U32());
            in.End();
            break;
        case kLastNote:
            in.End();
            out.U32(note.load());
            break;
        default:
            return {Jov::Platform::kRpcProcOutOfRange, {}};
        }
        return {Jov::Platform::kRpcOk, std::move(out.Body())};
    }
};

} // namespace RpcToy
