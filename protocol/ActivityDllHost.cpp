#include "protocol/ActivityDllHost.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "platform/Text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBusyWaitMs = 1000;   // how long a new action waits for the previous one
constexpr std::uint32_t kBusyLookMs = 100;
constexpr std::uint32_t kQueueLookMs = 10;    // how often a synchronous action's queue is looked at
constexpr std::uint32_t kStartLookMs = 100;
constexpr std::uint32_t kBufferTooSmall = 13; // DLL_GetStatus: the record stays queued
constexpr std::uint32_t kIdleAndEmpty = 10;   // DLL_GetStatus: nothing queued, nothing running
constexpr std::uint32_t kNoRecordInTime = 7;  // DLL_GetStatus: the connection's action runs, nothing queued

// An anchor inside this module, so a bare library name is looked for beside it.
void ModuleAnchor() {}

// A lone surrogate is no path: it would have to be altered to become a file name.
bool IsValidUtf16(std::u16string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return false;
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

std::uint32_t MsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<std::uint32_t>(left);
}

} // namespace

// The action's own copy of its parameters: the request and the caller's record may be gone while it runs.
struct CActivityDllHost::OwnedAction {
    std::uint32_t connectionType = 0;
    std::uint32_t action = 0;
    std::u16string path;
    std::uint32_t value4 = 0;
    std::uint32_t value5 = 0;
    std::uint32_t value6 = 0;
    bool hasData = false;
    std::vector<std::uint8_t> data;
    bool hasSecond = false;
    std::vector<std::uint8_t> second;
    std::uint32_t keepConnection = 0;
};

CActivityDllHost::CActivityDllHost(std::u16string_view path)
    : m_path(path.substr(0, std::min(path.size(), kPathUnits)))
{
}

CActivityDllHost::~CActivityDllHost()
{
    // Calls this class's Unload: a derived host has unloaded its own way by now.
    CActivityDllHost::Unload();
    JoinActionThread();
}

void CActivityDllHost::SetState(State state)
{
    m_state.store(state, std::memory_order_release);
    m_stateChanged.Set();
}

void CActivityDllHost::JoinActionThread()
{
    if (m_actionThread.joinable())
        m_actionThread.join();
}

bool CActivityDllHost::WaitActionThread(std::uint32_t timeoutMs)
{
    return !m_actionThread.joinable() || m_actionEnded.Wait(timeoutMs);
}

void CActivityDllHost::ClearEntryPoints()
{
    m_startup = nullptr;
    m_cleanup = nullptr;
    m_connect = nullptr;
    m_disconnect = nullptr;
    m_startAction = nullptr;
    m_abortAction = nullptr;
    m_getStatus = nullptr;
    m_getVersion = nullptr;
    m_startActionErrorText = nullptr;
}

std::uint32_t CActivityDllHost::Load()
{
    if (m_module)
        return 0;
    if (m_path.empty() || !IsValidUtf16(m_path))
        return P_ERR_LOAD;
    const std::string file = Jov::Platform::Utf16ToUtf8(m_path);
    std::unique_ptr<Jov::Platform::DynamicLibrary> module;
    if (file.find('/') == std::string::npos)
        module = Jov::Platform::DynamicLibrary::Load(
            file, Jov::Platform::ModuleFolderOf(reinterpret_cast<const void*>(&ModuleAnchor)));
    else
        module = Jov::Platform::DynamicLibrary::LoadPath(file);
    if (!module)
        return P_ERR_LOAD;

    m_startup = module->Function<DLL_Startup_t>("DLL_Startup");
    m_cleanup = module->Function<DLL_Cleanup_t>("DLL_Cleanup");
    m_connect = module->Function<DLL_Connect_t>("DLL_Connect");
    m_disconnect = module->Function<DLL_Disconnect_t>("DLL_Disconnect");
    m_startAction = module->Function<DLL_StartAction_t>("DLL_StartAction");
    m_abortAction = module->Function<DLL_AbortAction_t>("DLL_AbortAction");
    m_getStatus = module->Function<DLL_GetStatus_t>("DLL_GetStatus");
    m_getVersion = module->Function<DLL_GetVersion_t>("DLL_GetVersion");
    m_startActionErrorText = module->Function<DLL_StartActionErrorText_t>("DLL_StartActionErrorText");
    // Either action entry will do; everything else is needed.
    if (!m_startup || !m_cleanup || !m_connect || !m_disconnect || !m_abortAction || !m_getStatus || !m_getVersion ||
        (!m_startAction && !m_startActionErrorText)) {
        ClearEntryPoints();
        return P_ERR_ACTIVITY;
    }
    m_module = std::move(module);
    return Startup() == 0 ? 0 : P_ERR_ACTIVITY;
}

