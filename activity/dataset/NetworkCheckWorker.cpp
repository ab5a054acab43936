// The check worker of a network check: the boot-up phase, in which working sets load their object pools
// and the check only listens; the address-claim and request phase, in which the check claims its own
// address and the request queue asks every control function for its items; and the observation that
// follows. Every turn hands at most one received message to the observer and sleeps 10 ms only when
// none was waiting.
#include "activity/dataset/SowlineProt.h"

#include "activity/bus/AddressHolder.h"
#include "activity/bus/J1939RequestQueue.h"
#include "activity/bus/Timer.h"
#include "activity/dataset/ExceptionCodes.h"
#include "activity/dataset/NetworkCheckStatus.h"
#include "activity/frame/Settings.h"

#include <chrono>
#include <limits>
#include <thread>

using namespace NetworkCheckStatus;

namespace {

constexpr auto kIdleTurn = std::chrono::milliseconds(10);
// The boot-up phase's answer when a stop ended it.
constexpr std::int32_t kStoppedInBootup = 8;
constexpr std::uint8_t kWorkingSetMaintenanceFunction = 0xFF;
constexpr std::int32_t kFirstBusyReportingVtVersion = 3;
constexpr std::uint8_t kLoadVersionFunction = 0xD1;
// Busy codes of the VT status message.
constexpr std::uint8_t kBusyExecutingCommand = 0x0C; // a command or a macro (bits 2 and 3)
constexpr std::uint8_t kBusyParsingObjectPool = 0x10;
constexpr std::uint8_t kBusySavingToMemory = 0x02;

std::int32_t Percent(std::int64_t part, std::int64_t whole)
{
    return whole <= 0 ? 0 : static_cast<std::int32_t>(std::min<std::int64_t>(part * 100 / whole, std::numeric_limits<std::int32_t>::max()));
}

bool IsWorkingSetMaintenance(const J1939Message& message)
{
    return message.Key() == MessageHandler::kEcuToVtKey && DataByte(message, 0) == kWorkingSetMaintenanceFunction;
}

} // namespace

void SowlineProt::RunCheckWorker()
{
    if (EnterPhase(kPhaseBootup) && RunBootupPhase() == NetworkCheckAnswer::kOk && EnterPhase(kPhaseRequests))
        RunRequestPhase();
    RequestStop();
    if (m_prepared.load(std::memory_order_acquire))
        StopSequence();
    SetActionRunning(false);
}

bool SowlineProt::DispatchReceivedMessage(J1939Message& message)
{
    // Taken and dispatched in one step, so a request's matcher, which dispatches what it reads while
    // the request waits, cannot pass this message with a later one.
    return m_pRequestQueue->HandOnReceivedMessage(message, [this](const J1939Message& received) {
        std::lock_guard observerLock(m_observerLock);
        try {
            m_pObserver->Dispatch(received);
        } catch (...) {
            // One message the data set could not take must not cost the rest of the check.
            std::u16string text;
            const std::int32_t code = NetworkCheckExceptionCode(std::current_exception(), &text);
            ReportStatus(code, 0, std::move(text), 0);
        }
    });
}

bool SowlineProt::IsDeviceLost() const
{
    if (m_pRequestQueue->SendStatus() == J1939RequestQueue::kSendDeviceNotConnected)
        return true;
    // The channel pair's reader disconnects the receiver after a read that failed for good.
    const J2534ChannelPair* pair = m_pRequestQueue->ChannelPair();
    return pair == nullptr || !pair->IsReceiving();
}

std::int32_t SowlineProt::BusyTerminalCode(std::int32_t address)
{
    std::lock_guard observerLock(m_observerLock);
    const ControlFunctionRecord* terminal =
        AddressHolder::HolderOf(m_records, static_cast<std::uint32_t>(address), &ControlFunctionRecord::sourceAddress);
    if (terminal == nullptr || terminal->type != ControlFunctionType::kVirtualTerminal ||
        terminal->vtVersion < kFirstBusyReportingVtVersion || terminal->vtBusyCodes == 0)
        return 0;
    const std::uint8_t busy = terminal->vtBusyCodes;
    if (busy & kBusyExecutingCommand)
        return terminal->vtFunctionCode == kLoadVersionFunction ? kVtExecutingLoadVersion : kVtExecutingCommand;
    if (busy & kBusyParsingObjectPool)
        return kVtParsingObjectPool;
    if (busy & kBusySavingToMemory)
        return kVtSavingToMemory;
    return kVtBusyOtherwise;
}

