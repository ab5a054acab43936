/*
 * Encodes and decodes the IActivityServer procedures for both ends of one binding. The request
 * builders lay out each body field by field. The client stub sends that body through m_binding and
 * reads the reply in the same order. Dispatch reads a request in that order, calls the handler and
 * writes the reply that the stub expects. The field order of StartActionRequest, ReadStartAction,
 * Dispatch and the stub's reply readers must therefore change together. Where a procedure has
 * outputs, its reply carries them before the 32-bit return value.
 */
#include "protocol/ActivityServerRpc.h"

#include <cstdio>
#include <cstring>

#include "platform/RpcMarshal.h"

namespace ActivityServerRpc {
namespace {

using Jov::Platform::RpcError;
using Jov::Platform::RpcReader;
using Jov::Platform::RpcServer;
using Jov::Platform::RpcWriter;

// Reply body of every procedure whose only output is its return value; ReturnOnly reads it on the
// client side.
RpcServer::Reply ReturnReply(std::uint32_t result)
{
    RpcWriter out;
    out.U32(result);
    return {Jov::Platform::kRpcOk, std::move(out.Body())};
}

// Mirrors StartActionRequest field by field, each size read before its block so UniqueBytes knows
// how much to take; kStartActionErrorText reads its text right after these fields, so this prefix
// must stay identical in both procedures.
StartActionCall ReadStartAction(RpcReader& in)
{
    StartActionCall c;
    c.index = in.U32();
    c.action = in.U32();
    c.path = in.FixedWide(kPathUnits);
    c.value4 = in.U32();
    c.value5 = in.U32();
    c.value6 = in.U32();
    c.dataSize = in.U32();
    c.data = in.UniqueBytes(c.dataSize);
    c.secondSize = in.U32();
    c.second = in.UniqueBytes(c.secondSize);
    return c;
}

} // namespace

const Jov::Platform::RpcInterfaceId& Interface()
{
    // A function-local static, so the uuid is parsed once, on first use, with initialisation made
    // thread-safe by the language; the interface version is 1.0.
    static const Jov::Platform::RpcInterfaceId id{*Jov::Platform::ParseRpcUuid(kInterfaceUuid), 1, 0};
    return id;
}

std::string EndpointName(std::uint32_t processId)
{
    char name[32];
    // For process id 0x1234 this gives "JOV_ACTIVITY_PROCID_00001234": 20 prefix characters, at
    // most 8 hex digits for a u32 and the terminator make 29, within the 32-byte array.
    std::snprintf(name, sizeof name, "JOV_ACTIVITY_PROCID_%08X", processId);
    return name;
}

std::vector<std::uint8_t> ConnectRequest(std::uint32_t type)
{
    RpcWriter w;
    w.U32(type);
    return std::move(w.Body());
}

std::vector<std::uint8_t> IndexRequest(std::uint32_t index)
{
    RpcWriter w;
    w.U32(index);
    return std::move(w.Body());
}

// Without errorText the body ends after the second block, the kStartAction layout; with it,
// kErrorTextUnits units follow, the kStartActionErrorText layout.
std::vector<std::uint8_t> StartActionRequest(std::uint32_t index, std::uint32_t action, const char16_t* path,
                                             std::uint32_t value4, std::uint32_t value5, std::uint32_t value6,
                                             std::uint32_t dataSize, const void* data, std::uint32_t secondSize,
                                             const void* secondBlock, const char16_t* errorText)
{
    RpcWriter w;
    w.U32(index);
    w.U32(action);
    // The path always occupies kPathUnits units on the wire, however short its text.
    w.FixedWide(path, kPathUnits);
    w.U32(value4);
    w.U32(value5);
    w.U32(value6);
    w.U32(dataSize);
    // The block travels apart from its size, so the server can tell a NULL pointer (an empty
    // optional in StartActionCall) from a zero-length block.
    w.UniqueBytes(data, dataSize);
    w.U32(secondSize);
    w.UniqueBytes(secondBlock, secondSize);
    if (errorText != nullptr)
        w.FixedWide(errorText, kErrorTextUnits);
    return std::move(w.Body());
}

std::vector<std::uint8_t> GetStatusRequest(std::uint32_t index, std::uint32_t timeoutMs, std::uint32_t capacity)
{
    RpcWriter w;
    w.U32(index);
    w.U32(timeoutMs);
    w.U32(capacity);
    return std::move(w.Body());
}

std::vector<std::uint8_t> LoadActivityRequest(std::u16string_view path)
{
    RpcWriter w;
    w.String(path);
    return std::move(w.Body());
}

std::uint32_t ReturnOnly(std::span<const std::uint8_t> reply)
{
    RpcReader in(reply);
    const std::uint32_t r = in.U32();
    in.End();
    return r;
}

// Every case reads all of its fields and calls in.End() before the handler runs, so a body with
// missing or extra bytes never reaches the handler.
RpcServer::Reply Dispatch(IActivityServerHandler& handler, std::uint16_t proc, std::span<const std::uint8_t> body)
{
    RpcReader in(body);
    switch (proc) {
    case kConnect: {
        const std::uint32_t type = in.U32();
        in.End();
        std::uint32_t index = 0;
        const std::uint32_t r = handler.Connect(type, &index);
        RpcWriter out;
        // Index before return value, the order ActivityServerClient::Connect reads them back.
        out.U32(index);
        out.U32(r);
        return {Jov::Platform::kRpcOk, std::move(out.Body())};
    }
    case kDisconnect:
    case kAbortAction: {
        const std::uint32_t index = in.U32();
        in.End();
        // Both procedures share the IndexRequest body; proc picks the handler method.
        return ReturnReply(proc == kDisconnect ? handler.Disconnect(index) : handler.AbortAction(index));
    }
    case kStartAction: {
        const StartActionCall call = ReadStartAction(in);
        in.End();
        return ReturnReply(handler.StartAction(call));
    }
    case kStartActionErrorText: {
        const StartActionCall call = ReadStartAction(in);
        // Copied into a writable string because the handler takes char16_t*; nothing written there
        // is sent back.
        std::u16string errorText = in.FixedWide(kErrorTextUnits);
        in.End();
        return ReturnReply(handler.StartActionErrorText(call, errorText.data()));
    }
    case kGetStatus: {
        const std::uint32_t index = in.U32();
        const std::uint32_t timeoutMs = in.U32();
        const std::uint32_t capacity = in.U32();
        in.End();
        // The capacity comes from the client, so it is bounded before the allocation below sizes
        // itself by it.
        if (capacity > kMaxStatusCapacity)
            return {Jov::Platform::kRpcBadStubData, {}};
        // vector zero-fills, which the handler contract relies on.
        std::vector<std::uint8_t> buffer(capacity);
        std::uint32_t length = capacity;
        const std::uint32_t r = handler.GetStatus(index, timeoutMs, &length, buffer.data());
        // The record travels only when there is one and it fits what was asked for.
        const std::uint32_t count = r == 0 && length <= capacity ? length : 0;
        RpcWriter out;
        out.U32(length);
        out.U32(count);
        out.Bytes(std::span(buffer.data(), count));
        out.U32(r);
        return {Jov::Platform::kRpcOk, std::move(out.Body())};
    }
    case kLoadActivity: {
        const std::u16string path = in.String();
        in.End();
        return ReturnReply(handler.LoadActivity(path));
    }
    case kShutdown:
        // The reply is empty because the client sends Shutdown one-way and never reads it.
        in.End();
        handler.Shutdown();
        return {Jov::Platform::kRpcOk, {}};
    default:
        // Procedure 6 falls here along with any unknown number.
        return {Jov::Platform::kRpcProcOutOfRange, {}};
    }
}

ActivityServerClient::ActivityServerClient(std::uint32_t serverProcessId, bool startedByUs, std::uint32_t replyTimeLimitMs)
{
    Jov::Platform::RpcBinding::Options options;
    // Only a server we started is pinned to its process id, giving the header's rule that only
    // that process may answer; otherwise 0 is passed.
    options.serverPid = startedByUs ? static_cast<pid_t>(serverProcessId) : 0;
    options.replyTimeLimitMs = replyTimeLimitMs;
    m_binding = std::make_unique<Jov::Platform::RpcBinding>(
        Jov::Platform::RpcEndpointPath(EndpointName(serverProcessId)), Interface(), options);
}

ActivityServerClient::ActivityServerClient(std::filesystem::path endpoint, Jov::Platform::RpcBinding::Options options)
    : m_binding(std::make_unique<Jov::Platform::RpcBinding>(std::move(endpoint), Interface(), options))
{
}

std::uint32_t ActivityServerClient::Connect(std::uint32_t type, std::uint32_t* index, ReplyLimit replyLimitMs)
{
    const auto reply = m_binding->Call(kConnect, ConnectRequest(type), replyLimitMs);
    RpcReader in(reply);
    const std::uint32_t outIndex = in.U32();
    const std::uint32_t r = in.U32();
    // *index is written only after the whole reply has been read and checked, so a malformed reply
    // throws with *index untouched.
    in.End();
    *index = outIndex;
    return r;
}

std::uint32_t ActivityServerClient::Disconnect(std::uint32_t index, ReplyLimit replyLimitMs)
{
    return ReturnOnly(m_binding->Call(kDisconnect, IndexRequest(index), replyLimitMs));
}

std::uint32_t ActivityServerClient::StartAction(std::uint32_t index, std::uint32_t action, const char16_t* path,
                                                std::uint32_t value4, std::uint32_t value5, std::uint32_t value6,
                                                std::uint32_t dataSize, const void* data, std::uint32_t secondSize,
                                                const void* secondBlock)
{
    // No per-call limit parameter, so the binding's default reply limit applies.
    return ReturnOnly(m_binding->Call(kStartAction, StartActionRequest(index, action, path, value4, value5, value6,
                                                                       dataSize, data, secondSize, secondBlock)));
}

std::uint32_t ActivityServerClient::StartActionErrorText(std::uint32_t index, std::uint32_t action,
                                                         const char16_t* path, std::uint32_t value4,
                                                         std::uint32_t value5, std::uint32_t value6,
                                                         std::uint32_t dataSize, const void* data,
                                                         std::uint32_t secondSize, const void* secondBlock,
                                                         const char16_t* errorText)
{
    // A null errorText is replaced by an empty text, because passing null would leave the text
    // field out and produce the kStartAction body under the kStartActionErrorText number.
    static const char16_t kNoText[1] = {0};
    return ReturnOnly(m_binding->Call(
        kStartActionErrorText, StartActionRequest(index, action, path, value4, value5, value6, dataSize, data,
                                                  secondSize, secondBlock, errorText ? errorText : kNoText)));
}

std::uint32_t ActivityServerClient::AbortAction(std::uint32_t index, ReplyLimit replyLimitMs)
{
    return ReturnOnly(m_binding->Call(kAbortAction, IndexRequest(index), replyLimitMs));
}

std::uint32_t ActivityServerClient::GetStatus(std::uint32_t index, std::uint32_t timeoutMs, std::uint32_t* length,
                                              void* buffer, ReplyLimit replyLimitMs)
{
    // On entry *length is the caller's buffer capacity, sent so the server never returns more.
    const std::uint32_t capacity = *length;
    const auto reply = m_binding->Call(kGetStatus, GetStatusRequest(index, timeoutMs, capacity), replyLimitMs);
    RpcReader in(reply);
    const std::uint32_t outLength = in.U32();
    const std::uint32_t count = in.U32();
    // Checked before any copy: a count above capacity would overrun the caller's buffer.
    if (count > capacity)
        throw RpcError("GetStatus reply larger than the buffer", Jov::Platform::kRpcBadStubData);
    const auto bytes = in.Bytes(count);
    const std::uint32_t r = in.U32();
    in.End();
    // Only count bytes are copied; outLength may exceed capacity, reporting the record's size
    // while the buffer stays unchanged.
    if (count != 0)
        std::memcpy(buffer, bytes.data(), count);
    *length = outLength;
    return r;
}

std::uint32_t ActivityServerClient::LoadActivity(std::u16string_view path, ReplyLimit replyLimitMs)
{
    return ReturnOnly(m_binding->Call(kLoadActivity, LoadActivityRequest(path), replyLimitMs));
}

void ActivityServerClient::Shutdown()
{
    // No reply is awaited, so nothing is read back.
    m_binding->CallOneWay(kShutdown, {});
}

} // namespace ActivityServerRpc