std::uint32_t CActivityDllHost::Unload()
{
    if (m_module) {
        // No code of the library may run while it is unmapped: also an action still connecting.
        JoinActionThread();
        bool connectionHeld = false;
        const std::int32_t index = m_index.exchange(-1, std::memory_order_acq_rel);
        if (index >= 0) {
            DisconnectAfterAction(index);
            connectionHeld = true;
        }
        for (const std::int32_t forgotten : m_forgottenIndexes) {
            Disconnect(forgotten);
            connectionHeld = true;
        }
        m_forgottenIndexes.clear();
        // Only a host that held a connection cleans up: the library's start-up count is shared.
        if (connectionHeld)
            Cleanup();
        m_module.reset();
    }
    ClearEntryPoints();
    return 0;
}

std::uint32_t CActivityDllHost::StartAction(std::uint32_t index, std::uint32_t action, const char16_t* path,
                                            std::uint32_t value4, std::uint32_t value5, std::uint32_t value6,
                                            std::uint32_t dataSize, const void* data, std::uint32_t secondSize,
                                            const void* secondBlock)
{
    if (!m_startAction)
        return P_ERR_NOT_BOUND;
    return static_cast<std::uint32_t>(m_startAction(index, static_cast<std::int32_t>(action), path,
                                                    static_cast<std::int32_t>(value4), static_cast<std::int32_t>(value5),
                                                    static_cast<std::int32_t>(value6), static_cast<std::int32_t>(dataSize),
                                                    data, static_cast<std::int32_t>(secondSize), secondBlock));
}

std::uint32_t CActivityDllHost::Startup()
{
    return m_startup ? static_cast<std::uint32_t>(m_startup()) : P_ERR_NOT_BOUND;
}

std::uint32_t CActivityDllHost::Cleanup()
{
    return m_cleanup ? static_cast<std::uint32_t>(m_cleanup()) : P_ERR_NOT_BOUND;
}

std::uint32_t CActivityDllHost::Connect(std::uint32_t type, std::int32_t* index)
{
    if (!m_connect)
        return P_ERR_NOT_BOUND;
    std::uint32_t slot = 0;
    const auto r = static_cast<std::uint32_t>(m_connect(static_cast<std::int32_t>(type), &slot));
    if (r == 0)
        *index = static_cast<std::int32_t>(slot);
    return r;
}

std::uint32_t CActivityDllHost::DisconnectAfterAction(std::int32_t index)
{
    if (!m_disconnect)
        return P_ERR_NOT_BOUND;
    JoinActionThread();
    return Disconnect(index);
}

std::uint32_t CActivityDllHost::Disconnect(std::int32_t index)
{
    return m_disconnect ? static_cast<std::uint32_t>(m_disconnect(static_cast<std::uint32_t>(index))) : P_ERR_NOT_BOUND;
}

std::uint32_t CActivityDllHost::StartActionErrorText(std::uint32_t index, std::uint32_t action, const char16_t* path,
                                                     std::uint32_t value4, std::uint32_t value5, std::uint32_t value6,
                                                     std::uint32_t dataSize, const void* data, std::uint32_t secondSize,
                                                     const void* secondBlock, char16_t* errorText)
{
    if (!m_startActionErrorText)
        return P_ERR_NOT_BOUND;
    return static_cast<std::uint32_t>(m_startActionErrorText(
        index, static_cast<std::int32_t>(action), path, static_cast<std::int32_t>(value4),
        static_cast<std::int32_t>(value5), static_cast<std::int32_t>(value6), static_cast<std::int32_t>(dataSize), data,
        static_cast<std::int32_t>(secondSize), secondBlock, errorText));
}

std::uint32_t CActivityDllHost::AbortAction(std::int32_t index)
{
    return m_abortAction ? static_cast<std::uint32_t>(m_abortAction(static_cast<std::uint32_t>(index))) : P_ERR_NOT_BOUND;
}

std::uint32_t CActivityDllHost::GetStatus(std::int32_t index, std::uint32_t timeoutMs, std::uint32_t* length, void* buffer)
{
    if (!m_getStatus)
        return P_ERR_NOT_BOUND;
    return static_cast<std::uint32_t>(
        m_getStatus(static_cast<std::uint32_t>(index), static_cast<std::int32_t>(timeoutMs), length, buffer));
}

std::uint32_t CActivityDllHost::GetVersion(std::uint32_t* major, std::uint32_t* minor)
{
    if (!m_getVersion)
        return P_ERR_NOT_BOUND;
    std::int32_t ma = 0, mi = 0;
    const auto r = static_cast<std::uint32_t>(m_getVersion(&ma, &mi));
    *major = static_cast<std::uint32_t>(ma);
    *minor = static_cast<std::uint32_t>(mi);
    return r;
}

