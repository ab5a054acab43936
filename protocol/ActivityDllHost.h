// Runs one activity library (the DLL_ interface of libSowline.so) inside the host program's process for
// one slot: loads it, keeps one activity connection, runs each action on a thread of its own so the
// export that started it returns at once, and lets the response export poll the connection's status
// records meanwhile. One action runs at a time.
//
// The calls into the library are virtual, in a fixed order, so that a host which runs the library in
// another process can replace them and keep the action thread and the polling.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "activity/frame/SowlineExports.h"
#include "platform/DynamicLibrary.h"
#include "platform/Event.h"
#include "protocol/ActionParams.h"
#include "protocol/ProtocolCodes.h"

// The action entry of libraries that report an error text along with a failed action.
using DLL_StartActionErrorText_t = std::int32_t (*)(std::uint32_t index, std::int32_t action, const char16_t* path,
                                                    std::int32_t bitRate, std::int32_t reserved1,
                                                    std::int32_t reserved2, std::int32_t dataSize, const void* data,
                                                    std::int32_t secondSize, const void* secondBlock,
                                                    char16_t* errorText);

class CActivityDllHost {
public:
    enum State : std::uint32_t {
        kIdle = 0,
        kRunning = 1,
        kEndedWithError = 2, // the action (or its connect) answered nonzero
        kEndedOk = 3,
        kException = 4, // the action thread caught an exception
    };
    // What PollStatus found.
    enum Poll : std::uint32_t {
        kPollRecord = 0,
        kPollRunning = 1,         // nothing yet
        kPollIdle = 2,            // no action
        kPollEndedWithError = 3,  // Result() holds the nonzero result
        kPollEndedOk = 4,
        kPollException = 5,
        kPollRecordTooLarge = 6,  // the next record needs a larger buffer; it stays queued
        kPollCallFailed = 7,      // the status could not be asked for (a host in another process is gone)
    };
    static constexpr std::size_t kPathUnits = 260;

    explicit CActivityDllHost(std::u16string_view path);
    virtual ~CActivityDllHost();
    CActivityDllHost(const CActivityDllHost&) = delete;
    CActivityDllHost& operator=(const CActivityDllHost&) = delete;

    // 0, P_ERR_LOAD or P_ERR_ACTIVITY (the library then stays loaded when only DLL_Startup failed).
    virtual std::uint32_t Load();
    virtual std::uint32_t StartAction(std::uint32_t index, std::uint32_t action, const char16_t* path,
                                      std::uint32_t value4, std::uint32_t value5, std::uint32_t value6,
                                      std::uint32_t dataSize, const void* data, std::uint32_t secondSize,
                                      const void* secondBlock);
    // Waits for the action thread, disconnects, cleans up and unloads the library.
    virtual std::uint32_t Unload();
    virtual std::uint32_t Startup();
    virtual std::uint32_t Cleanup();
    virtual std::uint32_t Connect(std::uint32_t type, std::int32_t* index);
    virtual std::uint32_t DisconnectAfterAction(std::int32_t index);
    virtual std::uint32_t Disconnect(std::int32_t index);
    virtual std::uint32_t StartActionErrorText(std::uint32_t index, std::uint32_t action, const char16_t* path,
                                               std::uint32_t value4, std::uint32_t value5, std::uint32_t value6,
                                               std::uint32_t dataSize, const void* data, std::uint32_t secondSize,
                                               const void* secondBlock, char16_t* errorText);
    virtual std::uint32_t AbortAction(std::int32_t index);
    virtual std::uint32_t GetStatus(std::int32_t index, std::uint32_t timeoutMs, std::uint32_t* length, void* buffer);
    virtual std::uint32_t GetVersion(std::uint32_t* major, std::uint32_t* minor);

    // Starts the action on a new thread (waiting up to a second for the previous one): 0, P_ERR_BUSY or
    // P_ERR_NOT_BOUND. Everything the action needs is copied before it returns.
    std::uint32_t StartActionAsync(const ActionParams& params);
    // One status record into buffer (capacity *length; its size afterwards), or what the action did;
    // waits at most timeoutMs (0xFFFFFFFF without limit) for a record.
    std::uint32_t PollStatus(std::uint32_t timeoutMs, std::uint32_t* length, void* buffer);

    // Valid after PollStatus reported kPollEndedWithError.
    std::uint32_t Result() const { return m_result.load(std::memory_order_acquire); }
    bool HasErrorText() const { return m_startActionErrorText != nullptr; }
    const std::array<char16_t, P_ERROR_TEXT_UNITS>& ErrorText() const { return m_errorText; }
    const std::u16string& Path() const { return m_path; }

protected:
    // Whether the last GetStatus failed to reach the library rather than answered: only a host that
    // calls into another process can fail so.
    virtual bool StatusCallFailed() const { return false; }

    struct OwnedAction;
    void RunAction(OwnedAction& action);
    void SetState(State state);
    void ClearEntryPoints();
    void JoinActionThread();
    // Whether the action thread has ended (or none runs) within timeoutMs; it still has to be joined.
    bool WaitActionThread(std::uint32_t timeoutMs);

    std::atomic<std::uint32_t> m_state{kIdle}; // published after m_result and m_index
    std::array<char16_t, P_ERROR_TEXT_UNITS> m_errorText{}; // written by the action, read after it ended
    std::atomic<std::uint32_t> m_result{0};
    std::atomic<std::int32_t> m_index{-1}; // the activity connection; -1 = none
    std::thread m_actionThread;            // started and joined by the host program's threads only
    Jov::Platform::Event m_stateChanged;   // set whenever the action thread changes m_state
    Jov::Platform::Event m_actionEnded{Jov::Platform::Event::Reset::Manual}; // set as the action thread ends

    DLL_Startup_t m_startup = nullptr;
    DLL_Cleanup_t m_cleanup = nullptr;
    DLL_Connect_t m_connect = nullptr;
    DLL_Disconnect_t m_disconnect = nullptr;
    DLL_StartAction_t m_startAction = nullptr;
    DLL_AbortAction_t m_abortAction = nullptr;
    DLL_GetStatus_t m_getStatus = nullptr;
    DLL_GetVersion_t m_getVersion = nullptr;
    DLL_StartActionErrorText_t m_startActionErrorText = nullptr;
    std::unique_ptr<Jov::Platform::DynamicLibrary> m_module;

    std::u16string m_path;
    std::uint32_t m_connectionType = 0; // action thread only
    // Connections given up after an exception in the library; disconnected before it is unloaded.
    std::vector<std::int32_t> m_forgottenIndexes; // action thread, then Unload after the join
};
