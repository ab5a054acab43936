// The watches of checking sequence 4 run the way the engine runs them: on a real workflow dispatcher,
// one tick per millisecond of a manual clock, each message offered to every active step machine at its
// time stamp with the tick it arrived at. A working set at 0x80 talks to a terminal at 0x26.
#pragma once

#include "activity/checking/WorkflowDispatcher.h"
#include "platform/Clock.h"

#include "CheckingTestSupport.h"
#include "TransportFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

namespace CheckingTest {

inline constexpr std::uint8_t kWs = 0x80;
inline constexpr std::uint8_t kVt = 0x26;
inline constexpr std::uint8_t kOtherWs = 0x81;
inline constexpr std::uint32_t kStartUs = 1000000;  // stamp at the harness's millisecond 0

class ListArchive final : public CheckingSequences::IControlFunctionArchive {
public:
    const std::vector<ArchivedControlFunction*>& GetControlFunctions() const override { return entries; }
    std::vector<ArchivedControlFunction*> entries;
};

// The checking sequences by number; a test puts in the ones it needs.
class ListHandler final : public CheckingSequences::IWorkflowHandler {
public:
    CheckingSequences::CSubWorkflow* GetWorkflow(std::size_t index) override
    {
        return index < sequences.size() ? sequences[index] : nullptr;
    }
    std::array<CheckingSequences::CSubWorkflow*, 5> sequences{};
};

class WatchBench : public ::testing::Test {
protected:
    void SetUp() override
    {
        Jov::Platform::SetClock(&clock);
        vt.address = kVt;
        vt.virtualTerminalFlag = 1;
        ws.address = kWs;
        ws.virtualTerminal = &vt;
        otherWs.address = kOtherWs;
        otherWs.virtualTerminal = &vt;
        archive.entries = {&vt, &ws, &otherWs};
    }
    void TearDown() override
    {
        dispatcher.AbortAll();
        owned.clear();
        Jov::Platform::SetClock(nullptr);
    }

    template <class Watch>
    Watch& Start(ArchivedControlFunction* workingSet, bool enabled = true)
    {
        auto watch = std::make_unique<Watch>(workingSet);
        watch->enabled = enabled ? 1 : 0;
        Watch& w = *watch;
        dispatcher.Add(watch.get());
        owned.push_back(std::move(watch));
        return w;
    }

    // A message on the bus at millisecond `ms` of the run.
    void At(std::uint32_t ms, std::uint32_t key, std::uint8_t source, std::uint8_t destination,
            std::vector<std::uint8_t> data)
    {
        pending.push_back(TransportTest::Frame(key, source, destination, std::move(data), StampAt(ms)));
    }
    std::uint32_t StampAt(std::uint32_t ms) const { return startUs + ms * 1000; }

    void RunMs(std::uint32_t ms)
    {
        for (std::uint32_t i = 0; i < ms; ++i) {
            clock.AdvanceMs(1);
            ++elapsedMs;
            // In stamp order as seen from the start, so that stamps may wrap.
            std::stable_sort(pending.begin(), pending.end(), [this](const J1939Message& a, const J1939Message& b) {
                return a.TimeStamp() - startUs < b.TimeStamp() - startUs;
            });
            std::size_t n = 0;
            for (; n < pending.size() && pending[n].TimeStamp() - startUs <= StampAt(elapsedMs) - startUs; ++n) {
                J1939Message::SetReceiveTick(pending[n], clock.TickMs());
                for (CheckingSequences::CSubWorkflow* w : dispatcher.GetActiveWorkflows())
                    w->Offer(pending[n]);
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
            dispatcher.Tick();
            for (auto& w : owned)
                while (auto record = w->TakeFront())
                    lines.push_back(Render(*record));
        }
    }
    std::string Lines() const
    {
        std::string out;
        for (const auto& l : lines)
            out += (out.empty() ? "" : "\n") + l;
        return out;
    }
    bool Has(const std::string& prefix) const
    {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }

    Jov::Platform::ManualClock clock{std::uint64_t{5000000} * 1000000u};
    ArchivedControlFunction vt;
    ArchivedControlFunction ws;
    ArchivedControlFunction otherWs;
    ListArchive archive;
    ListHandler handler;
    CheckingSequences::CWorkflowDispatcher dispatcher{&archive, &handler, nullptr};
    std::vector<std::unique_ptr<CheckingSequences::CSubWorkflow>> owned;
    std::vector<J1939Message> pending;
    std::vector<std::string> lines;
    std::uint32_t elapsedMs = 0;
    std::uint32_t startUs = kStartUs;  // stamp at millisecond 0
};

} // namespace CheckingTest
