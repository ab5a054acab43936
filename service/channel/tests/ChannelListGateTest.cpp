#include "service/channel/ChannelListGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using Jov::Dax::ServiceExecutable::ChannelListGate;

namespace {

// Readers never see a list half changed, and writers never change it under a reader.
TEST(ChannelListGate, WritersChangeNothingUnderReaders)
{
    ChannelListGate gate;
    std::vector<int> list(8, 0); // a writer sets every element to the same value
    std::atomic<bool> torn{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!stop.load()) {
                ChannelListGate::Reader reader(gate);
                for (int v : list)
                    if (v != list.front())
                        torn = true;
            }
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            for (int round = 0; round < 500; ++round) {
                ChannelListGate::Writer writer(gate);
                for (int& v : list)
                    v = round * 2 + w;
            }
        });
    for (auto& t : writers)
        t.join();
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_FALSE(torn.load());
}

// A waiting writer keeps new readers out, so it gets in as soon as the readers inside have left.
TEST(ChannelListGate, WaitingWriterGoesBeforeNewReaders)
{
    ChannelListGate gate;
    std::vector<const char*> order; // written under the gate
    std::atomic<bool> lateReaderIn{false};

    gate.lock_shared(); // a reader inside, say a pass of the I/O thread
    std::thread writer([&] {
        ChannelListGate::Writer w(gate);
        order.push_back("writer");
    });
    while (gate.WritersWaiting() == 0)
        std::this_thread::yield();
    std::thread lateReader([&] {
        ChannelListGate::Reader r(gate);
        lateReaderIn = true;
        order.push_back("reader");
    });
    while (gate.ReadersWaiting() == 0 && !lateReaderIn.load())
        std::this_thread::yield();
    EXPECT_FALSE(lateReaderIn.load()) << "a new reader passed a waiting writer";
    gate.unlock_shared();
    writer.join();
    lateReader.join();
    EXPECT_EQ(order, (std::vector<const char*>{"writer", "reader"}));
}

} // namespace
