#include "activity/dataset/SowlineProt.h"

#include "activity/bus/BasicCanLogger.h"
#include "activity/bus/J1939RequestQueue.h"
#include "activity/dataset/ArchiveSection.h"
#include "activity/dataset/NetworkCheckStatus.h"
#include "activity/dataset/xmlbinding/Exceptions.h"
#include "activity/frame/Helpers.h"
#include "activity/frame/ResultArchive.h"
#include "platform/ByteOrder.h"

#include <xercesc/dom/DOMException.hpp>
#include <xercesc/util/XMLException.hpp>

#include <array>
#include <exception>
#include <span>
#include <utility>

namespace {

using namespace NetworkCheckAnswer;

// The code of the exception being handled; called inside a catch block. The binding's Error and
// CXmlException derive from its Exception, so they are tested before it.
std::int32_t CodeOfCurrentException()
{
    try {
        throw;
    } catch (const Jov::XmlBinding::CXmlException&) {
        return kXmlException;
    } catch (const xercesc::XMLException&) {
        return kXercesXmlException;
    } catch (const xercesc::DOMException&) {
        return kXercesDomException;
    } catch (const Jov::XmlBinding::Error&) {
        return kBindingError;
    } catch (const Jov::XmlBinding::Exception&) {
        return kBindingException;
    } catch (const std::exception&) {
        return kStandardException;
    } catch (...) {
        return kUnknownException;
    }
}

} // namespace

SowlineProt::SowlineProt() = default;

SowlineProt::~SowlineProt()
{
    EndCheck();
}

void SowlineProt::EndCheck()
{
    // A check that was never stopped is saved here. The worker is joined before the stop sequence, so
    // the sequence still finds the request queue running and stops it before Finish frees the observer.
    StopFromCaller(false);
    m_phase.store(kPhaseStopped, std::memory_order_release);
    SetActionRunning(false);
}

bool SowlineProt::IsActionBlockedWhileBusy(std::int32_t action)
{
    return action != kActionStop && action != kActionEndBootup;
}

std::int32_t SowlineProt::ReplaceProgress(std::int32_t progress) const
{
    std::int32_t replaced = 0;
    switch (m_phase.load(std::memory_order_acquire)) {
    case kPhaseBootup:
        replaced = m_bootupProgress.load(std::memory_order_acquire);
        break;
    case kPhaseRequests:
        replaced = m_requestProgress.load(std::memory_order_acquire);
        break;
    default:
        return progress;
    }
    // A running phase never reports 0, so a host can tell it from "not started".
    return replaced == 0 ? 1 : replaced;
}

std::int32_t SowlineProt::ReportStatus(std::int32_t code, std::int32_t progress, std::u16string text, std::int32_t extra)
{
    return CProtocol::ReportStatus(code, ReplaceProgress(progress), std::move(text), extra);
}

std::int32_t SowlineProt::Log(std::int32_t code, std::int32_t progress, std::u16string text)
{
    return CProtocol::ReportStatus(code, ReplaceProgress(progress), std::move(text),
                                   m_extraValue.load(std::memory_order_acquire));
}

std::int32_t SowlineProt::PostStatus(std::int32_t code, std::int32_t progress, std::int32_t extra)
{
    return ReportStatus(code, progress, std::u16string(), extra);
}

std::int32_t SowlineProt::RepeatLastStatus(std::int32_t progress, std::int32_t extra)
{
    auto [code, text] = LastStatus();
    return ReportStatus(code, progress, std::move(text), extra);
}

std::int32_t SowlineProt::StartAction(std::int32_t action, const char16_t* /*path*/, std::int32_t bitRate,
                                      const char* deviceName, std::int32_t, std::int32_t, std::int32_t dataSize,
                                      const void* data, std::int32_t, const void*, void*)
{
    std::int32_t code = kOk;
    try {
        switch (action) {
        case kActionStart:
            return StartCheck(bitRate, deviceName, dataSize, data);
        case kActionStop:
            return StopCheck();
        case kActionVersion:
            return PostVersionRecord();
        case kActionEndBootup:
            return EndBootupPhase();
        case kActionResultPath:
            return PostResultPathRecord();
        default:
            return kUnknownAction;
        }
    } catch (...) {
        code = CodeOfCurrentException();
    }
    // Outside the handler: a Xerces exception must be gone before stopping may end the Xerces platform.
    try {
        AbandonCheck(code);
    } catch (...) {
        // The answer already names the first failure; a second one while stopping adds nothing.
        SetActionRunning(false);
    }
    return code;
}

