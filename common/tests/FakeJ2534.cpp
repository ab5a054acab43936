// A scripted stand-in for the pass-thru library, for what the simulated library cannot be made to do
// on demand: fail an open, a connect or the caller challenge, answer address claims from a script,
// hand out messages with broken data sizes, or lack an entry point (built with
// FAKE_J2534_WITHOUT_IOCTL). Everything it is asked is counted and recorded for the tests, through the
// FakeJ2534_ control functions at the end.
#include "common/J2534.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Gives each entry point and control function C linkage and default visibility, so both the
// wrapper and FakeJ2534::Control can look it up by its plain name.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The answers for one call name: queued results are used front to back, and after them every call
// gets the fallback, which starts as STATUS_NOERROR.
struct Script {
    std::deque<std::int32_t> next; // answered first, one per call
    std::int32_t fallback = STATUS_NOERROR;

    std::int32_t Take()
    {
        if (next.empty())
            return fallback;
        const std::int32_t r = next.front();
        next.pop_front();
        return r;
    }
};

// The one state of the fake, shared by all entry points and control functions; every exported
// function holds `lock` for its whole body.
struct State {
    std::mutex lock;
    std::map<std::string, Script> scripts; // by call name
    std::map<std::string, std::uint32_t> calls;
    // One counter hands out both device and channel ids, so a channel id never equals a device id
    // of the same run; ids start at 1.
    std::uint32_t nextId = 1;
    std::set<std::uint32_t> devices;
    std::size_t mostDevices = 0; // the most devices open at one time
    std::map<std::uint32_t, std::uint32_t> channels; // channel -> device
    // Every name PassThruOpen was asked for, in call order, refused opens included.
    std::vector<std::string> openedNames;
    std::deque<PASSTHRU_MSG> inbox;
    std::vector<PASSTHRU_MSG> written;
    std::vector<std::vector<std::uint8_t>> claims;     // the 16-byte records
    std::vector<std::vector<std::uint8_t>> configured; // per SET_CONFIG_EXT: each item's id and value
    std::uint32_t readCountOverride = 0;              // when not 0, the count a successful read reports
    // The last challenge handed out by IOCTL_CALLER_CHALLENGE; IOCTL_CALLER_RESPONSE checks its
    // input against the answer computed from it.
    std::uint8_t challenge[CALLER_CHALLENGE_SIZE]{};
    // Taken from the 4 bytes that follow the challenge bytes in the ioctl input; the same holds
    // for responseKind.
    std::uint32_t challengeKind = 0;
    std::uint32_t responseKind = 0;
    bool responseRight = false;
};

State& S()
{
    // Built on first use, so every entry point sees the same instance without any set-up call.
    static State state;
    return state;
}

// Counts the call and takes its next scripted answer. Entry points call this before checking their
// ids, so an answer is used up even when the call then fails on an unknown device or channel; a
// name never scripted gets a fresh Script that answers success.
std::int32_t Count(const char* call)
{
    ++S().calls[call];
    return S().scripts[call].Take();
}

} // namespace

FAKE_EXPORT std::int32_t PassThruOpen(const void* name, std::uint32_t* deviceId)
{
    std::lock_guard g(S().lock);
    const std::int32_t r = Count("Open");
    // Recorded before the answer is acted on, so refused opens show in the list too; a null name
    // is kept as an empty string.
    S().openedNames.emplace_back(name ? static_cast<const char*>(name) : "");
    if (r != STATUS_NOERROR)
        return r;
    *deviceId = S().nextId++;
    S().devices.insert(*deviceId);
    // Peak of open devices: open A, open B, close A, open C gives sizes 1, 2, 1, 2, so the peak is
    // 2.
    S().mostDevices = std::max(S().mostDevices, S().devices.size());
    return r;
}

FAKE_EXPORT std::int32_t PassThruClose(std::uint32_t deviceId)
{
    std::lock_guard g(S().lock);
    Count("Close");
    // The scripted answer is counted but ignored: Close answers only by whether the id is open, so
    // closing one id twice gives ERR_INVALID_DEVICE_ID the second time.
    return S().devices.erase(deviceId) ? STATUS_NOERROR : ERR_INVALID_DEVICE_ID;
}

FAKE_EXPORT std::int32_t PassThruConnect(std::uint32_t deviceId, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t* channelId)
{
    std::lock_guard g(S().lock);
    const std::int32_t r = Count("Connect");
    // A scripted failure wins over an unknown device and leaves *channelId unwritten.
    if (r != STATUS_NOERROR)
        return r;
    if (!S().devices.count(deviceId))
        return ERR_INVALID_DEVICE_ID;
    *channelId = S().nextId++;
    S().channels[*channelId] = deviceId;
    return r;
}

