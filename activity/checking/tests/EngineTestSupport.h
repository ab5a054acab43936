// Stand-ins for the engine's tests: a channel port whose answers a case sets and whose calls it logs, and
// a step machine whose step is whatever the case gives it.
#pragma once

#include "activity/bus/ChannelPort.h"
#include "activity/checking/SubWorkflow.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace EngineTest {

// Kept by the test while the engine owns the port.
struct PortScript {
    // Each result is returned unchanged by the matching FakePort call, so a case makes a call fail
    // by setting its result to a nonzero code.
    std::int32_t connectResult = 0;
    std::int32_t configureResult = 0;
    std::int32_t claimResult = 0;
    std::int32_t disconnectResult = 0;
    std::int32_t writeResult = 0;
    // Set by every Connect even when connectResult reports failure, and cleared only by
    // Disconnect.
    bool connected = false;
    bool receiving = false;
    // Counts each Connect made while connected was still true, such as a second Connect with no
    // Disconnect between them.
    int connectsWhileConnected = 0;
    std::vector<std::string> calls;       // "connect PRELTONA3 0x80000 250000 1", "claim 249", ...
    // ReadMessage pops one message from the front per call and answers ERR_BUFFER_EMPTY once it is
    // empty.
    std::deque<PASSTHRU_MSG> inbox;       // read one by one
    std::vector<PASSTHRU_MSG> written;
};

class FakePort final : public IChannelPort {
public:
    // The port and the test share one script, so the test can still read the log and change
    // answers after the engine takes the port.
    explicit FakePort(std::shared_ptr<PortScript> script) : m_script(std::move(script)) {}

    std::int32_t Connect(std::string_view deviceName, std::uint32_t protocolId, std::uint32_t bitRate,
                         std::uint8_t mode) override
    {
        char text[64];
        // Gives text such as " 0x80000 250000 1", which fits the 64-byte buffer easily.
        std::snprintf(text, sizeof text, " 0x%x %u %u", protocolId, bitRate, mode);
        m_script->calls.push_back("connect " + std::string(deviceName) + text);
        if (m_script->connected)
            ++m_script->connectsWhileConnected;
        m_script->connected = true;
        return m_script->connectResult;
    }
    std::int32_t Configure() override
    {
        m_script->calls.push_back("configure");
        // Receiving begins only when Configure succeeds; a nonzero configureResult leaves it
        // false.
        m_script->receiving = m_script->configureResult == 0;
        return m_script->configureResult;
    }
    std::int32_t ClaimAddress(std::uint8_t startAddress) override
    {
        m_script->calls.push_back("claim " + std::to_string(startAddress));
        return m_script->claimResult;
    }
    std::int32_t Write(const PASSTHRU_MSG& message) override
    {
        // Writes go to written, not to calls, so calls only holds connect, configure, claim and
        // disconnect.
        m_script->written.push_back(message);
        return m_script->writeResult;
    }
    std::int32_t ReadMessage(PASSTHRU_MSG& message) override
    {
        if (m_script->inbox.empty())
            return ERR_BUFFER_EMPTY;
        message = m_script->inbox.front();
        m_script->inbox.pop_front();
        return 0;
    }
    std::int32_t Disconnect() override
    {
        m_script->calls.push_back("disconnect");
        m_script->connected = false;
        m_script->receiving = false;
        return m_script->disconnectResult;
    }
    bool IsReceiving() const override { return m_script->receiving; }
    // Both IsUp and IsReceiving follow receiving, so the port counts as up only after Configure
    // succeeds.
    bool IsUp() const override { return m_script->receiving; }
    bool HasConnectedParts() const override { return m_script->connected; }

private:
    std::shared_ptr<PortScript> m_script;
};

class ScriptedWorkflow final : public CheckingSequences::CSubWorkflow {
public:
    using Step = std::function<void(ScriptedWorkflow&)>;
    ScriptedWorkflow(std::uint8_t selector = CheckingSequences::kSourceJ1939, Step step = {})
        : CSubWorkflow(selector), step(std::move(step)) {}

    void Reset() override
    {
        // Clears the base state, then the counters; step is kept across resets.
        CSubWorkflow::Reset();
        runs = 0;
        offered.clear();
    }
    bool Accepts(const J1939Message& message) override
    {
        // Accepts every message and logs its key.
        offered.push_back(message.Key());
        return true;
    }
    void Run() override
    {
        ++runs;
        if (step)
            step(*this);
    }

    Step step;
    int runs = 0;
    std::vector<std::uint32_t> offered;  // keys, in the order offered
};

} // namespace EngineTest