std::int32_t SowlineProt::StartCheck(std::int32_t bitRate, const char* deviceName, std::int32_t dataSize,
                                     const void* data)
{
    ClearStopRequest();
    SetActionRunning(true);
    // Reset for every check, so the first records of this one carry no progress of the last.
    m_bootupProgress.store(0, std::memory_order_release);
    m_requestProgress.store(0, std::memory_order_release);
    m_extraValue.store(0, std::memory_order_release);

    if (data == nullptr)
        return AbandonCheck(kNullParameter);
    if (dataSize < 0 || static_cast<std::size_t>(dataSize) != NetworkCheckParameters::kSize)
        return AbandonCheck(kWrongBlockSize);
    m_parameters = NetworkCheckParameters::Parse({static_cast<const std::uint8_t*>(data), NetworkCheckParameters::kSize});
    {
        std::lock_guard lock(m_preparationLock);
        TakeXercesPlatform();
    }
    const std::string device = GetCanDeviceName(deviceName, m_parameters.netNumber);
    const std::int32_t result = Start(device, bitRate);
    if (result != kOk)
        return AbandonCheck(result);
    // The check worker clears the running flag when it ends.
    return kOk;
}

std::int32_t SowlineProt::AbandonCheck(std::int32_t code)
{
    StopFromCaller(false);
    {
        std::lock_guard lock(m_preparationLock);
        if (!m_prepared.load(std::memory_order_acquire))
            ReleaseDocumentAndXercesPlatform();
    }
    SetActionRunning(false);
    return code;
}

std::int32_t SowlineProt::StopCheck()
{
    RequestStop();
    SetActionRunning(true);
    const std::int32_t result = StopFromCaller(true);
    if (m_prepared.load(std::memory_order_acquire)) {
        RequestStop();
        StopSequence();
    }
    SetActionRunning(false);
    return result;
}

std::int32_t SowlineProt::StopFromCaller(bool always)
{
    RequestStop();
    // Without the stop lock: the worker's own last step is the stop sequence.
    JoinCheckWorker();
    if (always || m_prepared.load(std::memory_order_acquire))
        return StopSequence();
    return kOk;
}

std::int32_t SowlineProt::PostVersionRecord()
{
    const std::uint64_t version = GetLibraryFileVersion();
    std::array<std::uint8_t, NetworkCheckRecord::kVersionSize> body{};
    Jov::Platform::LeWriter w(body);
    w.U16(NetworkCheckRecord::kVersionMajorOffset, static_cast<std::uint16_t>(version));
    w.U16(NetworkCheckRecord::kVersionMinorOffset, static_cast<std::uint16_t>(version >> 16));
    w.U16(NetworkCheckRecord::kVersionBuildOffset, static_cast<std::uint16_t>(version >> 32));
    w.U16(NetworkCheckRecord::kVersionRevisionOffset, static_cast<std::uint16_t>(version >> 48));
    w.U8(NetworkCheckRecord::kVersionEndOffset, 0);
    PostRecord(NetworkCheckRecord::kTypeVersion, body.data(), body.size());
    return kOk;
}

std::int32_t SowlineProt::EndBootupPhase()
{
    std::lock_guard bootupEndLock(m_bootupEndLock);
    if (m_phase.load(std::memory_order_acquire) != kPhaseBootup)
        return kOk;
    // Posted while the phase is still 4, so it carries the boot-up progress.
    PostStatus(NetworkCheckStatus::kBootupEndedByAction, 100);
    m_bootupProgress.store(100, std::memory_order_release);
    // Only 4 becomes 5: a stop (7) that came meanwhile stays.
    std::int32_t expected = kPhaseBootup;
    m_phase.compare_exchange_strong(expected, kPhaseRequests, std::memory_order_acq_rel);
    return kOk;
}

std::int32_t SowlineProt::PostResultPathRecord()
{
    std::array<std::uint8_t, NetworkCheckRecord::kResultPathSize> body{};
    Jov::Platform::LeWriter(body).Utf16(0, NetworkCheckRecord::kResultPathUnits, ResultPath());
    PostRecord(NetworkCheckRecord::kTypeResultPath, body.data(), body.size());
    return kOk;
}

void SowlineProt::StartCheckWorker()
{
    std::lock_guard lock(m_workerLock);
    if (m_worker.joinable())
        m_worker.join();
    m_worker = std::thread([this] { RunCheckWorker(); });
}

void SowlineProt::JoinCheckWorker()
{
    std::lock_guard lock(m_workerLock);
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id())
        m_worker.join();
}

void SowlineProt::TakeXercesPlatform()
{
    if (!m_xercesPlatform)
        m_xercesPlatform.emplace();
}

void SowlineProt::ReleaseDocumentAndXercesPlatform()
{
    m_busSection = {};
    m_archiveSection = {};
    m_document.DestroyDocument();
    m_xercesPlatform.reset();
}

void SowlineProt::SetResultPath(std::u16string path)
{
    std::lock_guard lock(m_archiveLock);
    m_resultPath = std::move(path);
}

std::u16string SowlineProt::ResultPath() const
{
    std::lock_guard lock(m_archiveLock);
    return m_resultPath;
}
