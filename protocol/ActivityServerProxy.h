// A slot's host that runs its activity library in the activity server program JOVActi1Sv: the action
// thread and the polling of CActivityDllHost, with every call into the library made over local RPC to
// the server of the library's path. Slots naming the same path share one server, which is started by
// the first of them and shut down when the last one lets go.
//
// No library is loaded here, so the entry points stay NULL: the actions go by StartAction, no error
// text comes back, and a version query answers P_ERR_NOT_BOUND. Any failed call answers
// P_ERR_EXCEPTION, so a server that went away is a failure the host sees, never a hang. A server that
// stays but does not answer is no hang either: every call but the action's own waits a limited time for
// its reply, past which the server is taken for hung and ended (which also ends the action's call). No
// call is made while the module mutex is held, so a hung server holds up only its own slots.
#pragma once

#include <memory>

#include "protocol/ActivityDllHost.h"
#include "protocol/ActivityServerRpc.h"
#include "protocol/ActivityServerTable.h"

class CActivityServerProxy : public CActivityDllHost {
public:
    static constexpr int kLoadTries = 20;
    static constexpr std::uint32_t kLoadTryMs = 100;
    // How long a reply may take: loading the library (and the calls of the same weight, connect and
    // abort); closing a slot (its action's end, then its disconnection, each); a status fetch beyond
    // the caller's own wait. The action itself runs as long as it does: a hung server is found by the
    // slot's next status fetch or by its close.
    static constexpr std::uint32_t kLoadReplyLimitMs = 15000;
    static constexpr std::uint32_t kCloseReplyLimitMs = 20000;
    static constexpr std::uint32_t kStatusReplyMarginMs = 5000;

    explicit CActivityServerProxy(std::u16string_view path);
    ~CActivityServerProxy() override;

    // Starts the path's server or joins it, then asks it to load the library. As for a library in
    // process, a server that cannot be started or bound still answers 0; the calls then fail.
    std::uint32_t Load() override;
    std::uint32_t StartAction(std::uint32_t index, std::uint32_t action, const char16_t* path, std::uint32_t value4,
                              std::uint32_t value5, std::uint32_t value6, std::uint32_t dataSize, const void* data,
                              std::uint32_t secondSize, const void* secondBlock) override;
    // Ends the action, closes the slot's connection in the server, then lets go of the server. 0, or
    // P_ERR_EXCEPTION when the server had to be ended as hung.
    std::uint32_t Unload() override;
    std::uint32_t Startup() override { return 0; }
    std::uint32_t Cleanup() override { return 0; }
    std::uint32_t Connect(std::uint32_t type, std::int32_t* index) override;
    std::uint32_t DisconnectAfterAction(std::int32_t index) override;
    std::uint32_t Disconnect(std::int32_t index) override;
    std::uint32_t StartActionErrorText(std::uint32_t index, std::uint32_t action, const char16_t* path,
                                       std::uint32_t value4, std::uint32_t value5, std::uint32_t value6,
                                       std::uint32_t dataSize, const void* data, std::uint32_t secondSize,
                                       const void* secondBlock, char16_t* errorText) override;
    std::uint32_t AbortAction(std::int32_t index) override;
    std::uint32_t GetStatus(std::int32_t index, std::uint32_t timeoutMs, std::uint32_t* length, void* buffer) override;

protected:
    bool StatusCallFailed() const override { return m_statusCallFailed; }

private:
    // Gives back this proxy's user of its server (shutting the server down when it was the last) and
    // the binding. Takes ModuleMutex() for the count only.
    void Release();
    // The call's answer; P_ERR_EXCEPTION when it failed, at once for a server already found hung.
    template <typename Call>
    std::uint32_t Remote(Call&& call);

    // The server this proxy is a user of; at most one user is held, and released once. Set and cleared
    // by this proxy's Load and Unload only; the users count in it is guarded by ModuleMutex().
    std::shared_ptr<ActivityServer> m_server;
    // The binding; made by Load and dropped by Unload while no action thread runs.
    std::unique_ptr<ActivityServerRpc::ActivityServerClient> m_client;
    bool m_statusCallFailed = false; // the host thread's last GetStatus could not be made
};
