// The observer on a real request queue over the simulated pass-thru library and its scripted network,
// driven by a loop like the network check's: each turn hands one received message to the observer under
// the observer lock, or sleeps 10 ms when none waits. No phases: the queue sends from the start, right
// after the own address was claimed and announced.
#pragma once

#include "ObserverTestSupport.h"

#include "activity/bus/J1939RequestQueue.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace ObserverTest {

// Remembers the thread that dispatched each address claim, and where wheel-based speed came from (a
// control function sends it only once its claim has stood).
class HarnessObserver final : public MessageHandler {
public:
    using MessageHandler::MessageHandler;
    void OnAddressClaimed(const J1939Message& message) override
    {
        claimThreads.push_back(std::this_thread::get_id());
        MessageHandler::OnAddressClaimed(message);
    }
    void OnWheelBasedSpeedAndDistance(const J1939Message& message) override { speedSources.push_back(message.Source()); }
    // Guarded by the observer lock.
    std::vector<std::thread::id> claimThreads;
    std::vector<std::uint8_t> speedSources;
};

class ObserverHarness {
public:
    // `settings` is the [Config] body of the settings file (BaseSourceAddress is 249 unless given).
    ObserverHarness(const std::string& scenario, const std::string& settings);
    ~ObserverHarness();
    ObserverHarness(const ObserverHarness&) = delete;
    ObserverHarness& operator=(const ObserverHarness&) = delete;

    // Claims the own address, starts the queue's worker and the dispatch loop: true when all went well.
    // Without `sendRequests` the queue stays held, as in the boot-up phase: nothing is sent, and every
    // message reaches the observer through the loop, in the order of the bus.
    bool Start(bool sendRequests = true);
    // Stops the loop and the queue; the observer and the document stay for inspection.
    void Stop();

    // Polls `condition` under the observer lock.
    bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));
    std::thread::id LoopThread() const { return m_loop.get_id(); }

    ISO11783_DataSet::IsoBusDataSet document = ISO11783_DataSet::IsoBusDataSet::CreateDocument();
    ISO11783_DataSet::ISO11783Part2 bus = document.DataSet.Append().ISO11783Bus.Append();
    RecordingLogger logger;
    ControlFunctionRecords records;
    std::recursive_mutex lock;
    J1939RequestQueue queue;
    std::unique_ptr<HarnessObserver> observer;

private:
    void Loop();

    std::thread m_loop;
    std::atomic<bool> m_stop{false};
};

} // namespace ObserverTest