FAKE_EXPORT std::int32_t PassThruDisconnect(std::uint32_t channelId)
{
    std::lock_guard g(S().lock);
    Count("Disconnect");
    // As with Close, the script is ignored and only a known channel succeeds.
    return S().channels.erase(channelId) ? STATUS_NOERROR : ERR_INVALID_CHANNEL_ID;
}

FAKE_EXPORT std::int32_t PassThruReadMsgs(std::uint32_t channelId, PASSTHRU_MSG* messages, std::uint32_t* count, std::uint32_t)
{
    std::lock_guard g(S().lock);
    const std::int32_t r = Count("Read");
    if (!S().channels.count(channelId))
        return ERR_INVALID_CHANNEL_ID;
    // A time-out or an overflow may come with messages; every other failure comes without.
    const bool delivers = r == STATUS_NOERROR || r == ERR_TIMEOUT || r == ERR_BUFFER_OVERFLOW;
    if (!delivers) {
        *count = 0;
        return r;
    }
    // Moves at most *count messages off the front of the inbox; the rest wait for later reads.
    // With three waiting and *count 2, two are copied and one stays.
    std::uint32_t n = 0;
    while (n < *count && !S().inbox.empty()) {
        messages[n++] = S().inbox.front();
        S().inbox.pop_front();
    }
    // A scripted ERR_TIMEOUT or ERR_BUFFER_OVERFLOW reports how many messages were really moved,
    // which may be 0.
    if (r != STATUS_NOERROR) {
        *count = n;
        return r;
    }
    // Success with nothing waiting turns into ERR_BUFFER_EMPTY.
    if (n == 0) {
        *count = 0;
        return ERR_BUFFER_EMPTY;
    }
    *count = S().readCountOverride ? S().readCountOverride : n;
    return STATUS_NOERROR;
}

FAKE_EXPORT std::int32_t PassThruWriteMsgs(std::uint32_t channelId, const PASSTHRU_MSG* messages, std::uint32_t* count, std::uint32_t)
{
    std::lock_guard g(S().lock);
    const std::int32_t r = Count("Write");
    if (!S().channels.count(channelId))
        return ERR_INVALID_CHANNEL_ID;
    // Messages are recorded only on success; on failure *count is left as the caller set it.
    if (r == STATUS_NOERROR)
        for (std::uint32_t i = 0; i < *count; ++i)
            S().written.push_back(messages[i]);
    return r;
}

FAKE_EXPORT std::int32_t PassThruStartPeriodicMsg(std::uint32_t, const PASSTHRU_MSG*, std::uint32_t* id, std::uint32_t)
{
    std::lock_guard g(S().lock);
    *id = 1;
    return Count("StartPeriodic");
}

FAKE_EXPORT std::int32_t PassThruStopPeriodicMsg(std::uint32_t, std::uint32_t)
{
    std::lock_guard g(S().lock);
    return Count("StopPeriodic");
}

FAKE_EXPORT std::int32_t PassThruStartMsgFilter(std::uint32_t channelId, std::uint32_t type, const PASSTHRU_MSG*, const PASSTHRU_MSG*,
                                                const PASSTHRU_MSG* flowControl, std::uint32_t* filterId)
{
    std::lock_guard g(S().lock);
    const std::int32_t r = Count("Filter");
    // Anything but a pass filter without flow control on a known channel answers ERR_FAILED
    // whatever the script says; accepted filters always get id 7.
    if (!S().channels.count(channelId) || type != PASS_FILTER || flowControl != nullptr)
        return ERR_FAILED;
    *filterId = 7;
    return r;
}

FAKE_EXPORT std::int32_t PassThruStopMsgFilter(std::uint32_t, std::uint32_t)
{
    std::lock_guard g(S().lock);
    return Count("StopFilter");
}

FAKE_EXPORT std::int32_t PassThruSetProgrammingVoltage(std::uint32_t, std::uint32_t, std::uint32_t)
{
    std::lock_guard g(S().lock);
    return Count("Voltage");
}

FAKE_EXPORT std::int32_t PassThruReadVersion(std::uint32_t deviceId, char* firmware, char* library, char* api)
{
    std::lock_guard g(S().lock);
    const std::int32_t r = Count("ReadVersion");
    if (!S().devices.count(deviceId))
        return ERR_INVALID_DEVICE_ID;
    // The strings are copied even when the script answers a failure, after the device check; `api`
    // needs room for 6 bytes.
    std::strcpy(firmware, "fw");
    std::strcpy(library, "lib");
    std::strcpy(api, "04.04");
    return r;
}

