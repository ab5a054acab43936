/*
 * The engine's commands travel from any thread through SubmitCommand into the ring under a
 * producer lock, and only the worker pops them in RunTurn and hands each to one Handle method. A
 * start checks the command's shape and number, releases any leftover connection, connects and
 * configures both channel pairs, claims an address and then adds the step machine. Each turn
 * dispatches received messages while the J1939 pair is up and ticks the step machines only while
 * no operator message waits. It then posts their queued records until an operator message stops
 * it. Every stage reports through status-code records posted on the worker's thread.
 */
#include "activity/checking/CheckingSequenceProt.h"

#include "activity/bus/J2534ChannelPair.h"
#include "activity/checking/SubWorkflow.h"
#include "activity/frame/Helpers.h"
#include "activity/frame/Settings.h"
#include "platform/ByteOrder.h"

#include <algorithm>
#include <chrono>

namespace CheckingSequences {

namespace {

// Slept after every turn, so turns start at least 1 ms apart plus the time the turn itself took.
constexpr auto kWorkerTurn = std::chrono::milliseconds(1);
// A start command carries two int32 values, the sequence at offset 0 and the net number at offset
// 4; an answer carries one.
constexpr std::uint32_t kStartParameterLength = 8;
constexpr std::uint32_t kAnswerParameterLength = 4;
// Passed to Connect: the J1939 pair receives and transmits, the raw CAN pair only listens.
constexpr std::uint8_t kModeReceiveOnly = 0;
constexpr std::uint8_t kModeReceiveAndTransmit = 1;
constexpr std::int32_t kDeviceNotConnectedResult = 8;  // J2534 ERR_DEVICE_NOT_CONNECTED

// The lengths a command declares, and whether its blocks really hold that much.
bool HasShape(const STActionCommand& command, std::uint32_t parameterLength)
{
    // The declared length must match exactly and the block must really hold it, so ParameterAt
    // never reads past the parameters; a start declaring 8 bytes with only 6 present is refused
    // with kBadParameters.
    return command.dataLength == 0 && command.parameterLength == parameterLength &&
           command.parameters.size() >= parameterLength;
}

std::int32_t ParameterAt(const STActionCommand& command, std::size_t offset)
{
    return Jov::Platform::LeReader(command.parameters).I32(offset);
}

// A port the caller supplied, such as a test's, is kept; a null one becomes a J2534 pair.
std::unique_ptr<IChannelPort> OrChannelPair(std::unique_ptr<IChannelPort> port)
{
    if (port)
        return port;
    return std::make_unique<J2534ChannelPair>();
}

} // namespace

// Default parts: MakeCheckingSequence, two J2534 pairs and a started worker.
CCheckingSequenceProt::CCheckingSequenceProt() : CCheckingSequenceProt(EngineParts{}) {}

// Members are built in their declaration order, and the workflow dispatcher is declared last, so
// the archive, handler and message dispatcher it receives already exist.
CCheckingSequenceProt::CCheckingSequenceProt(EngineParts parts)
    : m_workflowHandler(std::make_unique<CWorkflowHandler>(parts.workflows)),
      m_archive(std::make_unique<CControlFunctionArchive>()),
      m_messageDispatcher(std::make_unique<CMessageDispatcher>(OrChannelPair(std::move(parts.j1939Port)),
                                                               OrChannelPair(std::move(parts.rawCanPort)))),
      m_workflowDispatcher(
          std::make_unique<CWorkflowDispatcher>(m_archive.get(), m_workflowHandler.get(), m_messageDispatcher.get()))
{
    // The back links are set here because the archive and message dispatcher were built before the
    // workflow dispatcher existed.
    m_archive->SetWorkflowDispatcher(m_workflowDispatcher.get());
    m_messageDispatcher->SetWorkflowDispatcher(m_workflowDispatcher.get());
    m_messageDispatcher->SetArchive(m_archive.get());
    m_archive->Reset();
    // Running is stored before the thread exists, so WorkerMain's first loop check keeps it
    // running.
    if (parts.startWorker) {
        m_workerState.store(WorkerState::Running, std::memory_order_release);
        m_worker = std::thread([this] { WorkerMain(); });
    } else {
        // Without a worker the caller drives the engine through RunTurn.
        m_workerState.store(WorkerState::Stopped, std::memory_order_release);
    }
}

CCheckingSequenceProt::~CCheckingSequenceProt()
{
    // The worker is joined first so no turn touches parts being destroyed; the message dispatcher,
    // which was handed the other parts, goes next, then the rest in reverse of their dependencies.
    StopWorker();
    m_messageDispatcher.reset();
    m_workflowDispatcher.reset();
    m_archive.reset();
    m_workflowHandler.reset();
    // Commands nobody took any more are freed, not just forgotten with the ring's indices.
    STActionCommand* command = nullptr;
    while (m_commands.Pop(command))
        delete command;
    m_commands.Clear();
}

std::int32_t CCheckingSequenceProt::StartAction(std::int32_t, const char16_t*, std::int32_t, const char*, std::int32_t,
                                                std::int32_t, std::int32_t, const void*, std::int32_t, const void*, void*)
{
    // Every argument is ignored; the action is reported as not running.
    SetActionRunning(false);
    return kActionNotServed;
}

std::int32_t CCheckingSequenceProt::SubmitCommand(const ActionArgs& args)
{
    auto command = std::make_unique<STActionCommand>();
    // Any result other than kQueued is returned as is, and the unique_ptr frees the half-built
    // command.
    if (const std::int32_t r = MakeActionCommand(args, *command); r != SubmitResult::kQueued)
        return r;
    return SubmitCommand(std::move(command));
}

// The lock serialises producers only; the worker pops without it.
std::int32_t CCheckingSequenceProt::SubmitCommand(std::unique_ptr<STActionCommand> command)
{
    if (!command)
        return SubmitResult::kBadArgument;
    std::lock_guard producer(m_producerLock);
    STActionCommand* raw = command.get();
    if (!m_commands.Push(raw))
        return SubmitResult::kRingFull;  // the command is freed here
    // Once pushed, the ring owns the raw pointer; RunTurn wraps it again and frees it after
    // handling.
    command.release();
    return SubmitResult::kQueued;
}

std::int32_t CCheckingSequenceProt::SubmitStart(std::int32_t sequence, std::int32_t netNumber, const char* deviceName,
                                                std::uint32_t bitRate)
{
    const auto parameters = StartParameters(sequence, netNumber);
    ActionArgs args;
    args.action = CommandType::kStartSequence;
    args.bitRate = static_cast<std::int32_t>(bitRate);
    args.deviceName = deviceName;
    args.secondSize = static_cast<std::int32_t>(parameters.size());
    // args only points into parameters, which lives until SubmitCommand has copied it.
    args.secondBlock = parameters.data();
    return SubmitCommand(args);
}

std::int32_t CCheckingSequenceProt::SubmitAbort()
{
    ActionArgs args;
    args.action = CommandType::kAbort;
    return SubmitCommand(args);
}

std::int32_t CCheckingSequenceProt::SubmitAcknowledge()
{
    ActionArgs args;
    args.action = CommandType::kAcknowledge;
    return SubmitCommand(args);
}

std::int32_t CCheckingSequenceProt::SubmitAnswer(std::int32_t answer)
{
    const auto parameters = AnswerParameters(answer);
    ActionArgs args;
    args.action = CommandType::kAnswer;
    args.secondSize = static_cast<std::int32_t>(parameters.size());
    args.secondBlock = parameters.data();
    return SubmitCommand(args);
}

std::int32_t CCheckingSequenceProt::StopWorker()
{
    if (!m_worker.joinable())
        return kNoWorker;
    // WorkerMain sees this after its current turn and sleep, so the join waits at most about one
    // turn plus 1 ms.
    m_workerState.store(WorkerState::StopRequested, std::memory_order_release);
    m_worker.join();
    // After the join the thread is no longer joinable, so a second call returns kNoWorker.
    m_workerState.store(WorkerState::Stopped, std::memory_order_release);
    return 0;
}

void CCheckingSequenceProt::WorkerMain()
{
    while (m_workerState.load(std::memory_order_acquire) == WorkerState::Running) {
        RunTurn();
        std::this_thread::sleep_for(kWorkerTurn);
    }
}

void CCheckingSequenceProt::RunTurn()
{
    STActionCommand* taken = nullptr;
    // Commands come first so a start or abort takes effect in this same turn; each popped command
    // is freed after its handler returns.
    while (m_commands.Pop(taken)) {
        const std::unique_ptr<STActionCommand> command(taken);
        HandleCommand(*command);
    }

    IChannelPort& j1939 = m_messageDispatcher->J1939Port();
    // A turn with nothing active but the bus still up empties the archive and disconnects, which
    // is how the bus is freed the turn after a run ends.
    if (!m_workflowDispatcher->HasActiveWorkflows() && j1939.IsUp())
        ReleaseBus();

    if (j1939.IsUp())
        m_messageDispatcher->Dispatch();

    // While an operator message waits, step machines neither tick nor post, yet received messages
    // are still dispatched above.
    if (m_pendingOperatorMessage == nullptr) {
        if (m_workflowDispatcher->HasActiveWorkflows())
            m_workflowDispatcher->Tick();
        PostQueuedRecords();
    }
    // Checked after posting, so the flag falls only once the ended run's records have gone out.
    if (!m_workflowDispatcher->HasActiveWorkflows())
        m_sequenceRunning.store(false, std::memory_order_release);
}

void CCheckingSequenceProt::HandleCommand(const STActionCommand& command)
{
    switch (command.type) {
    case CommandType::kStartSequence:
        HandleStart(command);
        break;
    case CommandType::kAbort:
        HandleAbort(command);
        break;
    case CommandType::kAcknowledge:
        HandleAcknowledge(command);
        break;
    case CommandType::kAnswer:
        HandleAnswer(command);
        break;
    default:
        break;  // taken and dropped without a word
    }
}

void CCheckingSequenceProt::HandleStart(const STActionCommand& command)
{
    if (!HasShape(command, kStartParameterLength)) {
        PostCode(EngineStatus::kBadParameters);
        return;
    }
    const std::int32_t sequence = ParameterAt(command, 0);
    const std::int32_t netNumber = ParameterAt(command, 4);
    // A busy engine refuses a new start before any bus work.
    if (m_workflowDispatcher->HasActiveWorkflows()) {
        PostCode(EngineStatus::kSequenceRunning);
        return;
    }
    // Sequence 0 is started without touching the bus.
    if (sequence == 0) {
        StartSequence(0);
        return;
    }
    // With kSequenceCount 5 only 1 to 4 pass here; 5 or -1 posts kBadSequenceNumber.
    if (sequence < 1 || sequence >= kSequenceCount) {
        PostCode(EngineStatus::kBadSequenceNumber);
        return;
    }
    // The last run may have left the bus connected: a start in the turn after it ended, or a J1939 pair
    // whose reader lost the device while the raw pair and the transmitter stayed. Connecting over it
    // would keep the last run's archive and start a second reader on a single-producer ring.
    if (m_messageDispatcher->J1939Port().HasConnectedParts() || m_messageDispatcher->RawCanPort().HasConnectedParts())
        ReleaseBus();
    const std::string deviceName =
        GetCanDeviceName(command.deviceName ? command.deviceName->c_str() : nullptr, netNumber);
    // Connect has already posted why it failed; disconnecting both pairs drops a half-made
    // connection, for example J1939 up and raw CAN refused, and no sequence starts.
    if (Connect(deviceName, command.bitRate) != 0) {
        Disconnect();
        return;
    }
    StartSequence(sequence);
}

void CCheckingSequenceProt::HandleAbort(const STActionCommand& command)
{
    if (!HasShape(command, 0)) {
        PostCode(EngineStatus::kBadParameters);
        return;
    }
    if (!m_workflowDispatcher->HasActiveWorkflows()) {
        PostCode(EngineStatus::kNothingToAbort);
        return;
    }
    // The resets free the pending operator message with the rest of its queue.
    m_workflowDispatcher->AbortAll();
    // The abort freed the message this pointed to, and clearing it lets the next turns tick and
    // post again.
    m_pendingOperatorMessage = nullptr;
    PostCode(EngineStatus::kAborted);
}

void CCheckingSequenceProt::HandleAcknowledge(const STActionCommand& command)
{
    if (!HasShape(command, 0)) {
        PostCode(EngineStatus::kBadParameters);
        return;
    }
    // Received is always posted first, then taken or unmatched, so the client sees two codes per
    // acknowledge.
    PostCode(EngineStatus::kAcknowledgeReceived);
    // The dispatcher takes the message off its queue and frees it.
    if (m_workflowDispatcher->Acknowledge(m_pendingOperatorMessage)) {
        PostCode(EngineStatus::kAcknowledgeTaken);
        m_pendingOperatorMessage = nullptr;
    } else {
        PostCode(EngineStatus::kAcknowledgeUnmatched);
    }
}

void CCheckingSequenceProt::HandleAnswer(const STActionCommand& command)
{
    if (!HasShape(command, kAnswerParameterLength)) {
        PostCode(EngineStatus::kBadParameters);
        return;
    }
    const std::int32_t answer = ParameterAt(command, 0);
    // Only 0 and 1 are answers; 2 posts kBadAnswer and leaves the pending message in place.
    if (answer != 0 && answer != 1) {
        PostCode(EngineStatus::kBadAnswer);
        return;
    }
    PostCode(EngineStatus::kAnswerReceived);
    if (m_workflowDispatcher->Answer(m_pendingOperatorMessage, answer)) {
        PostCode(EngineStatus::kAnswerTaken);
        m_pendingOperatorMessage = nullptr;
    } else {
        PostCode(EngineStatus::kAnswerUnmatched);
    }
}

std::int32_t CCheckingSequenceProt::Connect(const std::string& deviceName, std::uint32_t bitRate)
{
    IChannelPort& j1939 = m_messageDispatcher->J1939Port();
    IChannelPort& rawCan = m_messageDispatcher->RawCanPort();
    PostCode(EngineStatus::kConnecting);
    // The raw pair is only tried after the J1939 pair connected, so result holds the first
    // failure.
    std::int32_t result = j1939.Connect(deviceName, kJ1939Protocol, bitRate, kModeReceiveAndTransmit);
    if (result == 0)
        result = rawCan.Connect(deviceName, kRawCanProtocol, bitRate, kModeReceiveOnly);
    if (result != 0) {
        // Result 8 becomes status 2; any other failure becomes 30.
        PostCode(result == kDeviceNotConnectedResult ? EngineStatus::kDeviceNotConnected : EngineStatus::kConnectFailed);
        return result;
    }
    PostCode(EngineStatus::kJ1939PairConnected);
    PostCode(EngineStatus::kRawCanPairConnected);

    result = j1939.Configure();
    if (result == 0)
        result = rawCan.Configure();
    if (result != 0) {
        PostCode(EngineStatus::kConfigureFailed);
        return result;
    }
    PostCode(EngineStatus::kPairsConfigured);
    PostCode(EngineStatus::kConfigured);

    // Only the setting's low byte is used: 0x1F8 claims 0xF8.
    const auto startAddress = static_cast<std::uint8_t>(
        ReadSettingInt(u"BaseSourceAddress", SettingsDefaults::kBaseSourceAddress) & 0xFF);
    result = j1939.ClaimAddress(startAddress);
    // A failed claim returns nonzero, so HandleStart disconnects and starts nothing.
    PostCode(result == 0 ? EngineStatus::kAddressClaimed : EngineStatus::kAddressClaimFailed);
    return result;
}

std::int32_t CCheckingSequenceProt::Disconnect()
{
    PostCode(EngineStatus::kDisconnecting);
    // Both pairs are disconnected even when the first one fails.
    const std::int32_t j1939 = m_messageDispatcher->J1939Port().Disconnect();
    const std::int32_t rawCan = m_messageDispatcher->RawCanPort().Disconnect();
    // The larger code decides the record: J1939 0 and raw 8 give 8, kDeviceNotConnected; 8 and 30
    // give 30, kDisconnectFailed.
    const std::int32_t result = std::max(j1939, rawCan);
    if (result == 0)
        PostCode(EngineStatus::kDisconnected);
    else if (result == kDeviceNotConnectedResult)
        PostCode(EngineStatus::kDeviceNotConnected);
    else
        PostCode(EngineStatus::kDisconnectFailed);
    return result;
}

void CCheckingSequenceProt::ReleaseBus()
{
    // The archive is emptied before the bus goes, so the next run starts with no known control
    // functions.
    m_archive->Reset();
    Disconnect();
}

std::int32_t CCheckingSequenceProt::StartSequence(std::int32_t sequence)
{
    PostCode(EngineStatus::kStartingSequence);
    CSubWorkflow* workflow = m_workflowHandler->GetWorkflow(static_cast<std::size_t>(sequence));
    if (workflow == nullptr) {
        PostCode(EngineStatus::kSequenceNotAdded);
        return kNoWorkflow;
    }
    // Reset before Add makes a reused step machine begin again at its first step.
    workflow->Reset();
    const std::int32_t result = m_workflowDispatcher->Add(workflow);
    // Set before kSequenceStarted is posted, so a client reading that record sees SequenceRunning
    // true.
    if (result == 0)
        m_sequenceRunning.store(true, std::memory_order_release);
    PostCode(result == 0 ? EngineStatus::kSequenceStarted : EngineStatus::kSequenceNotAdded);
    return result;
}

void CCheckingSequenceProt::PostQueuedRecords()
{
    // Each pass rescans the active list from its start and drains the first non-empty queue, so
    // earlier step machines' records go out first.
    for (;;) {
        CSubWorkflow* source = nullptr;
        for (CSubWorkflow* workflow : m_workflowDispatcher->GetActiveWorkflows()) {
            if (!workflow->IsEmpty()) {
                source = workflow;
                break;
            }
        }
        if (source == nullptr)
            return;
        // An operator message not awaiting a reply falls through and is taken like any other
        // record.
        if (const CStatusUOMessage* message = source->FrontOperatorMessage(); message && message->AwaitsOperator()) {
            // Posted once; it stays at the front of its queue until the reply takes it.
            PostStatus(*message);
            m_pendingOperatorMessage = message;
            return;
        }
        // TakeFront hands the record over; it is freed once posted.
        const std::unique_ptr<CStatus> record = source->TakeFront();
        PostStatus(*record);
    }
}

void CCheckingSequenceProt::PostStatus(const CStatus& record)
{
    const std::vector<std::uint8_t> bytes = record.Serialize();
    PostRawRecord(bytes.data(), bytes.size());
}

void CCheckingSequenceProt::PostCode(std::int32_t code)
{
    // Engine codes travel as ordinary status-code records through the same path as step records.
    PostStatus(CStatusStatusCode(code));
}

std::unique_ptr<CProtocol> CreateCheckingSequenceConnection()
{
    // The default engine connects no bus until a start command arrives, but its worker begins
    // turning at once.
    return std::make_unique<CCheckingSequenceProt>();
}

} // namespace CheckingSequences
