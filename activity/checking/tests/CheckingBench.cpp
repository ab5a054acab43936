/*
 * Drives the checking engine on a simulated CAN network under a simulated clock. The constructor
 * installs that clock as the platform's, then builds the network, an optional candump logger, the
 * devices, two channel ports and an engine with no worker thread. Each Step advances the bus, runs
 * one engine turn and then drains the status records into m_records, with a rendered line for each
 * in m_lines. RunFor, RunUntil and RunUntilLine are loops of Step. The destructor tears the parts
 * down in reverse and clears the platform clock.
 */
#include "activity/checking/tests/CheckingBench.h"

#include "activity/checking/tests/RecordLines.h"

namespace CheckingBench {

namespace {
// startMs becomes the clock's start in nanoseconds, e.g. startMs 5 starts it at 5,000,000.
constexpr std::uint64_t kNsPerMs = 1000000;
// The starting size of the record buffer; TakeRecords doubles it when a record does not fit.
constexpr std::uint32_t kRecordBufferSize = 1u << 16;
// These are the only two return codes TakeRecords tells apart; any other code ends the draining.
constexpr std::int32_t kRecordDelivered = 0;
constexpr std::int32_t kBufferTooSmall = 13;
} // namespace

Bench::Bench(BenchOptions options) : m_clock(options.startMs * kNsPerMs)
{
    // Set before anything is built, so the network, devices and engine read simulated time from
    // the start.
    Jov::Platform::SetClock(&m_clock);
    m_network = std::make_unique<Jov::Sim::SimNetwork>(std::move(options.scenario), m_clock);
    if (options.candumpLog != nullptr)
        m_candump = std::make_unique<Jov::Sim::CandumpLogger>(m_network->Bus(), options.candumpLog, "simcan0");
    // A wait through the devices runs the bus on the same clock for that many ms, so simulated
    // time moves instead of the thread sleeping.
    m_devices = std::make_unique<SimDevices>(m_network->Bus(), [this](std::uint32_t ms) {
        m_network->Bus().RunForMs(m_clock, ms);
    });
    auto j1939 = std::make_unique<SimChannelPort>(*m_devices);
    auto rawCan = std::make_unique<SimChannelPort>(*m_devices);
    // Raw pointers are taken before ownership moves into parts; they stay valid only while
    // m_engine lives.
    m_j1939Port = j1939.get();
    m_rawCanPort = rawCan.get();
    CheckingSequences::EngineParts parts;
    parts.workflows = std::move(options.workflows);
    parts.j1939Port = std::move(j1939);
    parts.rawCanPort = std::move(rawCan);
    // Without a worker, turns happen only when Step calls RunTurn.
    parts.startWorker = false;
    m_engine = std::make_unique<CheckingSequences::CCheckingSequenceProt>(std::move(parts));
    m_network->Start(false);
}

Bench::~Bench()
{
    // The engine goes first because its ports use m_devices, and the devices and logger use the
    // network's bus; the clock is cleared last because all of them read it.
    m_engine.reset();
    m_devices.reset();
    m_candump.reset();
    m_network.reset();
    Jov::Platform::SetClock(nullptr);
}

void Bench::Step()
{
    // Bus traffic for the step comes first so the engine's turn sees it; the records posted in
    // that turn are then collected.
    m_network->Bus().RunForMs(m_clock, kStepMs);
    m_engine->RunTurn();
    TakeRecords();
}

void Bench::RunFor(std::uint64_t ms)
{
    for (std::uint64_t i = 0; i < ms; ++i)
        Step();
}

// done is checked after each step, never before the first; false after limitMs steps without it.
bool Bench::RunUntil(const std::function<bool()>& done, std::uint64_t limitMs)
{
    for (std::uint64_t i = 0; i < limitMs; ++i) {
        Step();
        if (done())
            return true;
    }
    return false;
}

bool Bench::RunUntilLine(const std::string& line, std::uint64_t limitMs, std::size_t from)
{
    auto seen = [&] {
        for (std::size_t i = from; i < m_lines.size(); ++i)
            if (m_lines[i] == line)
                return true;
        return false;
    };
    // Lines already collected at or after from are checked first, so a match returns true without
    // stepping.
    return seen() || RunUntil(seen, limitMs);
}

std::string Bench::LinesFrom(std::size_t from) const
{
    std::string out;
    for (std::size_t i = from; i < m_lines.size(); ++i)
        out += (out.empty() ? "" : " ") + m_lines[i];
    return out;
}

void Bench::TakeRecords()
{
    std::vector<std::uint8_t> buffer(kRecordBufferSize);
    for (;;) {
        std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
        const std::int32_t r = m_engine->GetStatusRecord(0, &length, buffer.data());
        // The same record is asked for again in a buffer twice as large, e.g. 65536 then 131072
        // bytes.
        if (r == kBufferTooSmall) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (r != kRecordDelivered)
            return;
        // length has been set to the record's size, so only its bytes are copied.
        m_records.emplace_back(buffer.begin(), buffer.begin() + length);
        m_lines.push_back(RecordLine(m_records.back()));
    }
}

} // namespace CheckingBench