FAKE_EXPORT std::int32_t PassThruGetLastError(char* text)
{
    std::lock_guard g(S().lock);
    // Needs no device or channel, so it answers on any loaded wrapper.
    std::strcpy(text, "fake");
    return Count("GetLastError");
}

#ifndef FAKE_J2534_WITHOUT_IOCTL
FAKE_EXPORT std::int32_t PassThruIoctl(std::uint32_t id, std::uint32_t ioctlId, void* input, void* output)
{
    std::lock_guard g(S().lock);
    // Each handled ioctl is counted under its own name; every other id is counted as "Ioctl".
    switch (ioctlId) {
    case IOCTL_CALLER_CHALLENGE: {
        const std::int32_t r = Count("Challenge");
        if (r != STATUS_NOERROR)
            return r;
        // The input must hold CALLER_CHALLENGE_SIZE bytes followed by a 4-byte caller kind; the
        // kind is kept before the new challenge is made.
        std::memcpy(&S().challengeKind, static_cast<const std::uint8_t*>(input) + CALLER_CHALLENGE_SIZE, 4);
        for (std::size_t i = 0; i < CALLER_CHALLENGE_SIZE; ++i)
            S().challenge[i] = static_cast<std::uint8_t>(i * 37 + S().nextId);
        std::memcpy(output, S().challenge, CALLER_CHALLENGE_SIZE);
        return r;
    }
    case IOCTL_CALLER_RESPONSE: {
        const std::int32_t r = Count("Response");
        std::uint8_t expected[CALLER_CHALLENGE_SIZE];
        // The expected reply comes from the last challenge handed out, so a response counts as
        // right only if it answers that challenge.
        AnswerJ2534CallerChallenge(S().challenge, expected);
        S().responseRight = std::memcmp(expected, input, CALLER_CHALLENGE_SIZE) == 0;
        std::memcpy(&S().responseKind, static_cast<const std::uint8_t*>(input) + CALLER_CHALLENGE_SIZE, 4);
        // A scripted failure wins; otherwise a wrong response answers ERR_FAILED. responseRight
        // and responseKind are recorded in every case.
        return r != STATUS_NOERROR ? r : S().responseRight ? STATUS_NOERROR : ERR_FAILED;
    }
    case IOCTL_ID_J1939_ADDRESS_CLAIM: {
        const auto* record = static_cast<const std::uint8_t*>(input);
        // The record is kept before the script is consulted, so refused claims can be inspected
        // too.
        S().claims.emplace_back(record, record + sizeof(J1939_ADDRESS_CLAIM));
        return Count("Claim");
    }
    case SET_CONFIG_EXT: {
        const auto* list = static_cast<const EXT_PARAM_LIST*>(input);
        std::vector<std::uint8_t> got;
        for (std::uint32_t i = 0; i < list->Count; ++i) {
            const auto* value = static_cast<const std::uint8_t*>(list->Params[i].Value);
            for (int b = 0; b < 4; ++b)
                got.push_back(static_cast<std::uint8_t>(list->Params[i].ParameterId >> (8 * b)));
            got.insert(got.end(), value, value + list->Params[i].ValueSize);
        }
        // Kept before Count, so the input stays recorded even when the script refuses it.
        S().configured.push_back(got);
        return Count("SetConfigExt");
    }
    case CLEAR_RX_BUFFER:
        Count("ClearRx");
        if (!S().channels.count(id))
            return ERR_INVALID_CHANNEL_ID;
        // The inbox is shared by all channels, so this empties it for every channel; the scripted
        // answer is counted but not returned.
        S().inbox.clear();
        return STATUS_NOERROR;
    case GET_CONFIG_EXT:
        // Only counted and answered from the script; the output is not written.
        return Count("GetConfigExt");
    default:
        return Count("Ioctl");
    }
}
#endif

// ---- Control of the fake ----

FAKE_EXPORT void FakeJ2534_Reset()
{
    std::lock_guard g(S().lock);
    S().scripts.clear();
    S().calls.clear();
    S().inbox.clear();
    S().written.clear();
    S().claims.clear();
    S().configured.clear();
    S().openedNames.clear();
    S().readCountOverride = 0;
    // Open devices, channels, nextId and the last challenge survive a reset, so devices left open
    // by an earlier test still show in OpenDevices; the peak restarts from them.
    S().mostDevices = S().devices.size();
}

// The next `n` calls of `call` answer `results` in order; after them every call answers `fallback`.
FAKE_EXPORT void FakeJ2534_Script(const char* call, const std::int32_t* results, std::uint32_t n, std::int32_t fallback)
{
    std::lock_guard g(S().lock);
    Script& s = S().scripts[call];
    // Replaces any answers left for that call; with `n` 0 every call answers `fallback`, which is
    // how the tests undo a script.
    s.next.assign(results, results + n);
    s.fallback = fallback;
}