std::uint32_t CActivityDllHost::StartActionAsync(const ActionParams& params)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(kBusyWaitMs);
    while (m_state.load(std::memory_order_acquire) == kRunning) {
        const std::uint32_t left = MsUntil(deadline);
        if (left == 0)
            return P_ERR_BUSY; // the running action keeps its thread; it is joined later
        m_stateChanged.Wait(std::min(left, kBusyLookMs));
    }
    JoinActionThread();

    auto owned = std::make_unique<OwnedAction>();
    owned->connectionType = params.connectionType;
    owned->action = params.action;
    owned->path = params.path.substr(0, std::min(params.path.size(), kPathUnits));
    owned->value4 = params.value4;
    owned->value5 = params.value5;
    owned->value6 = params.value6;
    owned->hasData = params.hasData;
    owned->data.assign(params.data.begin(), params.data.end());
    owned->hasSecond = params.hasSecond;
    owned->second.assign(params.second.begin(), params.second.end());
    owned->keepConnection = params.keepConnection;

    m_state.store(kIdle, std::memory_order_release);
    m_actionEnded.ResetEvent();
    try {
        m_actionThread = std::thread([this, action = std::move(owned)] {
            RunAction(*action);
            m_actionEnded.Set();
        });
    } catch (const std::system_error&) {
        return P_ERR_NOT_BOUND;
    }
    // The action has connected (or failed to) once the state leaves idle.
    while (m_state.load(std::memory_order_acquire) == kIdle)
        m_stateChanged.Wait(kStartLookMs);
    return 0;
}

void CActivityDllHost::RunAction(OwnedAction& a)
{
    try {
        std::uint32_t result = 0;
        std::int32_t index = m_index.load(std::memory_order_acquire);
        if (index >= 0 && !(a.keepConnection != 0 && a.connectionType == m_connectionType)) {
            Disconnect(index);
            m_index.store(-1, std::memory_order_release);
            index = -1;
        }
        if (index < 0) {
            m_connectionType = a.connectionType;
            std::int32_t connected = -1;
            result = Connect(a.connectionType, &connected);
            if (result == 0) {
                m_index.store(connected, std::memory_order_release);
                index = connected;
            }
        }
        if (result == 0) {
            m_result.store(0, std::memory_order_release);
            SetState(kRunning);
            const void* data = a.hasData && !a.data.empty() ? a.data.data() : nullptr;
            const void* second = a.hasSecond && !a.second.empty() ? a.second.data() : nullptr;
            const auto dataSize = static_cast<std::uint32_t>(a.data.size());
            const auto secondSize = static_cast<std::uint32_t>(a.second.size());
            if (m_startActionErrorText) {
                m_errorText.fill(0);
                result = StartActionErrorText(static_cast<std::uint32_t>(index), a.action, a.path.c_str(), a.value4,
                                              a.value5, a.value6, dataSize, data, secondSize, second, m_errorText.data());
            } else {
                result = StartAction(static_cast<std::uint32_t>(index), a.action, a.path.c_str(), a.value4, a.value5,
                                     a.value6, dataSize, data, secondSize, second);
            }
        }
        m_result.store(result, std::memory_order_release);
        SetState(result != 0 ? kEndedWithError : kEndedOk);
    } catch (...) {
        // The library's connection is in an unknown state: forget it for actions, close it at unload.
        const std::int32_t lost = m_index.exchange(-1, std::memory_order_acq_rel);
        if (lost >= 0)
            m_forgottenIndexes.push_back(lost);
        SetState(kException);
    }
}

std::uint32_t CActivityDllHost::PollStatus(std::uint32_t timeoutMs, std::uint32_t* length, void* buffer)
{
    std::uint32_t state = m_state.load(std::memory_order_acquire);
    if (state == kIdle)
        return kPollIdle;
    const std::uint32_t capacity = *length;
    std::optional<Clock::time_point> deadline; // taken at the first empty look: most polls find a record
    for (;;) {
        // The state is read before each look into the queue: an action that queues its record and
        // ends between the look and the state test must not end the stream with its record unread.
        state = m_state.load(std::memory_order_acquire);
        if (state == kException) {
            m_state.store(kIdle, std::memory_order_release);
            return kPollException;
        }
        std::uint32_t size = capacity;
        const std::uint32_t r = GetStatus(m_index.load(std::memory_order_acquire), timeoutMs, &size, buffer);
        if (r == 0) {
            *length = size;
            return kPollRecord;
        }
        // A lost status call must not read as the end of an action that went well; an action that
        // failed still reports its own result.
        if (r == P_ERR_EXCEPTION && state != kEndedWithError && StatusCallFailed())
            return kPollCallFailed;
        if (r == kBufferTooSmall)
            return kPollRecordTooLarge;
        if (state == kEndedWithError) {
            m_state.store(kIdle, std::memory_order_release);
            return kPollEndedWithError;
        }
        if (state == kEndedOk) {
            // An action whose call returned goes on in the connection's own threads (a network check, a
            // trace) until the connection says it has ended: a quiet stretch is not its end.
            if (r == kNoRecordInTime)
                return kPollRunning;
            m_state.store(kIdle, std::memory_order_release);
            return kPollEndedOk;
        }
        if (r != kIdleAndEmpty)
            return kPollRunning;
        // The action runs inside DLL_StartAction and has queued nothing yet: look again until it
        // ends or the caller's time-out is over.
        std::uint32_t wait = kQueueLookMs;
        if (timeoutMs != Jov::Platform::kInfinite) {
            if (!deadline)
                deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
            const std::uint32_t left = MsUntil(*deadline);
            if (left == 0)
                return kPollRunning;
            wait = std::min(wait, left);
        }
        m_stateChanged.Wait(wait);
    }
}
