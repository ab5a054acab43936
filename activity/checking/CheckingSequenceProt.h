// Connection type 3 of the activity library: the checking-sequence engine. One worker thread does all
// of the engine's work in turns of about 1 ms: it handles the commands waiting in its command ring,
// releases the bus once no sequence is active, moves the received messages to the archive and the step
// machines, runs one step of every active step machine and posts their status records, holding all
// step machines while an operator message waits for its reply.
//
// The action entry answers 501 and feeds nothing: commands reach the ring through SubmitCommand, the
// library's own path for its programs (the runner jov-checkseq, tests). Other threads meet the worker
// only in the command ring (one producer at a time), the status queue and the channel ports.
//
// Tests build the engine without a worker and run its turns themselves (RunTurn), with step machines
// and channel ports of their own.
#pragma once

#include "activity/bus/ChannelPort.h"
#include "activity/checking/ActionCommand.h"
#include "activity/checking/ControlFunctionArchive.h"
#include "activity/checking/MessageDispatcher.h"
#include "activity/checking/StatusRecords.h"
#include "activity/checking/SubWorkflow.h"
#include "activity/checking/WorkflowDispatcher.h"
#include "activity/checking/WorkflowHandler.h"
#include "activity/frame/Protocol.h"
#include "common/RingBuffer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace CheckingSequences {

// Status codes the engine posts (status-code records).
namespace EngineStatus {
inline constexpr std::int32_t kDeviceNotConnected = 2;       // a connect or the disconnect answered 8
inline constexpr std::int32_t kConnecting = 17;
inline constexpr std::int32_t kConfigured = 19;
inline constexpr std::int32_t kAddressClaimed = 20;
inline constexpr std::int32_t kAddressClaimFailed = 26;
inline constexpr std::int32_t kConnectFailed = 30;
inline constexpr std::int32_t kDisconnecting = 256;
inline constexpr std::int32_t kDisconnected = 257;
inline constexpr std::int32_t kBadParameters = 1000;
inline constexpr std::int32_t kBadSequenceNumber = 1001;
inline constexpr std::int32_t kBadAnswer = 1002;
inline constexpr std::int32_t kJ1939PairConnected = 1003;
inline constexpr std::int32_t kRawCanPairConnected = 1004;
inline constexpr std::int32_t kPairsConfigured = 1005;
inline constexpr std::int32_t kConfigureFailed = 1006;
inline constexpr std::int32_t kStartingSequence = 1007;
inline constexpr std::int32_t kSequenceStarted = 1008;
inline constexpr std::int32_t kSequenceNotAdded = 1009;
inline constexpr std::int32_t kAcknowledgeReceived = 1010;
inline constexpr std::int32_t kAnswerReceived = 1012;
inline constexpr std::int32_t kAcknowledgeTaken = 1013;
inline constexpr std::int32_t kAnswerTaken = 1014;
inline constexpr std::int32_t kAcknowledgeUnmatched = 1015;
inline constexpr std::int32_t kAnswerUnmatched = 1016;
inline constexpr std::int32_t kSequenceRunning = 1017;
inline constexpr std::int32_t kNothingToAbort = 1018;
inline constexpr std::int32_t kAborted = 1019;
inline constexpr std::int32_t kDisconnectFailed = 1020;
} // namespace EngineStatus

// What the engine is built from; the defaults make the library's engine.
struct EngineParts {
    WorkflowFactory workflows = MakeCheckingSequence;
    std::unique_ptr<IChannelPort> j1939Port;   // null: a J2534 channel pair
    std::unique_ptr<IChannelPort> rawCanPort;  // null: a J2534 channel pair
    bool startWorker = true;
};

class CCheckingSequenceProt final : public CProtocol {
public:
    static constexpr std::int32_t kActionNotServed = 501;
    static constexpr std::int32_t kNoWorker = 259;
    static constexpr std::uint32_t kJ1939Protocol = 0x80000;
    static constexpr std::uint32_t kRawCanProtocol = 0x9000;
    static constexpr std::int32_t kSequenceCount = 5;

    enum class WorkerState : std::int32_t { Running = 0, StopRequested = 1, Stopped = 2 };

