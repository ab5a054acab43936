// Connection type 0: one network check of an ISO 11783 network at a time. Action 0 takes the check's
// parameter block and starts the run, action 1 stops it and saves the result, action 8 ends the boot-up
// phase early, action 7 answers the library's file version and action 10 the result archive's path.
// Everything the check reports goes through the status queue of CProtocol; the network observer reports
// its events into the same queue through IStatusLogger.
//
// The action entry, the progress rules and the object's life are here (SowlineProt.cpp); the run's
// steps (Start, the stop sequence, Finish and the check worker) are virtual members with their bodies in
// NetworkCheckRun.cpp, so that tests can put a run of their own behind the same entry.
//
// Threads and locks. The caller's thread runs the start steps and action 1; the check worker runs the
// phases; the request queue's worker enters the observer. Lock order: worker handle → stop →
// preparation → archive; observer → the request queue's locks; the status queue's lock innermost.
// The check worker is joined only under the worker-handle lock, which the worker never takes, and never
// under the stop or observer lock.
#pragma once

#include "ISO11783_DataSet/Binding.h"
#include "activity/bus/J1939Message.h"
#include "activity/dataset/ControlFunctionRecord.h"
#include "activity/dataset/MessageHandler.h"
#include "activity/dataset/NetworkCheckParameters.h"
#include "activity/dataset/StatusLogger.h"
#include "activity/dataset/xmlbinding/XercesPlatform.h"
#include "activity/frame/Protocol.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class ArchiveSection;
class CJovBasicCANLogger;
class CResultArchive;
class J1939RequestQueue;
class Timer;

class SowlineProt : public CProtocol, public IStatusLogger {
public:
    static constexpr std::int32_t kActionStart = 0;
    static constexpr std::int32_t kActionStop = 1;
    static constexpr std::int32_t kActionVersion = 7;
    static constexpr std::int32_t kActionEndBootup = 8;
    static constexpr std::int32_t kActionResultPath = 10;

    // Phases of a check, in the order a complete check passes them: 2, 1, 3, 4, 5, 6, 7, 8.
    static constexpr std::int32_t kPhaseIdle = 0;
    static constexpr std::int32_t kPhaseInterfaceInformation = 1;
    static constexpr std::int32_t kPhasePreparing = 2;
    static constexpr std::int32_t kPhaseReceiveFilter = 3;
    static constexpr std::int32_t kPhaseBootup = 4;
    static constexpr std::int32_t kPhaseRequests = 5; // address claim and requests
    static constexpr std::int32_t kPhaseObservation = 6;
    static constexpr std::int32_t kPhaseStopping = 7;
    static constexpr std::int32_t kPhaseStopped = 8;

    SowlineProt();
    ~SowlineProt() override;

    std::int32_t StartAction(std::int32_t action, const char16_t* path, std::int32_t bitRate, const char* deviceName,
                             std::int32_t reserved1, std::int32_t reserved2, std::int32_t dataSize, const void* data,
                             std::int32_t secondSize, const void* secondBlock, void* resultBuffer) override;
    // Actions 1 (stop) and 8 (end of boot-up) pass while a check runs; every other one is refused.
    bool IsActionBlockedWhileBusy(std::int32_t action) override;
    // In the boot-up phase the progress becomes the boot-up progress, in the request phase the request
    // progress (0 becoming 1 in both); in every other phase it passes unchanged.
    std::int32_t ReportStatus(std::int32_t code, std::int32_t progress, std::u16string text, std::int32_t extra) override;
    // The same progress rule; the record carries the extra value.
    std::int32_t Log(std::int32_t code, std::int32_t progress, std::u16string text) override;

protected:
    // The run. Start answers 0 when the check worker runs (or a stop came first), else the start's failure
    // code; the action entry then stops and finishes what was prepared.
    virtual std::int32_t Start(const std::string& deviceName, std::int32_t bitRate);
    // Ends the check once: phase 7, 288, the request queue stopped (when there is one), phase 8, 289,
    // Finish. Answers 0 at once when the phase is already 7 or 8.
    virtual std::int32_t StopSequence();
    // Consolidates and saves the data set and releases the check's resources; nothing unless prepared.
    virtual std::int32_t Finish();
    // The body of the check worker thread; its last steps are the stop sequence and clearing the
    // running flag.
    virtual void RunCheckWorker();

    // The network observer's life: created by preparation, destroyed by Finish after the request queue
    // has stopped (so no callback of the queue's worker can still reach it), once it has marked what it
    // queued and never sent. Both run with the preparation lock held.
    virtual void CreateObserver();
    virtual void DestroyObserver();

    // A status record with an empty text (the progress rule applies).
    std::int32_t PostStatus(std::int32_t code, std::int32_t progress = 0, std::int32_t extra = 0);
    // The periodic report: the last code and text again with new progress and extra.
    std::int32_t RepeatLastStatus(std::int32_t progress, std::int32_t extra);
    // The progress a record carries in the current phase (see ReportStatus).
    std::int32_t ReplaceProgress(std::int32_t progress) const;

    // Starts RunCheckWorker on a new thread (a finished earlier worker is joined first).
    void StartCheckWorker();
    // Waits for the check worker to end; does nothing on the worker itself or when there is none.
    void JoinCheckWorker();
    // Ends a check from a caller's thread or the destructor: stop flag, worker joined, then the stop
    // sequence when `always` is set or the check is still prepared. The running flag stays as it is.
    std::int32_t StopFromCaller(bool always);
    // What the destructor does; a class that replaces the run's steps calls it in its own destructor,
    // since the base destructor can no longer reach them.
    void EndCheck();

