// The activity server program's side of IActivityServer: one activity library, loaded and started by
// the first LoadActivity, whose DLL_ functions the procedures call with the arguments they carry. Calls
// come from several connection threads at once, as the library's own callers would make them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "protocol/ActivityDllHost.h"
#include "protocol/ActivityServerRpc.h"

class ActivityServer : public ActivityServerRpc::IActivityServerHandler {
public:
    // forcedLoadAnswer: what LoadActivity answers after its first call (a test knob); empty: the truth.
    explicit ActivityServer(std::optional<std::uint32_t> forcedLoadAnswer = std::nullopt);
    ~ActivityServer() override;

    std::uint32_t Connect(std::uint32_t type, std::uint32_t* index) override;
    std::uint32_t Disconnect(std::uint32_t index) override;
    std::uint32_t StartAction(const ActivityServerRpc::StartActionCall& call) override;
    std::uint32_t StartActionErrorText(const ActivityServerRpc::StartActionCall& call, char16_t* errorText) override;
    std::uint32_t AbortAction(std::uint32_t index) override;
    std::uint32_t GetStatus(std::uint32_t index, std::uint32_t timeoutMs, std::uint32_t* length,
                            std::uint8_t* buffer) override;
    std::uint32_t LoadActivity(const std::u16string& path) override;
    // Asks the program to end (it waits for SIGTERM-like requests on its main thread).
    void Shutdown() override;

    // DLL_Cleanup of the loaded library; the program calls it once while ending.
    void CleanupLibrary();

private:
    CActivityDllHost* Loaded() const { return m_loaded.load(std::memory_order_acquire); }

    const std::optional<std::uint32_t> m_forcedLoadAnswer;
    std::mutex m_loadLock;
    std::unique_ptr<CActivityDllHost> m_host; // guarded by m_loadLock; lives until the server ends
    std::uint32_t m_loadCalls = 0;            // guarded by m_loadLock
    std::atomic<CActivityDllHost*> m_loaded{nullptr}; // published once the library is loaded and started
};