std::int32_t SowlineProt::RunBootupPhase()
{
    PostStatus(kBootupBegins);
    m_bootupProgress.store(1, std::memory_order_release);
    m_extraValue.store(1, std::memory_order_release);
    const std::int32_t statusInterval = ReadSettingInt(u"StatusUpdateInterval", SettingsDefaults::kStatusUpdateInterval);
    const std::int32_t activityTimeout = ReadSettingInt(u"BootupActivityTimeout", SettingsDefaults::kBootupActivityTimeout);
    const std::int32_t timeBaseSeconds = m_parameters.bootupTimeBase;
    Timer timeBase;
    Timer statusTimer;
    Timer activityTimer;
    bool useTimeBase = timeBaseSeconds > 0;
    std::uint32_t lastScoreProgress = 0;
    std::int32_t lastSource = -1; // no message yet: no record is found for it

    while (m_phase.load(std::memory_order_acquire) == kPhaseBootup) {
        if (IsStopRequested()) {
            PostStatus(kRunEndedEarly);
            return kStoppedInBootup;
        }
        J1939Message message;
        if (DispatchReceivedMessage(message)) {
            lastSource = message.Source();
            bool allBooted = false;
            if (IsWorkingSetMaintenance(message)) {
                std::lock_guard observerLock(m_observerLock);
                allBooted = AllBooted(m_records);
            }
            if (allBooted) {
                m_bootupProgress.store(100, std::memory_order_release);
                std::int32_t expected = kPhaseBootup;
                m_phase.compare_exchange_strong(expected, kPhaseRequests, std::memory_order_acq_rel);
                break;
            }
        } else if (IsDeviceLost()) {
            PostStatus(kDeviceNotConnected);
            return StopSequence();
        } else {
            std::this_thread::sleep_for(kIdleTurn);
        }

        std::uint32_t scoreProgress = 0;
        std::int64_t shortestEtpQuietMs = 0;
        {
            std::lock_guard observerLock(m_observerLock);
            scoreProgress = BootUpScoreProgress(m_records);
            shortestEtpQuietMs = ShortestEtpQuietTimeMs(m_records);
        }
        std::int32_t progress = 0;
        if (scoreProgress != 0) {
            useTimeBase = false; // a working set shows its boot-up: follow it from now on
            progress = static_cast<std::int32_t>(scoreProgress);
        } else if (useTimeBase) {
            progress = static_cast<std::int32_t>((timeBase.ElapsedMs() / 10) / timeBaseSeconds);
        }
        m_bootupProgress.store(progress, std::memory_order_release);
        m_extraValue.store(scoreProgress != 0 && activityTimeout != 0 ? Percent(activityTimer.ElapsedMs(), activityTimeout) : 0,
                           std::memory_order_release);

        if (scoreProgress != 0) {
            if (scoreProgress != lastScoreProgress) {
                activityTimer.Restart();
                lastScoreProgress = scoreProgress;
            } else if (activityTimer.ElapsedMs() > activityTimeout) {
                if (const std::int32_t busy = BusyTerminalCode(lastSource)) {
                    activityTimer.Restart();
                    PostStatus(busy);
                } else if (shortestEtpQuietMs > activityTimeout) {
                    PostStatus(kBootupNoActivity, static_cast<std::int32_t>(scoreProgress), 100);
                    break;
                } else {
                    activityTimer.Restart(); // a transfer is still going on
                }
            }
        }
        if (statusTimer.ElapsedMs() > statusInterval) {
            // Never after an action ended the phase: the end it posted stays the phase's last status.
            std::lock_guard bootupEndLock(m_bootupEndLock);
            if (m_phase.load(std::memory_order_acquire) == kPhaseBootup)
                RepeatLastStatus(m_bootupProgress.load(std::memory_order_acquire), m_extraValue.load(std::memory_order_acquire));
            statusTimer.Restart();
        }
        if (useTimeBase && m_bootupProgress.load(std::memory_order_acquire) >= 100) {
            if (BusyTerminalCode(lastSource) != 0) {
                timeBase.Restart();
                activityTimer.Restart();
                PostStatus(kVtParsingObjectPool);
            } else {
                PostStatus(kBootupTimeBasePassed);
                break;
            }
        }
    }
    PostStatus(kBootupEnded, 100);
    return NetworkCheckAnswer::kOk;
}