    // The Xerces platform lease of one check: taken by action 0, dropped after the check's document.
    // Called with the preparation lock held.
    void TakeXercesPlatform();
    void ReleaseDocumentAndXercesPlatform();

    void SetResultPath(std::u16string path);
    std::u16string ResultPath() const;

    // Phase and progress words: written by one thread, read by others.
    std::atomic<std::int32_t> m_phase{kPhaseIdle};
    std::atomic<std::int32_t> m_bootupProgress{0};  // 0..100, more when it follows the time base
    std::atomic<std::int32_t> m_requestProgress{0}; // 0..100
    std::atomic<std::int32_t> m_extraValue{0};      // the extra field of Log records and boot-up reports

    // Set at the end of preparation, cleared at the end of Finish (under the preparation lock).
    std::atomic<bool> m_prepared{false};
    std::atomic<bool> m_finishing{false}; // Finish under way

    // Copy of the caller's block; written by action 0 before any thread of the check starts.
    NetworkCheckParameters m_parameters;

    std::mutex m_stopLock;        // held by the stop sequence
    std::mutex m_bootupEndLock;   // held while an action ends the boot-up phase, and by the phase's heartbeat
    std::mutex m_preparationLock; // held by preparation and by Finish
    mutable std::mutex m_archiveLock; // held while the result archive is created, written, closed or deleted
    // Held around every entry into the observer: each dispatch by the check worker, each callback of the
    // observer's requests on the request queue's worker (it re-enters there: the answer matcher
    // dispatches), each read of the observer's records by the check. Handed to the observer.
    std::recursive_mutex m_observerLock;

    // The check's resources: created by preparation, released by Finish.
    // Created and deleted under m_preparationLock; the check worker uses it between the two.
    std::unique_ptr<J1939RequestQueue> m_pRequestQueue; // with the check's J1939 channel pair
    std::unique_ptr<CJovBasicCANLogger> m_pTraceRecorder;
    std::filesystem::path m_traceFolder; // the check's private temp folder of the CAN trace
    std::u16string m_traceFilePath;      // trace base path + ".asc"
    // The observer and the control functions it found; entered only under m_observerLock.
    std::unique_ptr<MessageHandler> m_pObserver;
    ControlFunctionRecords m_records;

    // The lease is declared before the document, so it outlives it.
    std::optional<Jov::XmlBinding::XercesPlatform> m_xercesPlatform; // guarded by m_preparationLock
    ISO11783_DataSet::IsoBusDataSet m_document;
    ISO11783_DataSet::ISO11783Part2 m_busSection;   // the document's ISO11783Bus element
    ISO11783_DataSet::Archive m_archiveSection;     // the document's Archive element
    std::unique_ptr<ArchiveSection> m_pArchiveIndex; // the archive's view of m_archiveSection
    std::unique_ptr<CResultArchive> m_pResultArchive; // under m_archiveLock

    // The start steps (NetworkCheckRun.cpp); each answers 0 or the start's failure code.
    std::int32_t Prepare(const std::string& deviceName, std::int32_t bitRate);
    std::int32_t StartTrace(std::int32_t bitRate);
    std::int32_t ReadToolAndInterfaceInformation(const std::string& deviceName, std::int32_t bitRate);
    std::int32_t SetReceiveFilter();
    // Moves to the phase unless a stop sequence has begun (7) or ended (8); false then.
    bool EnterPhase(std::int32_t phase);
    bool IsStopping() const;
    // Finish's steps; each posts 127 for a failure and goes on.
    void StopTraceAndAddToArchive();
    void SaveDataSetIntoArchive();
    void CloseArchive();
    void PostSavingFailure(std::u16string text);

    // The check worker's phases (NetworkCheckWorker.cpp).
    // Boot-up (phase 4): 0 when it ended and the check goes on, else the reason to stop.
    std::int32_t RunBootupPhase();
    // Address claim, requests and the observation after them (phases 5 and 6).
    void RunRequestPhase();
    void RunObservation(std::int32_t statusIntervalMs, Timer& statusTimer);
    // Takes one received message and hands it to the observer; false when none waits. An exception of
    // the data set is reported with its code and the check goes on with the next message.
    bool DispatchReceivedMessage(J1939Message& message);
    // The boot-up code of a busy virtual terminal (83, 85 to 88) when the control function at that
    // address is a terminal of version 3 or later reporting busy codes; 0 otherwise.
    std::int32_t BusyTerminalCode(std::int32_t address);
    // The interface device is gone: the last send found it not connected, or reception ended.
    bool IsDeviceLost() const;

private:
    std::int32_t StartCheck(std::int32_t bitRate, const char* deviceName, std::int32_t dataSize, const void* data);
    std::int32_t StopCheck();
    std::int32_t PostVersionRecord();
    std::int32_t EndBootupPhase();
    std::int32_t PostResultPathRecord();
    // A failed start or a failure inside any action: stop flag, worker joined, stop sequence when
    // prepared, the XML platform released when nothing was prepared, running flag cleared; answers code.
    std::int32_t AbandonCheck(std::int32_t code);

    std::u16string m_resultPath; // guarded by m_archiveLock

    std::mutex m_workerLock; // guards m_worker; never taken by the worker itself
    std::thread m_worker;
};
