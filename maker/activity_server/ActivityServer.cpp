#include "ActivityServer.h"

#include <csignal>
#include <unistd.h>

namespace {

// A block sent as present but empty still reaches the library as a pointer, not as NULL.
const std::uint8_t kEmptyBlock[1] = {0};

const void* BlockOf(const std::optional<std::vector<std::uint8_t>>& block)
{
    if (!block)
        return nullptr;
    return block->empty() ? kEmptyBlock : block->data();
}

} // namespace

ActivityServer::ActivityServer(std::optional<std::uint32_t> forcedLoadAnswer)
    : m_forcedLoadAnswer(forcedLoadAnswer)
{
}

ActivityServer::~ActivityServer() = default;

std::uint32_t ActivityServer::LoadActivity(const std::u16string& path)
{
    std::lock_guard lock(m_loadLock);
    if (++m_loadCalls > 1 && m_forcedLoadAnswer)
        return *m_forcedLoadAnswer;
    if (CActivityDllHost* host = Loaded())
        return host->Path() == path ? 0 : P_ERR_LOAD; // one server serves one library
    // A longer path would be cut short and name another file.
    if (path.size() >= CActivityDllHost::kPathUnits)
        return P_ERR_LOAD;
    auto host = std::make_unique<CActivityDllHost>(path);
    const std::uint32_t r = host->Load();
    if (r != 0)
        return r; // the library (loaded when only its start-up failed) goes with the host
    m_host = std::move(host);
    m_loaded.store(m_host.get(), std::memory_order_release);
    return 0;
}

std::uint32_t ActivityServer::Connect(std::uint32_t type, std::uint32_t* index)
{
    CActivityDllHost* host = Loaded();
    if (!host)
        return P_ERR_NOT_BOUND;
    std::int32_t connected = 0; // what travels back when the library connected nothing
    const std::uint32_t r = host->Connect(type, &connected);
    *index = static_cast<std::uint32_t>(connected);
    return r;
}

std::uint32_t ActivityServer::Disconnect(std::uint32_t index)
{
    CActivityDllHost* host = Loaded();
    return host ? host->Disconnect(static_cast<std::int32_t>(index)) : P_ERR_NOT_BOUND;
}

std::uint32_t ActivityServer::StartAction(const ActivityServerRpc::StartActionCall& c)
{
    CActivityDllHost* host = Loaded();
    if (!host)
        return P_ERR_NOT_BOUND;
    // c.path holds the whole array and a terminator after it, so an array without one stays bounded.
    return host->StartAction(c.index, c.action, c.path.c_str(), c.value4, c.value5, c.value6, c.dataSize,
                             BlockOf(c.data), c.secondSize, BlockOf(c.second));
}

std::uint32_t ActivityServer::StartActionErrorText(const ActivityServerRpc::StartActionCall& c, char16_t* errorText)
{
    CActivityDllHost* host = Loaded();
    if (!host)
        return P_ERR_NOT_BOUND;
    return host->StartActionErrorText(c.index, c.action, c.path.c_str(), c.value4, c.value5, c.value6, c.dataSize,
                                      BlockOf(c.data), c.secondSize, BlockOf(c.second), errorText);
}

std::uint32_t ActivityServer::AbortAction(std::uint32_t index)
{
    CActivityDllHost* host = Loaded();
    return host ? host->AbortAction(static_cast<std::int32_t>(index)) : P_ERR_NOT_BOUND;
}

std::uint32_t ActivityServer::GetStatus(std::uint32_t index, std::uint32_t timeoutMs, std::uint32_t* length,
                                        std::uint8_t* buffer)
{
    CActivityDllHost* host = Loaded();
    return host ? host->GetStatus(static_cast<std::int32_t>(index), timeoutMs, length, buffer) : P_ERR_NOT_BOUND;
}

void ActivityServer::Shutdown()
{
    // The main thread waits for this signal; every other thread blocks it.
    ::kill(::getpid(), SIGTERM);
}

void ActivityServer::CleanupLibrary()
{
    if (CActivityDllHost* host = Loaded())
        host->Cleanup();
}