void SowlineProt::RunRequestPhase()
{
    PostStatus(kRequestPhaseBegins);
    m_requestProgress.store(1, std::memory_order_release);
    m_extraValue.store(0, std::memory_order_release);
    const std::int32_t statusInterval = ReadSettingInt(u"StatusUpdateInterval", SettingsDefaults::kStatusUpdateInterval);
    PostStatus(kAddressClaimBegins);
    const std::int32_t claim = m_pRequestQueue->ClaimAddressAndAnnounce();
    PostStatus(claim);
    if (claim != J1939RequestQueue::kAddressClaimedAndAnnounced) {
        PostStatus(kRunEndedEarly);
        return;
    }

    // The others answer the check's announcement with their claims; they are recorded before asking.
    Timer statusTimer;
    const std::int32_t claimTimeout = ReadSettingInt(u"AddressClaimTimeout", SettingsDefaults::kAddressClaimTimeout);
    PostStatus(kAddressClaimWaitBegins);
    Timer claimTimer;
    while (claimTimer.ElapsedMs() < claimTimeout && m_phase.load(std::memory_order_acquire) == kPhaseRequests &&
           !IsStopRequested()) {
        if (statusTimer.ElapsedMs() > statusInterval) {
            RepeatLastStatus(0, m_extraValue.load(std::memory_order_acquire));
            statusTimer.Restart();
        }
        J1939Message message;
        if (!DispatchReceivedMessage(message))
            std::this_thread::sleep_for(kIdleTurn);
    }

    m_pRequestQueue->SetPaused(false);
    while (m_phase.load(std::memory_order_acquire) == kPhaseRequests) {
        const std::int32_t progress = m_pRequestQueue->Progress();
        m_requestProgress.store(progress, std::memory_order_release);
        // Every request taken is not enough: the last one may still wait for its answer.
        if (progress >= 100 && !m_pRequestQueue->HasRequestInFlight()) {
            bool noRequestOpen = false;
            {
                std::lock_guard observerLock(m_observerLock);
                noRequestOpen = NoRequestOpen(m_records);
            }
            PostStatus(noRequestOpen ? kRequestsAllAnswered : kRequestsSomeOpen, 100);
            EnterPhase(kPhaseObservation);
            break;
        }
        if (IsStopRequested()) {
            PostStatus(kRequestsStopped, 100);
            return;
        }
        if (statusTimer.ElapsedMs() > statusInterval) {
            RepeatLastStatus(m_requestProgress.load(std::memory_order_acquire), m_extraValue.load(std::memory_order_acquire));
            statusTimer.Restart();
        }
        J1939Message message;
        if (!DispatchReceivedMessage(message))
            std::this_thread::sleep_for(kIdleTurn);
        bool etpBusy = false;
        {
            std::lock_guard observerLock(m_observerLock);
            etpBusy = AnyEtpBusy(m_records);
        }
        // A transfer to a terminal is not interrupted by requests.
        m_pRequestQueue->SetPaused(etpBusy);
    }
    if (!IsStopping())
        RunObservation(statusInterval, statusTimer);
}

void SowlineProt::RunObservation(std::int32_t statusInterval, Timer& statusTimer)
{
    const std::int32_t observationSeconds = m_parameters.observationTime;
    Timer observationTimer;
    // Without an observation time the check observes until it is stopped; 106 then carries 1.
    std::int32_t progress = 1;
    for (;;) {
        bool etpBusy = false;
        {
            std::lock_guard observerLock(m_observerLock);
            etpBusy = AnyEtpBusy(m_records);
        }
        if (observationSeconds > 0 && progress >= 100 && !etpBusy)
            return;
        if (observationSeconds > 0)
            progress = static_cast<std::int32_t>(std::min<std::int64_t>((observationTimer.ElapsedMs() / 10) / observationSeconds,
                                                                        std::numeric_limits<std::int32_t>::max()));
        if (IsStopRequested()) {
            PostStatus(kObservationStopped, 100);
            return;
        }
        if (statusTimer.ElapsedMs() > statusInterval && !etpBusy) {
            PostStatus(kObservationProgress, progress);
            statusTimer.Restart();
        }
        J1939Message message;
        if (!DispatchReceivedMessage(message))
            std::this_thread::sleep_for(kIdleTurn);
    }
}
