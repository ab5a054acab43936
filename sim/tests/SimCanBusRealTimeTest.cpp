// The bus on its own thread, fed from several threads at once (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sim/SimCanBus.h"

namespace Jov::Sim {
namespace {

TEST(SimCanBus, RealTimeThreadDeliversFramesFromManyThreadsInEachSendersOrder)
{
    SimCanBus bus;
    struct Counter final : IBusPort {
        std::atomic<int> count{0};
        std::vector<std::uint32_t> lastFrom = std::vector<std::uint32_t>(4, 0);
        std::atomic<bool> ordered{true};
        void OnFrame(const CanFrame& f, const J1939Message*) override
        {
            // Runs on the bus thread only, so the vector needs no lock.
            std::uint32_t sender = f.id >> 16;
            std::uint32_t seq = f.id & 0xFFFF;
            if (seq != lastFrom[sender] + 1)
                ordered = false;
            lastFrom[sender] = seq;
            ++count;
        }
    } counter;
    PortId listener = bus.Attach(counter);
    bus.Start();
    constexpr int kPerThread = 500;
    std::vector<std::thread> senders;
    for (std::uint32_t t = 1; t <= 3; ++t) {
        senders.emplace_back([&, t] {
            CanFrame f;
            for (std::uint32_t i = 1; i <= kPerThread; ++i) {
                f.id = (t << 16) | i;
                bus.Send(listener, f);
            }
        });
    }
    for (auto& t : senders)
        t.join();
    for (int i = 0; i < 500 && counter.count < 3 * kPerThread; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bus.Stop();
    bus.Detach(listener);
    EXPECT_EQ(counter.count, 3 * kPerThread);
    EXPECT_TRUE(counter.ordered);
}

} // namespace
} // namespace Jov::Sim
