// An activity library for the protocol library's tests, on the bare DLL_ interface: up to 16
// connections with a status queue each, actions with scripted behaviours (TestActivity.h), and a
// journal of the calls that matter to a host ("<JOV_ROOT>/<name>.journal"). Variants are built from
// this one source by compile definitions: TEST_ACTIVITY_ERROR_TEXT (has DLL_StartActionErrorText),
// TEST_ACTIVITY_NO_VERSION (lacks DLL_GetVersion), TEST_ACTIVITY_FAILING_STARTUP, TEST_ACTIVITY_MAJOR
// and TEST_ACTIVITY_MINOR (default 1.5), TEST_ACTIVITY_NAME.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestActivity.h"

#ifndef TEST_ACTIVITY_NAME
#define TEST_ACTIVITY_NAME "test-activity"
#endif
#ifndef TEST_ACTIVITY_MAJOR
#define TEST_ACTIVITY_MAJOR 1
#endif
#ifndef TEST_ACTIVITY_MINOR
#define TEST_ACTIVITY_MINOR 5
#endif

// C linkage and default visibility keep the DLL_ names findable by dlsym under their plain
// spelling.
#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

using namespace TestActivity;

namespace {

std::mutex g_journalLock;

// Each line is appended and the file closed at once under the lock, so lines from several threads
// never interleave and a reader sees them straight away; without JOV_ROOT it writes to /tmp, and a
// file that cannot be opened drops the line.
void Journal(const std::string& line)
{
    std::lock_guard lock(g_journalLock);
    const char* root = std::getenv("JOV_ROOT");
    const std::string file = std::string(root ? root : "/tmp") + "/" TEST_ACTIVITY_NAME ".journal";
    if (FILE* f = std::fopen(file.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// One per connection: actions and the worker thread post records into the queue, and GetStatus
// takes them out in order; changed is notified on every post, stop and end of the worker.
struct Connection {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::vector<std::uint8_t>> queue; // guarded by lock
    bool running = false;                        // guarded by lock
    bool stop = false;                           // guarded by lock
    std::uint64_t stops = 0;                     // guarded by lock; counts Stop calls
    // After a synchronous action, an empty look into the queue takes a while before it answers, so
    // the action can queue its record and return in between.
    bool slowEmptyLook = false; // guarded by lock
    std::thread worker;                          // started by an action, joined by Stop

    // The notification comes after the lock is released, so a woken waiter does not block on it at
    // once.
    void Post(std::vector<std::uint8_t> record)
    {
        {
            std::lock_guard l(lock);
            queue.push_back(std::move(record));
        }
        changed.notify_all();
    }
    // Called by Disconnect, Abort, Cleanup and before each new worker; the join happens outside
    // the lock because the worker needs the lock to finish, and stop is cleared afterwards so
    // later sleeps are not cut short.
    void Stop()
    {
        {
            std::lock_guard l(lock);
            stop = true;
            ++stops;
        }
        changed.notify_all();
        if (worker.joinable())
            worker.join();
        std::lock_guard l(lock);
        stop = false;
    }
    // Waits up to ms unless stopped; true when stopped.
    bool SleepUnlessStopped(std::uint32_t ms)
    {
        std::unique_lock l(lock);
        // A stop that came and went before this thread woke still counts.
        const std::uint64_t seen = stops;
        // True when a stop ended the wait, false when ms elapsed.
        return changed.wait_for(l, std::chrono::milliseconds(ms), [&] { return stop || stops != seen; });
    }
};

std::mutex g_tableLock;
// Startup calls not yet matched by a Cleanup.
int g_started = 0;                                    // guarded by g_tableLock
// shared_ptr lets a caller that got a connection from Find keep using it after Disconnect has
// removed it from the table.
std::array<std::shared_ptr<Connection>, 16> g_table; // guarded by g_tableLock

std::shared_ptr<Connection> Find(std::uint32_t index)
{
    std::lock_guard lock(g_tableLock);
    // An index past the 16 entries or an empty entry gives nullptr, which callers report as 2.
    return index < g_table.size() ? g_table[index] : nullptr;
}

// Little-endian: 0x103 written at 4 gives bytes 03 01 00 00 at 4 to 7; the vector must already
// reach at + 4.
void PutU32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}

std::vector<std::uint8_t> StatusRecord(std::int32_t code)
{
    // A 1040-byte record, all zero except the code at bytes 4 to 7.
    std::vector<std::uint8_t> r(1040, 0);
    PutU32(r, 4, static_cast<std::uint32_t>(code));
    return r;
}

std::int32_t RunAction(std::uint32_t index, std::int32_t action, const char16_t* path, std::int32_t bitRate,
                       std::int32_t reserved1, std::int32_t reserved2, std::int32_t dataSize, const void* data,
                       std::int32_t secondSize, const void* secondBlock, char16_t* errorText)
{
    const auto c = Find(index);
    if (!c)
        return 2;
    // Every action on a known connection is journalled, even one that then fails.
    Journal("Action " + std::to_string(action));
    // The reserved2 argument, reinterpreted as unsigned, is the count, size or delay each case
    // uses.
    const auto value6 = static_cast<std::uint32_t>(reserved2);
    switch (action) {
    case kPostRecord: {
        // A record of value6 bytes, each given by Pattern of its position.
        std::vector<std::uint8_t> r(value6);
        for (std::size_t i = 0; i < r.size(); ++i)
            r[i] = Pattern(i);
        c->Post(std::move(r));
        return 0;
    }
    case kReturn:
        // The 1024 units are filled without a terminator, and only for a nonzero result.
        if (errorText != nullptr && value6 != 0)
            std::fill(errorText, errorText + 1024, u'E');
        return static_cast<std::int32_t>(value6);
    case kSleep:
        // Blocks the calling thread up to value6 ms; a Stop from Abort, Disconnect or Cleanup ends
        // it early, and the result is 0 either way.
        c->SleepUnlessStopped(value6);
        return 0;
    case kThrow:
        throw std::runtime_error("action failed");
    case kPostFromThread: {
        // Joins any earlier worker first; assigning a new thread to a still-joinable one would
        // call std::terminate.
        c->Stop();
        {
            std::lock_guard l(c->lock);
            // Set before the thread starts, so a GetStatus in between waits instead of answering
            // 10.
            c->running = true;
        }
        c->worker = std::thread([c, value6] {
            // Each record comes after one interval's sleep: for value6 3 that is codes 0, 1 and 2,
            // the first one interval after the start, unless a stop ends the loop sooner.
            for (std::uint32_t i = 0; i < value6 && !c->SleepUnlessStopped(kThreadPostIntervalMs); ++i)
                c->Post(StatusRecord(static_cast<std::int32_t>(i)));
            {
                std::lock_guard l(c->lock);
                // Clearing running and notifying lets a waiting GetStatus answer 10 once the queue
                // is empty.
                c->running = false;
            }
            c->changed.notify_all();
        });
        return 0;
    }
    case kPostThenReturn: {
        {
            std::lock_guard l(c->lock);
            // Never cleared in this file, so every later empty look on this connection is slow.
            c->slowEmptyLook = true;
        }
        if (value6 != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(value6));
        c->Post(std::vector<std::uint8_t>(16, 0x5A));
        return 0;
    }
    case kEcho: {
        const std::size_t units = path ? std::char_traits<char16_t>::length(path) : 0;
        const auto ds = static_cast<std::size_t>(static_cast<std::uint32_t>(dataSize));
        const auto ss = static_cast<std::size_t>(static_cast<std::uint32_t>(secondSize));
        // Header, then the path as UTF-16 LE, then the data and the second block; a block counts
        // only when its pointer is non-null, and sizes are taken as unsigned 32-bit values, so a
        // path of 2 units and 3 data bytes give kPath + 4 + 3 bytes.
        std::vector<std::uint8_t> r(Echo::kPath + 2 * units + (data ? ds : 0) + (secondBlock ? ss : 0));
        PutU32(r, Echo::kBitRate, static_cast<std::uint32_t>(bitRate));
        PutU32(r, Echo::kReserved1, static_cast<std::uint32_t>(reserved1));
        PutU32(r, Echo::kReserved2, value6);
        PutU32(r, Echo::kDataSize, static_cast<std::uint32_t>(dataSize));
        PutU32(r, Echo::kHasData, data != nullptr);
        PutU32(r, Echo::kSecondSize, static_cast<std::uint32_t>(secondSize));
        PutU32(r, Echo::kHasSecond, secondBlock != nullptr);
        PutU32(r, Echo::kPathUnits, static_cast<std::uint32_t>(units));
        std::size_t at = Echo::kPath;
        for (std::size_t i = 0; i < units; ++i, at += 2) {
            r[at] = static_cast<std::uint8_t>(path[i]);
            r[at + 1] = static_cast<std::uint8_t>(path[i] >> 8);
        }
        if (data && ds)
            std::memcpy(r.data() + at, data, ds), at += ds;
        if (secondBlock && ss)
            std::memcpy(r.data() + at, secondBlock, ss);
        c->Post(std::move(r));
        return 0;
    }
    case kPostMany:
        // All value6 records are queued before the call returns, codes 0 upwards.
        for (std::uint32_t i = 0; i < value6; ++i)
            c->Post(StatusRecord(static_cast<std::int32_t>(i)));
        return 0;
    default:
        // Any other action number is returned as the result.
        return action;
    }
}

// Constructed when the library is loaded and destroyed when it is unloaded or the program exits,
// which writes the Loaded and Unloaded journal lines.
struct LoadJournal {
    LoadJournal() { Journal("Loaded"); }
    ~LoadJournal() { Journal("Unloaded"); }
} g_loadJournal;

} // namespace

TEST_EXPORT std::int32_t DLL_Startup()
{
    Journal("Startup");
    std::lock_guard lock(g_tableLock);
    // The failing variant still counts the call, so a later Cleanup still balances it.
    ++g_started;
#ifdef TEST_ACTIVITY_FAILING_STARTUP
    return 1;
#else
    return 0;
#endif
}

TEST_EXPORT std::int32_t DLL_Cleanup()
{
    Journal("Cleanup");
    std::array<std::shared_ptr<Connection>, 16> ending;
    {
        std::lock_guard lock(g_tableLock);
        // Only the call that brings the count to zero ends the connections; a Cleanup without a
        // Startup does nothing and still returns 0.
        if (g_started == 0 || --g_started != 0)
            return 0;
        ending.swap(g_table);
    }
    // Stops run outside the table lock because they join worker threads.
    for (auto& c : ending)
        if (c)
            c->Stop();
    return 0;
}

// Returns 3 for a null index and 5 for kUnsupportedType, otherwise takes the lowest empty entry; 1
// when all 16 are in use.
TEST_EXPORT std::int32_t DLL_Connect(std::int32_t type, std::uint32_t* index)
{
    if (index == nullptr)
        return 3;
    if (type == kUnsupportedType) {
        Journal("Connect " + std::to_string(type) + " refused");
        return 5;
    }
    std::lock_guard lock(g_tableLock);
    for (std::uint32_t i = 0; i < g_table.size(); ++i) {
        if (!g_table[i]) {
            g_table[i] = std::make_shared<Connection>();
            *index = i;
            Journal("Connect " + std::to_string(type) + " -> " + std::to_string(i));
            return 0;
        }
    }
    return 1;
}

TEST_EXPORT std::int32_t DLL_Disconnect(std::uint32_t index)
{
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(g_tableLock);
        if (index >= g_table.size() || !g_table[index])
            return 2;
        // The entry is emptied under the lock, so no new Find can reach the connection while it is
        // being stopped.
        c.swap(g_table[index]);
    }
    Journal("Disconnect " + std::to_string(index));
    c->Stop();
    return 0;
}

TEST_EXPORT std::int32_t DLL_StartAction(std::uint32_t index, std::int32_t action, const char16_t* path,
                                         std::int32_t bitRate, std::int32_t reserved1, std::int32_t reserved2,
                                         std::int32_t dataSize, const void* data, std::int32_t secondSize,
                                         const void* secondBlock)
{
    return RunAction(index, action, path, bitRate, reserved1, reserved2, dataSize, data, secondSize, secondBlock,
                     nullptr);
}

#ifdef TEST_ACTIVITY_ERROR_TEXT
TEST_EXPORT std::int32_t DLL_StartActionErrorText(std::uint32_t index, std::int32_t action, const char16_t* path,
                                                  std::int32_t bitRate, std::int32_t reserved1, std::int32_t reserved2,
                                                  std::int32_t dataSize, const void* data, std::int32_t secondSize,
                                                  const void* secondBlock, char16_t* errorText)
{
    return RunAction(index, action, path, bitRate, reserved1, reserved2, dataSize, data, secondSize, secondBlock,
                     errorText);
}
#endif

// Ends a running sleep or worker but keeps the connection and any records already queued.
TEST_EXPORT std::int32_t DLL_AbortAction(std::uint32_t index)
{
    const auto c = Find(index);
    if (!c)
        return 2;
    Journal("Abort " + std::to_string(index));
    c->Stop();
    return 0;
}

// Results: 2 for an unknown index, 3 for a null length, 0 with the front record copied and *length
// set, 13 when it is larger than *length (it stays queued), 10 when the queue is empty and nothing
// runs, 7 when a worker runs but nothing came in time.
TEST_EXPORT std::int32_t DLL_GetStatus(std::uint32_t index, std::int32_t timeoutMs, std::uint32_t* length, void* buffer)
{
    const auto c = Find(index);
    if (!c)
        return 2;
    if (length == nullptr)
        return 3;
    std::unique_lock l(c->lock);
    // At most two passes: the second re-checks the queue after the single wait and answers 7 if it
    // is still empty.
    for (bool waited = false;; waited = true) {
        if (!c->queue.empty()) {
            auto& r = c->queue.front();
            if (r.size() > *length)
                return 13;
            if (!r.empty())
                std::memcpy(buffer, r.data(), r.size());
            *length = static_cast<std::uint32_t>(r.size());
            c->queue.pop_front();
            return 0;
        }
        if (!c->running) {
            if (c->slowEmptyLook) {
                // Unlocked during the 5 ms so an action can post its record meanwhile; the answer
                // is still 10.
                l.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return 10;
        }
        // A zero timeout never waits.
        if (waited || timeoutMs == 0)
            return 7;
        const auto pred = [&] { return !c->queue.empty() || !c->running; };
        // A negative timeout waits until a record arrives or the worker ends.
        if (timeoutMs < 0)
            c->changed.wait(l, pred);
        else
            c->changed.wait_for(l, std::chrono::milliseconds(timeoutMs), pred);
    }
}

#ifndef TEST_ACTIVITY_NO_VERSION
TEST_EXPORT std::int32_t DLL_GetVersion(std::int32_t* major, std::int32_t* minor)
{
    if (!major || !minor)
        return 3;
    *major = TEST_ACTIVITY_MAJOR;
    *minor = TEST_ACTIVITY_MINOR;
    return 0;
}
#endif