    CCheckingSequenceProt();
    explicit CCheckingSequenceProt(EngineParts parts);
    ~CCheckingSequenceProt() override;

    // Answers 501 for every action and queues nothing.
    std::int32_t StartAction(std::int32_t action, const char16_t* path, std::int32_t bitRate, const char* deviceName,
                             std::int32_t reserved1, std::int32_t reserved2, std::int32_t dataSize, const void* data,
                             std::int32_t secondSize, const void* secondBlock, void* resultBuffer) override;

    // Copies the action entry's arguments into a command and queues it for the worker: 0; 9 when the
    // ring is full (nothing queued); 3 for a bad argument. Safe from any thread.
    std::int32_t SubmitCommand(const ActionArgs& args);
    // Queues a command as it is (tests build odd ones): 0, or 9 when the ring is full.
    std::int32_t SubmitCommand(std::unique_ptr<STActionCommand> command);
    // Shorthands of SubmitCommand.
    std::int32_t SubmitStart(std::int32_t sequence, std::int32_t netNumber, const char* deviceName = nullptr,
                             std::uint32_t bitRate = 250000);
    std::int32_t SubmitAbort();
    std::int32_t SubmitAcknowledge();
    std::int32_t SubmitAnswer(std::int32_t answer);

    // One turn of the worker, without its sleep. Only on an engine built without a worker.
    void RunTurn();
    // Stops and joins the worker: its exit code, or 259 when there is none.
    std::int32_t StopWorker();
    WorkerState GetWorkerState() const { return m_workerState.load(std::memory_order_acquire); }
    // Whether a started sequence still runs. Set before its start record is posted, cleared once the
    // sequence has ended (finished or aborted) and every record it pushed is posted; so a client that
    // read the start record and then sees false has every record of the run in its queue, except the
    // bus release that the next turn posts. Safe from any thread.
    bool SequenceRunning() const { return m_sequenceRunning.load(std::memory_order_acquire); }

    // The engine's parts, for the worker's thread (or a test that runs the turns).
    CWorkflowHandler& WorkflowHandler() { return *m_workflowHandler; }
    CWorkflowDispatcher& WorkflowDispatcher() { return *m_workflowDispatcher; }
    CControlFunctionArchive& Archive() { return *m_archive; }
    CMessageDispatcher& MessageDispatcher() { return *m_messageDispatcher; }
    const CStatusUOMessage* PendingOperatorMessage() const { return m_pendingOperatorMessage; }

private:
    void WorkerMain();
    void HandleCommand(const STActionCommand& command);
    void HandleStart(const STActionCommand& command);
    void HandleAbort(const STActionCommand& command);
    void HandleAcknowledge(const STActionCommand& command);
    void HandleAnswer(const STActionCommand& command);
    std::int32_t Connect(const std::string& deviceName, std::uint32_t bitRate);
    std::int32_t Disconnect();
    std::int32_t StartSequence(std::int32_t sequence);
    // Empties the archive and disconnects both ports.
    void ReleaseBus();
    void PostQueuedRecords();
    void PostStatus(const CStatus& record);
    void PostCode(std::int32_t code);

    using CommandRing = Jov::Collection::CRingBuffer<STActionCommand*, STActionCommand* const&>;

    std::thread m_worker;
    std::atomic<WorkerState> m_workerState{WorkerState::Running};
    std::atomic<bool> m_sequenceRunning{false};
    CommandRing m_commands;
    std::mutex m_producerLock;  // one producer at a time on the single-producer ring

    std::unique_ptr<CWorkflowHandler> m_workflowHandler;
    std::unique_ptr<CControlFunctionArchive> m_archive;
    std::unique_ptr<CMessageDispatcher> m_messageDispatcher;
    std::unique_ptr<CWorkflowDispatcher> m_workflowDispatcher;
    // Still the front record of its step machine's queue, which owns it: never freed here.
    const CStatusUOMessage* m_pendingOperatorMessage = nullptr;
};

// The library's engine as DLL_Connect creates it.
std::unique_ptr<CProtocol> CreateCheckingSequenceConnection();

} // namespace CheckingSequences
