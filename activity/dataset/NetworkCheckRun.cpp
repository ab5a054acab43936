// The run of a network check: the start steps on the caller's thread (preparation, tool and interface
// information, receive filter), the check worker, the stop sequence and Finish.
#include "activity/dataset/SowlineProt.h"

#include "activity/bus/BasicCanLogger.h"
#include "activity/bus/J1939RequestQueue.h"
#include "activity/dataset/ArchiveSection.h"
#include "activity/dataset/DataSetConsolidation.h"
#include "activity/dataset/DataSetFilling.h"
#include "activity/dataset/NetworkCheckStatus.h"
#include "activity/dataset/SectionStatus.h"
#include "activity/dataset/xmlbinding/Exceptions.h"
#include "activity/frame/Helpers.h"
#include "activity/frame/ResultArchive.h"
#include "activity/frame/Settings.h"
#include "activity/frame/ZipResult.h"
#include "common/JOV44J32Wrapper.h"
#include "platform/System.h"
#include "platform/Text.h"

#include <xercesc/dom/DOMException.hpp>
#include <xercesc/util/XMLException.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

using namespace ISO11783_DataSet;
using NetworkCheckAnswer::kOk;

namespace {

// Passed both as the protocol of the trace channel and as the protocol of the short J2534
// connection that reads the interface information.
constexpr std::uint32_t kRawCanProtocol = 0x9000;

// Turns a ZIP result code into the reason that follows the archive path in a saving-failure
// status. A code without a case of its own is written in decimal after "ZIP error ".
std::u16string ZipFailureText(std::int32_t code)
{
    switch (code) {
    case ZipResult::kIoError:
        return u"a file could not be opened, read or written";
    case ZipResult::kParameterError:
        return u"no archive is open";
    case ZipResult::kBadZipFile:
        return u"the archive is damaged";
    case ZipResult::kCrcError:
        return u"a CRC error";
    default:
        return u"ZIP error " + NarrowToWide(std::to_string(code));
    }
}

// A null Xerces message gives an empty text instead of a string built from a null pointer.
std::u16string XercesText(const XMLCh* text)
{
    return text ? std::u16string(text) : std::u16string();
}

// A folder of its own for one check's trace, so concurrent checks never share a trace file.
std::filesystem::path CreateTraceFolder()
{
    // mkdtemp replaces the trailing six X characters inside the buffer itself, so on success the
    // string already names the new folder.
    std::string pattern = (Jov::Platform::PrivateTempFolder() / "TraceXXXXXX").string();
    // An empty path is the failure signal that StartTrace tests.
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

} // namespace

// Both the stopping and the stopped phase count, so a stop already carried out ends the start
// steps and worker loops just as one still underway does.
bool SowlineProt::IsStopping() const
{
    const std::int32_t phase = m_phase.load(std::memory_order_acquire);
    return phase == kPhaseStopping || phase == kPhaseStopped;
}

// The compare-exchange reloads current on each failure, whether the phase changed meanwhile or the
// failure was spurious, and retries. It gives up with false once it sees stopping or stopped, so a
// later phase can never overwrite a stop.
bool SowlineProt::EnterPhase(std::int32_t phase)
{
    std::int32_t current = m_phase.load(std::memory_order_acquire);
    while (current != kPhaseStopping && current != kPhaseStopped) {
        if (m_phase.compare_exchange_weak(current, phase, std::memory_order_acq_rel))
            return true;
    }
    return false;
}

// Each step that fails returns its own answer at once. A stop noticed between steps ends Start
// with kOk, and the worker is not started.
std::int32_t SowlineProt::Start(const std::string& deviceName, std::int32_t bitRate)
{
    // The phase of the last check (8) is no stop of this one; only a stop sequence running now (7) is.
    std::int32_t current = m_phase.load(std::memory_order_acquire);
    // The loop ends either when the exchange succeeds or when the loaded phase is stopping; in the
    // second case the phase is left unchanged.
    while (current != kPhaseStopping && !m_phase.compare_exchange_weak(current, kPhasePreparing, std::memory_order_acq_rel)) {
    }
    std::int32_t result = Prepare(deviceName, bitRate);
    if (result != kOk || IsStopping())
        return result;
    // A refusal here means a stop began after the check above; Start then ends quietly.
    if (!EnterPhase(kPhaseInterfaceInformation))
        return kOk;
    result = ReadToolAndInterfaceInformation(deviceName, bitRate);
    if (result != kOk || IsStopping())
        return result;
    if (!EnterPhase(kPhaseReceiveFilter))
        return kOk;
    result = SetReceiveFilter();
    if (result != kOk || IsStopping())
        return result;
    {
        // The queue pointer is read under the preparation lock because Prepare's failure path and
        // Finish reset it under that same lock.
        std::lock_guard lock(m_preparationLock);
        if (m_pRequestQueue)
            m_pRequestQueue->Start(); // held (paused) until the request phase releases it
    }
    if (IsStopping())
        return kOk;
    StartCheckWorker();
    return kOk;
}

// The unlocked read is a fast path; the second read under the lock keeps two callers from
// preparing twice. The order is: document with information, archive and bus sections, then queue,
// trace, result archive and observer. m_prepared is set only after all of them exist.
std::int32_t SowlineProt::Prepare(const std::string& deviceName, std::int32_t bitRate)
{
    if (m_prepared.load(std::memory_order_acquire))
        return kOk;
    std::lock_guard lock(m_preparationLock);
    if (m_prepared.load(std::memory_order_acquire))
        return kOk;
    PostStatus(NetworkCheckStatus::kPreparationBegins);
    // The result path of an earlier check is cleared before anything here can fail.
    SetResultPath(u"");

    // Paired with ReleaseDocumentAndXercesPlatform at the end of Finish.
    TakeXercesPlatform();
    m_document = IsoBusDataSet::CreateDocument();
    DataSetType dataSet = m_document.DataSet.Append();
    dataSet.DataSetInformation.Append();
    m_archiveSection = dataSet.Archive.Append();
    // The bus section is kept for the observer and for the consolidation in
    // SaveDataSetIntoArchive.
    m_busSection = SetSectionStatus(dataSet.ISO11783Bus.Append(), DataSetStatus::kOk);
    PostStatus(NetworkCheckStatus::kDocumentCreated);
    PostStatus(NetworkCheckStatus::kOpeningInterface);

    // The queue stays local until its channel opens, so a failed open leaves m_pRequestQueue
    // empty.
    auto queue = std::make_unique<J1939RequestQueue>();
    const std::int32_t opened = queue->OpenChannel(deviceName, static_cast<std::uint32_t>(bitRate));
    if (opened != kOk) {
        // The queue's own open code is posted as a status before the general answer is returned.
        PostStatus(opened);
        return NetworkCheckAnswer::kPreparationFailed;
    }
    m_pRequestQueue = std::move(queue);

    m_pTraceRecorder = std::make_unique<CJovBasicCANLogger>(deviceName);
    std::int32_t result = StartTrace(bitRate);

    // The result archive is built only when the trace started. It is made from the archive index,
    // and the two are always reset together, archive first.
    if (result == kOk) {
        std::lock_guard archiveLock(m_archiveLock);
        m_pArchiveIndex = std::make_unique<ArchiveSection>(m_archiveSection);
        m_pResultArchive = std::make_unique<CResultArchive>(*m_pArchiveIndex);
        const std::int32_t created = m_pResultArchive->Create(
            m_parameters.archiveFileName, m_parameters.resultFolder, m_parameters.useGeneratedArchiveName);
        if (created == ZipResult::kOk) {
            m_resultPath = m_pResultArchive->GetArchivePath();
        } else {
            // A check whose result cannot be written is not started: its data would be lost.
            ReportStatus(NetworkCheckStatus::kSavingFailed, 0,
                         u"Cannot create the result archive " + m_pResultArchive->GetArchivePath() + u": "
                             + ZipFailureText(created),
                         0);
            m_pResultArchive->Close(); // drops the checksum file of the archive that never was
            m_pResultArchive.reset();
            m_pArchiveIndex.reset();
            result = NetworkCheckAnswer::kPreparationFailed;
        }
    }
    // Cleanup undoes what was opened: queue, trace recorder, trace folder. m_prepared stays false,
    // so a later Start prepares afresh. The queue is never null here, because this point lies past
    // the move.
    if (result != kOk) {
        m_pRequestQueue->Stop();
        m_pRequestQueue.reset();
        if (m_pTraceRecorder) {
            m_pTraceRecorder->Stop();
            m_pTraceRecorder->Close();
            m_pTraceRecorder.reset();
        }
        std::error_code ignored;
        // remove_all with an error code does not throw; a folder it cannot remove is left behind.
        if (!m_traceFolder.empty())
            std::filesystem::remove_all(m_traceFolder, ignored);
        m_traceFolder.clear();
        return result;
    }

    CreateObserver();
    m_prepared.store(true, std::memory_order_release);
    return kOk;
}

// Example: a folder named TraceAb12Cd gives the base path .../TraceAb12Cd/Trace and the trace file
// .../TraceAb12Cd/Trace.asc. StopTraceAndAddToArchive looks for that file name.
std::int32_t SowlineProt::StartTrace(std::int32_t bitRate)
{
    m_pTraceRecorder->AddChannel(static_cast<std::uint32_t>(bitRate), m_parameters.netNumber, kRawCanProtocol);
    m_traceFolder = CreateTraceFolder();
    // The recorder already has its channel but no open file; Prepare's cleanup stops and closes
    // it.
    if (m_traceFolder.empty()) {
        ReportStatus(NetworkCheckStatus::kSavingFailed, 0, u"Cannot create a temporary folder for the CAN trace", 0);
        return NetworkCheckAnswer::kPreparationFailed;
    }
    const std::u16string basePath = Jov::Platform::Utf8ToUtf16((m_traceFolder / "Trace").string());
    m_pTraceRecorder->Open(basePath, CanLoggerFormat::kAsc, CanLoggerFormat::kAbsoluteTime, false, false,
                           m_parameters.traceComment1, m_parameters.traceComment2);
    m_traceFilePath = basePath + u".asc";
    m_pTraceRecorder->Start();
    return kOk;
}

// The slow device work runs on a separate wrapper connection without the preparation lock. Only
// the document writes take the lock, and m_prepared is checked again because Finish may have
// released the document in the meantime.
std::int32_t SowlineProt::ReadToolAndInterfaceInformation(const std::string& deviceName, std::int32_t bitRate)
{
    if (!m_prepared.load(std::memory_order_acquire))
        return NetworkCheckAnswer::kAlreadyFinished;

    std::array<char, J2534_TEXT_SIZE> firmwareVersion{};
    std::array<char, J2534_TEXT_SIZE> libraryVersion{};
    std::array<char, J2534_TEXT_SIZE> apiVersion{};
    std::uint64_t serialNumber = 0;
    {
        CJOV44J32Wrapper wrapper;
        // The wrapper's LoadFunctions reports success as 1; any other value ends the step.
        if (wrapper.LoadFunctions() != 1)
            return NetworkCheckAnswer::kLibraryLoadFailed;
        if (wrapper.Connect(deviceName, kRawCanProtocol, 0, static_cast<std::uint32_t>(bitRate)) != 0) {
            wrapper.Disconnect();
            return NetworkCheckAnswer::kDeviceConnectFailed;
        }
        // A failed version read leaves all three texts empty rather than partly filled.
        if (wrapper.ReadVersion(firmwareVersion.data(), libraryVersion.data(), apiVersion.data()) != 0) {
            firmwareVersion.fill(0);
            libraryVersion.fill(0);
            apiVersion.fill(0);
        }
        // The API version is the one text used later as a C string; this keeps it terminated even
        // when the device filled the whole buffer.
        apiVersion.back() = 0;
        // The serial number is requested through one extended parameter that points at
        // serialNumber. If the request fails, 0 is written instead.
        EXT_PARAM serial{EXT_PARAM_SERIAL_NUMBER, sizeof serialNumber, &serialNumber};
        EXT_PARAM_LIST list{1, &serial};
        if (wrapper.GetConfigExt(&list) != 0)
            serialNumber = 0;
        wrapper.Disconnect();
    }
    PostStatus(NetworkCheckStatus::kInterfaceInformationRead);

    char serialText[24];
    // Upper-case hexadecimal without a prefix, so a serial of 0x1A2B is written "1A2B". Sixteen
    // digits plus the terminator fit in the 24 bytes.
    std::snprintf(serialText, sizeof serialText, "%llX", static_cast<unsigned long long>(serialNumber));

    std::lock_guard lock(m_preparationLock);
    if (!m_prepared.load(std::memory_order_acquire))
        return NetworkCheckAnswer::kAlreadyFinished;
    DataSetInformation info = m_document.DataSet.At(0).DataSetInformation.At(0);
    info.UserComment.Set(m_parameters.userComment);
    info.ToolComment.Set(m_parameters.toolComment);
    SetSectionStatus(info, DataSetStatus::kOk);
    PostStatus(NetworkCheckStatus::kCommentsWritten);

    DiagnosticToolData tool = info.DiagnosticTool.Append();
    tool.manufacturer.Set(m_parameters.toolManufacturer);
    tool.name.Set(m_parameters.toolName);
    tool.serialNumber.Set(m_parameters.toolSerialNumber);
    tool.version.Set(m_parameters.toolVersion);
    SetSectionStatus(tool, DataSetStatus::kOk);
    PostStatus(NetworkCheckStatus::kDiagnosticToolWritten);

    DiagnosticInterfaceData device = info.DiagnosticInterface.Append();
    device.name.Set(NarrowToWide(deviceName));
    device.serialNumber.Set(NarrowToWide(serialText));
    device.version.Set(NarrowToWide(apiVersion.data()));
    device.manufacture.Set(LookupNetNumberManufacturer(m_parameters.netNumber));
    SetSectionStatus(device, DataSetStatus::kOk);
    PostStatus(NetworkCheckStatus::kDiagnosticInterfaceWritten);

    SystemInformationData system = info.SystemInformation.GetOrAppend();
    system.os.Set(GetOperatingSystemName());
    system.cpuArchitecture.Set(GetProcessorArchitectureText());
    system.cpuSpeed.Set(GetProcessorSpeedText());
    SetSectionStatus(system, DataSetStatus::kOk);
    return kOk;
}

// Answers kAlreadyFinished when the check is no longer prepared, or when it has no queue or no
// channel pair. This happens once Finish has run in the meantime.
std::int32_t SowlineProt::SetReceiveFilter()
{
    std::lock_guard lock(m_preparationLock);
    if (!m_prepared.load(std::memory_order_acquire) || !m_pRequestQueue || !m_pRequestQueue->ChannelPair())
        return NetworkCheckAnswer::kAlreadyFinished;
    PostStatus(NetworkCheckStatus::kSettingReceiveFilter);
    if (m_pRequestQueue->ChannelPair()->Configure() == kOk)
        return kOk;
    PostStatus(NetworkCheckStatus::kReceiveFilterFailed);
    return NetworkCheckAnswer::kReceiveFilterFailed;
}

// The records are cleared under the observer lock before the new observer gets them, so a new
// check starts with no control functions from the last one.
void SowlineProt::CreateObserver()
{
    std::lock_guard observerLock(m_observerLock);
    m_records.clear();
    m_pObserver = std::make_unique<MessageHandler>(*this, m_pRequestQueue.get(), m_busSection, m_records, m_observerLock);
}

void SowlineProt::DestroyObserver()
{
    std::lock_guard observerLock(m_observerLock);
    // The queue has stopped: a request still waiting to be sent never will be.
    if (m_pObserver)
        m_pObserver->MarkUnsentItemsNotCollected();
    m_pObserver.reset();
    m_records.clear();
}

// The stop lock serializes callers. Because of the IsStopping test, a second call, or one after
// the worker's own stop, returns kOk at once. The phase becomes stopping before the queue halts,
// so EnterPhase and the worker loops see the stop, then stopped, then Finish runs.
std::int32_t SowlineProt::StopSequence()
{
    std::lock_guard stopLock(m_stopLock);
    if (IsStopping())
        return kOk;
    m_phase.store(kPhaseStopping, std::memory_order_release);
    PostStatus(NetworkCheckStatus::kStopSequenceBegins);
    {
        // The queue is created and deleted under the preparation lock; a check that never got one (action 1
        // before any start, a failed preparation) skips the step. The queue's worker never takes the stop
        // or preparation lock, so waiting for it here cannot deadlock.
        std::lock_guard preparationLock(m_preparationLock);
        if (m_pRequestQueue)
            m_pRequestQueue->Stop();
    }
    m_phase.store(kPhaseStopped, std::memory_order_release);
    PostStatus(NetworkCheckStatus::kRequestQueueStopped);
    return Finish();
}

// m_finishing is read once without the lock as a fast path and again under the lock to block
// re-entry. An unprepared check finishes with kOk and does nothing.
std::int32_t SowlineProt::Finish()
{
    if (m_finishing.load(std::memory_order_acquire))
        return kOk;
    std::lock_guard lock(m_preparationLock);
    if (!m_prepared.load(std::memory_order_acquire) || m_finishing.load(std::memory_order_acquire))
        return kOk;
    m_finishing.store(true, std::memory_order_release);
    PostStatus(NetworkCheckStatus::kFinishingBegins);

    // The queue's worker calls into the observer (answer matchers): it stops before the observer goes.
    if (m_pRequestQueue)
        m_pRequestQueue->Stop();
    DestroyObserver();

    // The trace and the data set are both added while the archive is open, and the archive is
    // closed only after both.
    StopTraceAndAddToArchive();
    SaveDataSetIntoArchive();
    CloseArchive();

    m_pRequestQueue.reset();
    ReleaseDocumentAndXercesPlatform();
    // Resetting m_prepared lets the next Start run a full preparation.
    m_prepared.store(false, std::memory_order_release);
    m_finishing.store(false, std::memory_order_release);
    PostStatus(NetworkCheckStatus::kFinishingEnded);
    return kOk;
}

void SowlineProt::PostSavingFailure(std::u16string text)
{
    ReportStatus(NetworkCheckStatus::kSavingFailed, 0, std::move(text), 0);
}

void SowlineProt::StopTraceAndAddToArchive()
{
    // The recorder is stopped and closed before its file is added to the archive.
    if (m_pTraceRecorder) {
        m_pTraceRecorder->Stop();
        m_pTraceRecorder->Close();
        {
            std::lock_guard archiveLock(m_archiveLock);
            std::error_code ec;
            // exists with an error code does not throw; a missing file or missing archive skips
            // the add without a status.
            if (m_pResultArchive && std::filesystem::exists(WideToNarrow(m_traceFilePath), ec)) {
                const std::int32_t added = m_pResultArchive->AddTraceFile(m_traceFilePath);
                if (added != ZipResult::kOk)
                    PostSavingFailure(u"Cannot add the CAN trace to " + m_pResultArchive->GetArchivePath() + u": "
                                      + ZipFailureText(added));
            }
        }
        m_pTraceRecorder.reset();
    }
    // The trace folder is removed even when there was no recorder, as after a failed StartTrace.
    std::error_code ignored;
    if (!m_traceFolder.empty())
        std::filesystem::remove_all(m_traceFolder, ignored);
    m_traceFolder.clear();
    m_traceFilePath.clear();
}

// Every failure, whether thrown or returned as a code, becomes a saving-failure status instead of
// leaving Finish. The temporary file is removed in every case.
void SowlineProt::SaveDataSetIntoArchive()
{
    std::lock_guard archiveLock(m_archiveLock);
    if (!m_pResultArchive)
        return;
    std::filesystem::path tempFile;
    try {
        tempFile = Jov::Platform::CreateTempFile("Jov");
        if (tempFile.empty())
            throw std::runtime_error("cannot create a temporary file for the data set");
        // The bus section is consolidated before the document is written, so the saved file
        // contains the result.
        ConsolidateBus(m_busSection);
        // The file lists itself: its entry has to be in the document before it is saved.
        AdditionalDocuments own = AppendArchiveDocument(m_archiveSection);
        // The entry's name is the archive's base name plus ".xml"; a base name "Result" gives
        // "Result.xml".
        own.fileName.Set(m_pResultArchive->GetBaseName() + u".xml");
        SetSectionStatus(own, DataSetStatus::kOk);
        m_document.SaveToFile(tempFile, true);
        const std::int32_t added = m_pResultArchive->AddDataSetFile(Jov::Platform::Utf8ToUtf16(tempFile.string()));
        if (added != ZipResult::kOk)
            PostSavingFailure(u"Cannot add the data set to " + m_pResultArchive->GetArchivePath() + u": "
                              + ZipFailureText(added));
    } catch (const xercesc::XMLException& e) {
        PostSavingFailure(XercesText(e.getMessage()));
    } catch (const xercesc::DOMException& e) {
        PostSavingFailure(XercesText(e.getMessage()));
    } catch (const std::exception& e) {
        PostSavingFailure(NarrowToWide(e.what()));
    } catch (...) {
        PostSavingFailure(u"Unknown exception");
    }
    std::error_code ignored;
    if (!tempFile.empty())
        std::filesystem::remove(tempFile, ignored);
}

// The archive path is read for the failure text before the reset. Both pointers are reset even
// when closing failed, so no archive carries over to a later check.
void SowlineProt::CloseArchive()
{
    std::lock_guard archiveLock(m_archiveLock);
    if (!m_pResultArchive)
        return;
    const std::int32_t closed = m_pResultArchive->Close();
    if (closed != ZipResult::kOk)
        PostSavingFailure(u"Cannot write the result archive " + m_pResultArchive->GetArchivePath() + u": "
                          + ZipFailureText(closed));
    m_pResultArchive.reset();
    m_pArchiveIndex.reset();
}
