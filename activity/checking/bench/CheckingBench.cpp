/*
 * Drives the checking engine on a simulated bus in 1 ms steps of a manual clock and keeps every
 * status record it posts, both as raw bytes and as lines. The constructor installs the clock as
 * the process clock before it builds the network, the devices, two simulated channel ports and an
 * engine without a worker, so engine turns happen only inside Step. Step runs the bus, then one
 * engine turn, then drains the records; RunFor, RunUntil and RunUntilLine repeat Step.
 * WatchUploadsOf adds a helper to the engine's dispatcher that starts the upload watch of one
 * working set.
 */
#include "activity/checking/bench/CheckingBench.h"

#include "activity/checking/bench/RecordLines.h"

namespace CheckingBench {

namespace {
constexpr std::uint64_t kNsPerMs = 1000000;
constexpr std::uint32_t kRecordBufferSize = 1u << 16;
constexpr std::int32_t kRecordDelivered = 0;
// These are the GetStatusRecord codes that TakeRecords acts on: delivered, buffer too small, and
// anything else ends the drain.
constexpr std::int32_t kBufferTooSmall = 13;

// Starts the upload watch of one working set when the archive links it to its terminal (the event comes
// before the link's message reaches the step machines, so the watch sees the whole upload), or on its
// first run when the link was made before it was added. It owns the watch.
class UploadWatchStarter final : public CheckingSequences::CSubWorkflow {
public:
    explicit UploadWatchStarter(std::uint8_t workingSetAddress)
        : CSubWorkflow(CheckingSequences::kSourceJ1939), m_address(workingSetAddress) {}

    // It takes no messages and acts only through Run and the link event.
    bool Accepts(const J1939Message&) override { return false; }
    void Run() override
    {
        // It starts at most once, and scanning the archive for an already linked entry covers
        // links made before the helper was added.
        if (m_watch != nullptr || archive == nullptr)
            return;
        for (ArchivedControlFunction* entry : archive->GetControlFunctions())
            if (entry->address == m_address && entry->virtualTerminal != nullptr) {
                Start(entry);
                return;
            }
    }
    void OnWorkingSetVirtualTerminalChanged(ArchivedControlFunction* workingSet) override
    {
        if (m_watch == nullptr && workingSet->address == m_address)
            Start(workingSet);
    }
    CheckingSequences::CDTW0004_SUB1_6* Watch() const { return m_watch; }

private:
    void Start(ArchivedControlFunction* workingSet)
    {
        // AdoptObserver holds ownership of the watch; the returned pointer is cast back to the
        // type just created.
        m_watch = static_cast<CheckingSequences::CDTW0004_SUB1_6*>(
            AdoptObserver(std::make_unique<CheckingSequences::CDTW0004_SUB1_6>(workingSet)));
        dispatcher->Add(m_watch);
    }

    const std::uint8_t m_address;
    CheckingSequences::CDTW0004_SUB1_6* m_watch = nullptr;
};

} // namespace

// The start time is in nanoseconds: the default 1000000 ms gives 10^12 ns.
Bench::Bench(BenchOptions options) : m_clock(options.startMs * kNsPerMs)
{
    // This is set first, so every part built below reads the manual clock.
    Jov::Platform::SetClock(&m_clock);
    m_network = std::make_unique<Jov::Sim::SimNetwork>(std::move(options.scenario), m_clock);
    if (options.candumpLog != nullptr)
        m_candump = std::make_unique<Jov::Sim::CandumpLogger>(m_network->Bus(), options.candumpLog, "simcan0");
    // Devices that wait, such as during an address claim, advance the bus and the clock by the
    // milliseconds they wait.
    m_devices = std::make_unique<SimDevices>(m_network->Bus(), [this](std::uint32_t ms) {
        m_network->Bus().RunForMs(m_clock, ms);
    });
    auto j1939 = std::make_unique<SimChannelPort>(*m_devices);
    auto rawCan = std::make_unique<SimChannelPort>(*m_devices);
    // Raw pointers are kept before the ports move into the engine's parts, which then own them.
    m_j1939Port = j1939.get();
    m_rawCanPort = rawCan.get();
    CheckingSequences::EngineParts parts;
    parts.workflows = std::move(options.workflows);
    parts.j1939Port = std::move(j1939);
    parts.rawCanPort = std::move(rawCan);
    // With no worker thread, the engine's turns run only inside Step.
    parts.startWorker = false;
    m_engine = std::make_unique<CheckingSequences::CCheckingSequenceProt>(std::move(parts));
    m_network->Start(false);
}

Bench::~Bench()
{
    // The engine goes first because the upload helper sits in its dispatcher; the clock is unset
    // last, after everything that reads it is gone.
    m_engine.reset();
    m_uploadWatchStarter.reset();
    m_devices.reset();
    m_candump.reset();
    m_network.reset();
    Jov::Platform::SetClock(nullptr);
}

void Bench::WatchUploadsOf(std::uint8_t workingSetAddress)
{
    m_uploadWatchStarter = std::make_unique<UploadWatchStarter>(workingSetAddress);
    m_engine->WorkflowDispatcher().Add(m_uploadWatchStarter.get());
}

CheckingSequences::CDTW0004_SUB1_6* Bench::UploadWatch() const
{
    if (!m_uploadWatchStarter)
        return nullptr;
    // The cast holds because only WatchUploadsOf fills m_uploadWatchStarter.
    return static_cast<const UploadWatchStarter&>(*m_uploadWatchStarter).Watch();
}

void Bench::Step()
{
    m_network->Bus().RunForMs(m_clock, kStepMs);
    m_engine->RunTurn();
    TakeRecords();
}

void Bench::RunFor(std::uint64_t ms)
{
    for (std::uint64_t i = 0; i < ms; ++i)
        Step();
}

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
    // If a matching line is already recorded, it returns true without taking a step.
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
    // Drains every record of the turn: length goes in as the buffer size and comes back as the
    // record size. A 70000-byte record first gets code 13 with 65536 bytes, then fits once the
    // buffer doubles to 131072.
    std::vector<std::uint8_t> buffer(kRecordBufferSize);
    for (;;) {
        std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
        const std::int32_t r = m_engine->GetStatusRecord(0, &length, buffer.data());
        if (r == kBufferTooSmall) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (r != kRecordDelivered)
            return;
        m_records.emplace_back(buffer.begin(), buffer.begin() + length);
        m_lines.push_back(RecordLine(m_records.back()));
    }
}

} // namespace CheckingBench
