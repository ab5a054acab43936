// The RPC interface IActivityServer between the protocol library and the activity server program, which
// runs an activity library in a process of its own: its identity, the endpoint name of a server, the
// request and reply bodies of each procedure (protocol/LocalRpc.md), the client stub and the server's
// dispatch. Procedure 6 is not part of the interface and procedure 8 is one-way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/LocalRpc.h"

namespace ActivityServerRpc {

enum Proc : std::uint16_t {
    kConnect = 0,
    kDisconnect = 1,
    kStartAction = 2,
    kStartActionErrorText = 3,
    kAbortAction = 4,
    kGetStatus = 5,
    kLoadActivity = 7,
    kShutdown = 8,
};

inline constexpr std::string_view kInterfaceUuid = "ef1cde35-6afb-40d1-a3a2-5ce3186846c8";
inline constexpr std::size_t kPathUnits = 260;       // the action's path, a wide array of exactly this size
inline constexpr std::size_t kErrorTextUnits = 1024; // the error-text buffer sent with proc 3
// The largest status buffer a GetStatus call may ask the server for.
inline constexpr std::uint32_t kMaxStatusCapacity = Jov::Platform::kRpcMaxBody;

const Jov::Platform::RpcInterfaceId& Interface(); // v1.0
// "JOV_ACTIVITY_PROCID_%08X": the endpoint of the server with that process id.
std::string EndpointName(std::uint32_t processId);

// The parameters of StartAction (and the first ones of StartActionErrorText) as they travel.
struct StartActionCall {
    std::uint32_t index = 0;
    std::uint32_t action = 0;
    std::u16string path; // kPathUnits units, as sent (zero-filled after the text)
    std::uint32_t value4 = 0;
    std::uint32_t value5 = 0;
    std::uint32_t value6 = 0;
    std::uint32_t dataSize = 0;
    std::optional<std::vector<std::uint8_t>> data; // empty: the pointer was NULL
    std::uint32_t secondSize = 0;
    std::optional<std::vector<std::uint8_t>> second;
};

// Request bodies, in parameter order.
std::vector<std::uint8_t> ConnectRequest(std::uint32_t type);
std::vector<std::uint8_t> IndexRequest(std::uint32_t index); // Disconnect, AbortAction
std::vector<std::uint8_t> StartActionRequest(std::uint32_t index, std::uint32_t action, const char16_t* path,
                                             std::uint32_t value4, std::uint32_t value5, std::uint32_t value6,
                                             std::uint32_t dataSize, const void* data, std::uint32_t secondSize,
                                             const void* secondBlock, const char16_t* errorText = nullptr);
std::vector<std::uint8_t> GetStatusRequest(std::uint32_t index, std::uint32_t timeoutMs, std::uint32_t capacity);
std::vector<std::uint8_t> LoadActivityRequest(std::u16string_view path);

// What the server program does for each procedure; the dispatch below has checked and decoded the
// request. Each answers the procedure's 32-bit return value.
class IActivityServerHandler {
public:
    virtual ~IActivityServerHandler() = default;
    virtual std::uint32_t Connect(std::uint32_t type, std::uint32_t* index) = 0;
    virtual std::uint32_t Disconnect(std::uint32_t index) = 0;
    virtual std::uint32_t StartAction(const StartActionCall& call) = 0;
    // errorText: kErrorTextUnits units as sent; nothing written into it travels back.
    virtual std::uint32_t StartActionErrorText(const StartActionCall& call, char16_t* errorText) = 0;
    virtual std::uint32_t AbortAction(std::uint32_t index) = 0;
    // buffer: *length bytes, zero-filled; *length afterwards the record's length.
    virtual std::uint32_t GetStatus(std::uint32_t index, std::uint32_t timeoutMs, std::uint32_t* length,
                                    std::uint8_t* buffer) = 0;
    virtual std::uint32_t LoadActivity(const std::u16string& path) = 0;
    virtual void Shutdown() = 0;
};

// Decodes one request for the handler and encodes its reply body; a malformed body answers
// kRpcBadStubData, procedure 6 and unknown ones kRpcProcOutOfRange, nothing allocated for them.
Jov::Platform::RpcServer::Reply Dispatch(IActivityServerHandler& handler, std::uint16_t proc,
                                         std::span<const std::uint8_t> body);

// The client stub: the calls of the interface over one binding. Every call throws
// Jov::Platform::RpcError when the server cannot be reached, goes away or answers malformed data, and
// Jov::Platform::RpcTimeout when its reply does not come within replyLimitMs (by default the binding's
// limit).
class ActivityServerClient {
public:
    using ReplyLimit = std::optional<std::uint32_t>;

    // Binds to the server with that process id. startedByUs: only that very process may answer.
    ActivityServerClient(std::uint32_t serverProcessId, bool startedByUs,
                         std::uint32_t replyTimeLimitMs = 0xFFFFFFFFu);
    ActivityServerClient(std::filesystem::path endpoint, Jov::Platform::RpcBinding::Options options);

    std::uint32_t Connect(std::uint32_t type, std::uint32_t* index, ReplyLimit replyLimitMs = {});
    std::uint32_t Disconnect(std::uint32_t index, ReplyLimit replyLimitMs = {});
    std::uint32_t StartAction(std::uint32_t index, std::uint32_t action, const char16_t* path, std::uint32_t value4,
                              std::uint32_t value5, std::uint32_t value6, std::uint32_t dataSize, const void* data,
                              std::uint32_t secondSize, const void* secondBlock);
    std::uint32_t StartActionErrorText(std::uint32_t index, std::uint32_t action, const char16_t* path,
                                       std::uint32_t value4, std::uint32_t value5, std::uint32_t value6,
                                       std::uint32_t dataSize, const void* data, std::uint32_t secondSize,
                                       const void* secondBlock, const char16_t* errorText);
    std::uint32_t AbortAction(std::uint32_t index, ReplyLimit replyLimitMs = {});
    // *length: the buffer's capacity on entry, the record's length after the call.
    std::uint32_t GetStatus(std::uint32_t index, std::uint32_t timeoutMs, std::uint32_t* length, void* buffer,
                            ReplyLimit replyLimitMs = {});
    std::uint32_t LoadActivity(std::u16string_view path, ReplyLimit replyLimitMs = {});
    // One-way: returns once the request is sent.
    void Shutdown();

    Jov::Platform::RpcBinding& Binding() { return *m_binding; }

private:
    std::unique_ptr<Jov::Platform::RpcBinding> m_binding;
};

// The return value of a reply body that holds only that; throws RpcError(kRpcBadStubData) otherwise.
std::uint32_t ReturnOnly(std::span<const std::uint8_t> reply);

} // namespace ActivityServerRpc
