#include "protocol/ActivityServerProxy.h"

#include <chrono>
#include <exception>
#include <thread>

#include "platform/DynamicLibrary.h"

namespace {

// An anchor inside this module: the server program is looked for beside it, never on a search path.
void ModuleAnchor() {}

bool Gone(const ActivityServer& server)
{
    return server.unresponsive.load() || server.process->Ended();
}

// Asks the server to end. One that cannot be told (it never listened, or its socket is gone while it
// still runs) is terminated instead; one that can is given the time its clean-up needs.
void EndServer(const ActivityServer& server, ActivityServerRpc::ActivityServerClient* client)
{
    if (Gone(server))
        return; // the reaper takes it
    try {
        if (client != nullptr) {
            client->Shutdown();
        } else {
            ActivityServerRpc::ActivityServerClient(server.processId, true).Shutdown();
        }
        ServerReaper().EndBy(server.process, ActivityServerReaper::kShutdownLimitMs);
    } catch (const std::exception&) {
        ServerReaper().Terminate(server.process);
    }
}

// A server that let a call's limit pass is taken for hung: no call goes to it any more, and it is
// terminated and reaped, which also fails the calls of other slots still waiting for it.
void EndUnresponsive(ActivityServer& server)
{
    if (!server.unresponsive.exchange(true))
        ServerReaper().Terminate(server.process);
}

std::uint32_t StatusReplyLimit(std::uint32_t timeoutMs)
{
    if (timeoutMs >= Jov::Platform::kInfinite - CActivityServerProxy::kStatusReplyMarginMs)
        return Jov::Platform::kInfinite; // the caller waits without limit, and so does its call
    return timeoutMs + CActivityServerProxy::kStatusReplyMarginMs;
}

} // namespace

CActivityServerProxy::CActivityServerProxy(std::u16string_view path) : CActivityDllHost(path) {}

CActivityServerProxy::~CActivityServerProxy()
{
    CActivityServerProxy::Unload();
}

template <typename Call>
std::uint32_t CActivityServerProxy::Remote(Call&& call)
{
    if (!m_client || (m_server && m_server->unresponsive.load()))
        return P_ERR_EXCEPTION;
    try {
        return call(*m_client);
    } catch (const Jov::Platform::RpcTimeout&) {
        if (m_server)
            EndUnresponsive(*m_server);
        return P_ERR_EXCEPTION;
    } catch (const std::exception&) {
        return P_ERR_EXCEPTION;
    }
}

std::uint32_t CActivityServerProxy::Load()
{
    if (m_client)
        return 0;
    // An action of an unbound proxy fails at once; it must be over before the binding changes.
    JoinActionThread();
    std::uint32_t result = 0;
    {
        // Only the table is looked at and changed under the mutex; the calls to the server come after.
        std::lock_guard lock(ModuleMutex());
        ActivityServerTable& table = ServerTable();
        auto entry = table.find(m_path);
        // A server that ended or hung is replaced; its proxies keep their own entry and count.
        if (entry != table.end() && Gone(*entry->second)) {
            table.erase(entry);
            entry = table.end();
        }
        if (entry == table.end()) {
            std::string error;
            auto process = ActivityServerProcess::Start(
                Jov::Platform::ModuleFolderOf(reinterpret_cast<const void*>(&ModuleAnchor)), &error);
            if (!process)
                return result; // unbound: the first request ends with P_ERR_EXCEPTION
            ServerReaper().Watch(process);
            auto server = std::make_shared<ActivityServer>();
            server->users = 1;
            server->processId = static_cast<std::uint32_t>(process->Pid());
            server->process = std::move(process);
            table.emplace(m_path, server);
            m_server = std::move(server);
        } else {
            ++entry->second->users;
            m_server = entry->second;
        }
    }

    try {
        m_client = std::make_unique<ActivityServerRpc::ActivityServerClient>(m_server->processId, true);
    } catch (const std::exception&) {
        Release(); // no proxy keeps a server it cannot reach
        return result;
    }
    for (int attempt = 0; attempt < kLoadTries; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kLoadTryMs));
        result = Remote([&](ActivityServerRpc::ActivityServerClient& c) { return c.LoadActivity(m_path, kLoadReplyLimitMs); });
        if (result == 0)
            break;
        if (result == P_ERR_EXCEPTION) {
            if (m_server && Gone(*m_server))
                break; // a dead or hung server will not answer: the remaining tries could only fail
            continue;
        }
        Release(); // the remaining tries answer P_ERR_EXCEPTION
    }
    return result;
}