// The same, with a message put into the inbox in the same step, so that no read in between can take
// the message without the scripted answer.
FAKE_EXPORT void FakeJ2534_ScriptWithReceived(const char* call, const std::int32_t* results, std::uint32_t n,
                                              std::int32_t fallback, const PASSTHRU_MSG* message)
{
    std::lock_guard g(S().lock);
    Script& s = S().scripts[call];
    s.next.assign(results, results + n);
    s.fallback = fallback;
    S().inbox.push_back(*message);
}

FAKE_EXPORT std::uint32_t FakeJ2534_Calls(const char* call)
{
    std::lock_guard g(S().lock);
    // A name never called reads as 0.
    return S().calls[call];
}

FAKE_EXPORT std::uint32_t FakeJ2534_OpenDevices()
{
    std::lock_guard g(S().lock);
    return static_cast<std::uint32_t>(S().devices.size());
}

FAKE_EXPORT std::uint32_t FakeJ2534_OpenChannels()
{
    std::lock_guard g(S().lock);
    return static_cast<std::uint32_t>(S().channels.size());
}

FAKE_EXPORT std::uint32_t FakeJ2534_MostOpenDevices()
{
    std::lock_guard g(S().lock);
    return static_cast<std::uint32_t>(S().mostDevices);
}

// The name of the `index`th PassThruOpen (cut to `size` - 1 characters); false past the last.
FAKE_EXPORT bool FakeJ2534_OpenedName(std::uint32_t index, char* name, std::uint32_t size)
{
    std::lock_guard g(S().lock);
    // A zero `size` leaves no room for the terminator, so it answers false too.
    if (index >= S().openedNames.size() || size == 0)
        return false;
    const std::string& n = S().openedNames[index];
    // With `size` 4 and the name "device", "dev" and a terminator are written.
    const std::size_t length = std::min<std::size_t>(n.size(), size - 1);
    std::memcpy(name, n.data(), length);
    name[length] = '\0';
    return true;
}

FAKE_EXPORT void FakeJ2534_PushReceived(const PASSTHRU_MSG* message)
{
    std::lock_guard g(S().lock);
    S().inbox.push_back(*message);
}

FAKE_EXPORT std::uint32_t FakeJ2534_Pending()
{
    std::lock_guard g(S().lock);
    return static_cast<std::uint32_t>(S().inbox.size());
}

FAKE_EXPORT void FakeJ2534_SetReadCount(std::uint32_t count)
{
    std::lock_guard g(S().lock);
    // 0 switches the override off.
    S().readCountOverride = count;
}

FAKE_EXPORT bool FakeJ2534_Written(std::uint32_t index, PASSTHRU_MSG* message)
{
    std::lock_guard g(S().lock);
    if (index >= S().written.size())
        return false;
    *message = S().written[index];
    return true;
}

FAKE_EXPORT std::uint32_t FakeJ2534_WrittenCount()
{
    std::lock_guard g(S().lock);
    return static_cast<std::uint32_t>(S().written.size());
}

// The `index`th claim record (16 bytes); false past the last.
FAKE_EXPORT bool FakeJ2534_Claim(std::uint32_t index, std::uint8_t* record)
{
    std::lock_guard g(S().lock);
    if (index >= S().claims.size())
        return false;
    // The caller's buffer must hold the whole stored record.
    std::copy(S().claims[index].begin(), S().claims[index].end(), record);
    return true;
}

// The `index`th SET_CONFIG_EXT input as bytes: per item its parameter id (4 bytes, least
// significant first), then its value.
FAKE_EXPORT std::uint32_t FakeJ2534_Configured(std::uint32_t index, std::uint8_t* bytes, std::uint32_t size)
{
    std::lock_guard g(S().lock);
    if (index >= S().configured.size())
        return 0;
    const auto& got = S().configured[index];
    // Cut to `size`; 0 comes back both past the last input and for an input with no items.
    const std::size_t n = std::min<std::size_t>(got.size(), size);
    std::copy_n(got.begin(), n, bytes);
    return static_cast<std::uint32_t>(n);
}

// The caller kinds of the last challenge and response, and whether the response was right.
FAKE_EXPORT void FakeJ2534_LastChallenge(std::uint32_t* challengeKind, std::uint32_t* responseKind, bool* responseRight)
{
    std::lock_guard g(S().lock);
    *challengeKind = S().challengeKind;
    *responseKind = S().responseKind;
    *responseRight = S().responseRight;
}
