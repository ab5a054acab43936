/*
 * Points the settings at a freshly written file, selects the simulated scenario, and builds the
 * observer on the harness's shared logger, queue, bus, records and lock. Start opens and
 * configures the channel, claims the own address, then starts the queue and the dispatch loop.
 * Stop ends the loop before the queue. WaitUntil polls a condition under the same lock that
 * Dispatch takes, so tests read the records only between dispatches.
 */
#include "ObserverHarness.h"

#include "activity/frame/Settings.h"
#include "common/tests/SimJ2534Control.h"
#include "platform/Environment.h"
#include "platform/Text.h"
#include "tests/support/Eventually.h"

#include <fstream>

namespace ObserverTest {

ObserverHarness::ObserverHarness(const std::string& scenario, const std::string& settings)
{
    const auto path = Jov::Platform::StateRoot() / "SowlineData.ini";
    // The settings body goes under a [Config] section with CRLF line ends.
    std::ofstream(path, std::ios::binary) << "[Config]\r\n" << settings << "\r\n";
    SetSettingsFilePathForTesting(Jov::Platform::Utf8ToUtf16(path.string()));
    SimJ2534::UseScenario(scenario);
    static SimJ2534::Control sim; // loads the simulated library once per process
    observer = std::make_unique<HarnessObserver>(logger, &queue, bus, records, lock);
}

ObserverHarness::~ObserverHarness()
{
    Stop();
}

bool ObserverHarness::Start(bool sendRequests)
{
    if (queue.OpenChannel("CANUSB", SimJ2534::kBitRate) != 0 || queue.ChannelPair()->Configure() != 0)
        return false;
    if (queue.ClaimAddressAndAnnounce() != J1939RequestQueue::kAddressClaimedAndAnnounced)
        return false;
    queue.Start();
    // While paused the queue sends nothing.
    queue.SetPaused(!sendRequests);
    m_loop = std::thread([this] { Loop(); });
    return true;
}

void ObserverHarness::Stop()
{
    // The loop checks this flag each turn, so join waits at most one 10 ms sleep plus one
    // dispatch.
    m_stop.store(true);
    if (m_loop.joinable())
        m_loop.join();
    // The queue's callbacks use the observer, so the queue stops first.
    queue.Stop();
}

void ObserverHarness::Loop()
{
    J1939Message message;
    while (!m_stop.load()) {
        const bool handed = queue.HandOnReceivedMessage(message, [this](const J1939Message& received) {
            std::lock_guard guard(lock);
            observer->Dispatch(received);
        });
        if (!handed)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ObserverHarness::WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    return Jov::Test::Eventually(
        [&] {
            std::lock_guard guard(lock);
            return condition();
        },
        limit);
}

} // namespace ObserverTest