void CActivityServerProxy::Release()
{
    std::unique_ptr<ActivityServerRpc::ActivityServerClient> client = std::move(m_client);
    std::shared_ptr<ActivityServer> server = std::move(m_server);
    if (!server)
        return;
    bool last = false;
    {
        std::lock_guard lock(ModuleMutex());
        if (server->users > 0)
            --server->users;
        if (server->users == 0) {
            ActivityServerTable& table = ServerTable();
            if (auto entry = table.find(m_path); entry != table.end() && entry->second == server)
                table.erase(entry);
            last = true;
        }
    }
    if (last)
        EndServer(*server, client.get());
}

std::uint32_t CActivityServerProxy::Unload()
{
    // The action's call into a hung server would keep it (and this close) waiting: past the limit the
    // server is ended, which fails that call.
    if (!WaitActionThread(kCloseReplyLimitMs) && m_server)
        EndUnresponsive(*m_server);
    JoinActionThread();
    // The slot's connection in a shared server would otherwise live on (and a running check with it).
    const std::int32_t index = m_index.exchange(-1, std::memory_order_acq_rel);
    if (index >= 0)
        Disconnect(index);
    for (const std::int32_t forgotten : m_forgottenIndexes)
        Disconnect(forgotten);
    m_forgottenIndexes.clear();
    const bool hung = m_server && m_server->unresponsive.load();
    Release();
    return hung ? P_ERR_EXCEPTION : 0;
}

std::uint32_t CActivityServerProxy::StartAction(std::uint32_t index, std::uint32_t action, const char16_t* path,
                                                std::uint32_t value4, std::uint32_t value5, std::uint32_t value6,
                                                std::uint32_t dataSize, const void* data, std::uint32_t secondSize,
                                                const void* secondBlock)
{
    return Remote([&](ActivityServerRpc::ActivityServerClient& c) {
        return c.StartAction(index, action, path, value4, value5, value6, dataSize, data, secondSize, secondBlock);
    });
}

std::uint32_t CActivityServerProxy::Connect(std::uint32_t type, std::int32_t* index)
{
    return Remote([&](ActivityServerRpc::ActivityServerClient& c) {
        std::uint32_t connected = 0;
        const std::uint32_t r = c.Connect(type, &connected, kLoadReplyLimitMs);
        if (r == 0)
            *index = static_cast<std::int32_t>(connected);
        return r;
    });
}

std::uint32_t CActivityServerProxy::DisconnectAfterAction(std::int32_t index)
{
    JoinActionThread();
    return Disconnect(index);
}

std::uint32_t CActivityServerProxy::Disconnect(std::int32_t index)
{
    return Remote([&](ActivityServerRpc::ActivityServerClient& c) {
        return c.Disconnect(static_cast<std::uint32_t>(index), kCloseReplyLimitMs);
    });
}

std::uint32_t CActivityServerProxy::StartActionErrorText(std::uint32_t index, std::uint32_t action,
                                                         const char16_t* path, std::uint32_t value4,
                                                         std::uint32_t value5, std::uint32_t value6,
                                                         std::uint32_t dataSize, const void* data,
                                                         std::uint32_t secondSize, const void* secondBlock,
                                                         char16_t* errorText)
{
    // Nothing comes back in the text: the server is sent it and fills its own copy.
    return Remote([&](ActivityServerRpc::ActivityServerClient& c) {
        return c.StartActionErrorText(index, action, path, value4, value5, value6, dataSize, data, secondSize,
                                      secondBlock, errorText);
    });
}

std::uint32_t CActivityServerProxy::AbortAction(std::int32_t index)
{
    return Remote([&](ActivityServerRpc::ActivityServerClient& c) {
        return c.AbortAction(static_cast<std::uint32_t>(index), kLoadReplyLimitMs);
    });
}

std::uint32_t CActivityServerProxy::GetStatus(std::int32_t index, std::uint32_t timeoutMs, std::uint32_t* length,
                                              void* buffer)
{
    bool answered = false;
    const std::uint32_t r = Remote([&](ActivityServerRpc::ActivityServerClient& c) {
        const std::uint32_t status =
            c.GetStatus(static_cast<std::uint32_t>(index), timeoutMs, length, buffer, StatusReplyLimit(timeoutMs));
        answered = true;
        return status;
    });
    m_statusCallFailed = !answered;
    return r;
}
