#include "activity/dataset/MessageHandler.h"

#include "activity/bus/AddressHolder.h"
#include "activity/dataset/AddressText.h"
#include "activity/dataset/ControlFunctionIdentity.h"
#include "activity/dataset/DataSetDecoding.h"
#include "activity/frame/Settings.h"

#include <algorithm>
#include <utility>

namespace {

// Function bytes (data byte 0) of terminal, file-server and process-data messages.
namespace Function {
constexpr std::uint8_t kVtStatus = 0xFE;
constexpr std::uint8_t kGetMemory = 0xC0;
constexpr std::uint8_t kGetNumberOfSoftKeys = 0xC2;
constexpr std::uint8_t kGetTextFontData = 0xC3;
constexpr std::uint8_t kGetHardware = 0xC7;
constexpr std::uint8_t kEndOfObjectPool = 0x12;
constexpr std::uint8_t kLoadVersion = 0xD1;
constexpr std::uint8_t kWorkingSetMaintenance = 0xFF;
constexpr std::uint8_t kAuxiliaryInputType1Status = 0x21;
constexpr std::uint8_t kAuxiliaryInputType2Status = 0x26;
constexpr std::uint8_t kAuxiliaryInputType2Maintenance = 0x23;
constexpr std::uint8_t kFileServerStatus = 0x00;
constexpr std::uint8_t kFsGetProperties = 0x01;
constexpr std::uint8_t kFsGetCurrentDirectory = 0x10;
constexpr std::uint8_t kProcessDataLanguage = 0x13;
} // namespace Function

// Parameter groups in key form.
namespace Key {
constexpr std::uint32_t kTractorFacilitiesResponse = 0x09FE00;
constexpr std::uint32_t kRequiredTractorFacilities = 0x08FE00;
constexpr std::uint32_t kComplianceCertification = 0x42FD00;
constexpr std::uint32_t kWorkingSetMaster = 0x0DFE00;
constexpr std::uint32_t kWorkingSetMember = 0x0CFE00;
constexpr std::uint32_t kEcuIdentification = 0xC5FD00;
constexpr std::uint32_t kSoftwareIdentification = 0xDAFE00;
constexpr std::uint32_t kDiagnosticProtocol = 0x32FD00;
constexpr std::uint32_t kVehicleIdentification = 0xECFE00;
constexpr std::uint32_t kTimeDate = 0xE6FE00;
constexpr std::uint32_t kWheelBasedSpeedAndDistance = 0x48FE00;
constexpr std::uint32_t kFunctionalities = 0x8EFC00;
constexpr std::uint32_t kProductIdentification = 0x8DFC00;
} // namespace Key

// ETP connection management control bytes (ISO 11783-3).
namespace EtpControl {
constexpr std::uint8_t kRequestToSend = 20;
constexpr std::uint8_t kClearToSend = 21;
constexpr std::uint8_t kEndOfMessageAcknowledgement = 23;
constexpr std::uint8_t kAbort = 255;
} // namespace EtpControl

constexpr std::uint8_t kObjectPoolTransfer = 0x11; // first byte of an Object Pool Transfer message

// TP connection management control bytes that open a transfer (ISO 11783-3).
constexpr std::uint8_t kTpRequestToSend = 16;
constexpr std::uint8_t kTpBroadcastAnnounce = 32;

bool IsAnnouncement(const J1939Message& message)
{
    const std::uint8_t control = DataByte(message, 0);
    if (message.Length() < 8)
        return false;
    if (message.Key() == MessageHandler::kTpConnectionKey)
        return control == kTpRequestToSend || control == kTpBroadcastAnnounce;
    return message.Key() == MessageHandler::kEtpConnectionKey && control == EtpControl::kRequestToSend;
}

// The announced group in key form (PS << 16 | PF << 8 | data page), from data bytes 5 to 7.
std::uint32_t AnnouncedKey(const J1939Message& message)
{
    const std::uint8_t pf = DataByte(message, 6);
    const std::uint8_t ps = pf >= 0xF0 ? DataByte(message, 5) : 0;
    return std::uint32_t{ps} << 16 | std::uint32_t{pf} << 8 | (DataByte(message, 7) & 0x03u);
}

// The size of the message a transfer announces: TP in data bytes 1 and 2, ETP in bytes 1 to 4.
std::uint32_t AnnouncedSize(const J1939Message& message)
{
    std::uint32_t size = DataByte(message, 1) | std::uint32_t{DataByte(message, 2)} << 8;
    if (message.Key() == MessageHandler::kEtpConnectionKey)
        size |= std::uint32_t{DataByte(message, 3)} << 16 | std::uint32_t{DataByte(message, 4)} << 24;
    return size;
}

// A message of more than one frame that is not itself a transport frame: the whole message of a transfer.
bool IsTransferredMessage(const J1939Message& message)
{
    const std::uint32_t key = message.Key() & 0xFF00;
    return message.Length() > J1939Message::kInlineBytes && key != MessageHandler::kTpConnectionKey &&
           key != 0xEB00 && key != MessageHandler::kEtpConnectionKey && key != MessageHandler::kEtpDataKey;
}

// Whether stamp `a` is later than `b`; the µs stamps wrap, so the nearer way round decides.
bool StampedAfter(std::uint32_t a, std::uint32_t b)
{
    return static_cast<std::int32_t>(a - b) > 0;
}

// Process data carries its command in the low four bits of data byte 0 (the high four are part of the
// element number). A task controller sends its status with this command to everyone; a client's
// process data to one address, with any command, is no status.
constexpr std::uint8_t kProcessDataCommandMask = 0x0F;
constexpr std::uint8_t kTaskControllerStatusCommand = 0x0E;

bool IsTaskControllerStatus(const J1939Message& message)
{
    return (DataByte(message, 0) & kProcessDataCommandMask) == kTaskControllerStatusCommand &&
           message.Destination() == J1939Message::kGlobalAddress;
}

} // namespace

std::uint8_t DataByte(const J1939Message& message, std::size_t index)
{
    if (index >= message.Length())
        return 0;
    return index < J1939Message::kInlineBytes ? message.InlineData()[index] : message.Data()[index];
}

std::uint64_t NameInData(const J1939Message& message)
{
    std::uint64_t name = 0;
    for (std::size_t i = 0; i < 8; ++i)
        name |= std::uint64_t{DataByte(message, i)} << (8 * i);
    return name;
}

std::uint32_t RefusedGroupKey(const J1939Message& message, std::optional<std::uint8_t> requester)
{
    if (message.Key() != MessageHandler::kAcknowledgementKey || message.Length() < 8)
        return 0;
    const std::uint8_t control = DataByte(message, 0);
    if (control < 1 || control > kCannotRespond)
        return 0;
    // Another requester's refusal says nothing of what the check would get.
    if (!requester || DataByte(message, 4) != *requester)
        return 0;
    return std::uint32_t{DataByte(message, 5)} << 16 | std::uint32_t{DataByte(message, 6)} << 8;
}

MessageHandler::MessageHandler(IStatusLogger& logger, IJ1939RequestSink* requests, ISO11783_DataSet::ISO11783Part2 bus,
                               ControlFunctionRecords& records, std::recursive_mutex& observerLock)
    : m_logger(logger), m_requests(requests), m_entries(bus), m_records(records), m_lock(observerLock),
      m_responseTimeoutMs(ReadSettingInt(u"IsoBusResponseTimeout", SettingsDefaults::kIsoBusResponseTimeout)),
      m_blocking(ReadSettingInt(u"UseBlockingMessageTasks", SettingsDefaults::kUseBlockingMessageTasks) != 0)
{
}

// Records, vector, sink, logger and document belong to the owner.
MessageHandler::~MessageHandler() = default;

void MessageHandler::Dispatch(const J1939Message& message)
{
    if (IsAnnouncement(message))
        NoteAnnouncement(message);
    else if (IsTransferredMessage(message) && TakeAnnouncement(message))
        return; // its sender's address changed hands while it was on its way
    const std::uint8_t function = DataByte(message, 0);
    switch (message.Key()) {
    case kAddressClaimedKey:
        return OnAddressClaimed(message);
    case kAcknowledgementKey:
        return OnAcknowledgement(message);
    case kVtStatusAltKey:
        return OnVtStatus(message);
    case kVtToEcuKey:
        switch (function) {
        case Function::kVtStatus:
            return OnVtStatus(message);
        case Function::kGetMemory:
            return OnVtGetMemoryResponse(message);
        case Function::kGetNumberOfSoftKeys:
            return OnVtGetNumberOfSoftKeysResponse(message);
        case Function::kGetTextFontData:
            return OnVtGetTextFontDataResponse(message);
        case Function::kGetHardware:
            return OnVtGetHardwareResponse(message);
        case Function::kEndOfObjectPool:
            return OnVtEndOfObjectPoolResponse(message);
        case Function::kLoadVersion:
            return OnVtLoadVersionResponse(message);
        default:
            return;
        }
    case kEcuToVtKey:
        NoteWorkingSetTraffic(message, ControlFunctionType::kVirtualTerminal);
        switch (function) {
        case Function::kWorkingSetMaintenance:
            return OnWorkingSetMaintenance(message);
        case Function::kAuxiliaryInputType1Status:
            return OnAuxiliaryInputType1Status(message);
        case Function::kAuxiliaryInputType2Status:
            return OnAuxiliaryInputType2Status(message);
        case Function::kAuxiliaryInputType2Maintenance:
            return OnAuxiliaryInputType2Maintenance(message);
        default:
            return;
        }
    case Key::kTractorFacilitiesResponse:
        return OnTractorFacilitiesResponse(message);
    case Key::kRequiredTractorFacilities:
        return OnRequiredTractorFacilities(message);
    case Key::kComplianceCertification:
        return OnComplianceCertification(message);
    case kProcessDataKey:
        NoteWorkingSetTraffic(message, ControlFunctionType::kTaskController);
        if (IsTaskControllerStatus(message))
            return OnTaskControllerStatus(message);
        if (function == Function::kProcessDataLanguage)
            return OnProcessDataLanguageAnswer(message);
        return;
    case Key::kWorkingSetMaster:
        return OnWorkingSetMaster(message);
    case Key::kWorkingSetMember:
        return OnWorkingSetMember(message);
    case Key::kEcuIdentification:
        return OnEcuIdentification(message);
    case Key::kSoftwareIdentification:
        return OnSoftwareIdentification(message);
    case Key::kDiagnosticProtocol:
        return OnDiagnosticProtocol(message);
    case Key::kVehicleIdentification:
        return OnVehicleIdentification(message);
    case Key::kTimeDate:
        return OnTimeDate(message);
    case Key::kWheelBasedSpeedAndDistance:
        return OnWheelBasedSpeedAndDistance(message);
    case kFsToClientKey:
        switch (function) {
        case Function::kFileServerStatus:
            return OnFileServerStatus(message);
        case Function::kFsGetProperties:
            return OnFileServerPropertiesResponse(message);
        case Function::kFsGetCurrentDirectory:
            return OnFileServerCurrentDirectoryResponse(message);
        default:
            return;
        }
    case kEtpConnectionKey:
        return OnEtpConnectionManagement(message);
    case kEtpDataKey:
        return OnEtpDataTransfer(message);
    case Key::kFunctionalities:
        return OnControlFunctionFunctionalities(message);
    case Key::kProductIdentification:
        return OnProductIdentification(message);
    default:
        return;
    }
}

ControlFunctionRecord* MessageHandler::FindRecord(std::uint8_t address) const
{
    return AddressHolder::HolderOf(m_records, address, &ControlFunctionRecord::sourceAddress);
}

ControlFunctionRecord* MessageHandler::FindRecordByName(std::uint64_t name) const
{
    const auto it = std::find_if(m_records.begin(), m_records.end(), [name](const auto& r) { return r->name == name; });
    return it == m_records.end() ? nullptr : it->get();
}

ISO11783_DataSet::ControlFunctionData MessageHandler::EntryOf(const ControlFunctionRecord& record)
{
    return m_entries.FindOrCreate(record.name);
}

void MessageHandler::Log(std::int32_t code, std::u16string text)
{
    m_logger.Log(code, 0, std::move(text));
}

ControlFunctionRecord* MessageHandler::AnsweredBySource(const J1939Message& message, std::uint32_t item)
{
    ControlFunctionRecord* record = FindRecord(message.Source());
    if (record)
        record->MarkAnswered(item);
    return record;
}

std::optional<std::uint8_t> MessageHandler::OwnAddress() const
{
    return m_requests ? m_requests->OwnAddress() : std::nullopt;
}

std::optional<std::uint8_t> MessageHandler::OwnAddressFor(const J1939Message& message)
{
    const std::optional<std::uint8_t> own = OwnAddress();
    if (!own || !m_ownAddressTaken)
        return own;
    // A claim of the check's own after the other NAME's, and not after this message, gives it back.
    const std::optional<std::uint32_t> claimed = m_requests->OwnClaimStamp();
    if (!claimed || !StampedAfter(*claimed, m_ownAddressTakenStamp) || StampedAfter(*claimed, message.TimeStamp()))
        return std::nullopt;
    m_ownAddressTaken = false;
    return own;
}

void MessageHandler::NoteAnnouncement(const J1939Message& message)
{
    const auto pair = static_cast<std::uint16_t>(message.Source() << 8 | message.Destination());
    m_announced[pair] = {AnnouncedKey(message), AnnouncedSize(message), m_holderChanges[message.Source()]};
}

std::vector<std::map<std::uint16_t, MessageHandler::Announced>::iterator>
MessageHandler::AnnouncementsOf(const J1939Message& message)
{
    // The whole message names neither its destination (a group to everyone comes with 255 whether it
    // came by broadcast or to the check) nor its protocol: every open transfer of its group and size
    // from its source may be the one it completes. Only when the library's size and the announced one
    // disagree everywhere does the group alone decide.
    std::vector<std::map<std::uint16_t, Announced>::iterator> ofGroup;
    std::vector<std::map<std::uint16_t, Announced>::iterator> ofSize;
    auto it = m_announced.lower_bound(static_cast<std::uint16_t>(message.Source() << 8));
    for (; it != m_announced.end() && (it->first >> 8) == message.Source(); ++it) {
        if (it->second.key != message.Key())
            continue;
        ofGroup.push_back(it);
        if (it->second.size == message.Length())
            ofSize.push_back(it);
    }
    return ofSize.empty() ? ofGroup : ofSize;
}

bool MessageHandler::IsNobodysTransfer(const J1939Message& message)
{
    if (!IsTransferredMessage(message))
        return false;
    // Nobody's when any transfer it may complete was announced before its sender's address changed
    // hands: a fact lost is asked again, a fact written to the wrong NAME would stand.
    const std::uint32_t changes = m_holderChanges[message.Source()];
    for (const auto& it : AnnouncementsOf(message))
        if (it->second.holderChanges != changes)
            return true;
    return false;
}

bool MessageHandler::TakeAnnouncement(const J1939Message& message)
{
    // The announcements made before the address changed hands make the message nobody's and are over
    // with it (ended, or cut by their sender); of those made since, the one it completes goes when it
    // is the only one.
    const std::uint32_t changes = m_holderChanges[message.Source()];
    bool nobodys = false;
    std::vector<std::map<std::uint16_t, Announced>::iterator> fresh;
    for (const auto& it : AnnouncementsOf(message)) {
        if (it->second.holderChanges != changes) {
            nobodys = true;
            m_announced.erase(it);
        } else {
            fresh.push_back(it);
        }
    }
    if (fresh.size() == 1)
        m_announced.erase(fresh.front());
    return nobodys;
}

void MessageHandler::OnAddressClaimed(const J1939Message& message)
{
    if (!AddressHolder::IsClaimSource(message.Source()))
        return;
    // The check's own claims never come here: another NAME has taken the check's address.
    if (const std::optional<std::uint8_t> own = OwnAddress(); own && *own == message.Source()) {
        m_ownAddressTaken = true;
        m_ownAddressTakenStamp = message.TimeStamp();
        ++m_ownAddressLosses;
    }
    const ControlFunctionRecord* holder = FindRecord(message.Source());
    const std::uint64_t name = NameInData(message);
    ControlFunctionRecord* record = FindRecordByName(name);
    if (!record)
        record = m_records.emplace_back(std::make_unique<ControlFunctionRecord>(name)).get();
    // A transfer on its way from the address was announced by another NAME than the one that holds it now.
    if (holder != record)
        ++m_holderChanges[message.Source()];
    // The address is the claimant's from now on: a control function that held it before left or moved
    // without a word, and what comes from the address is no longer its.
    for (ControlFunctionRecord* previous :
         AddressHolder::PreviousHolders(m_records, message.Source(), record, &ControlFunctionRecord::sourceAddress))
        previous->sourceAddress = kNullAddress;
    record->sourceAddress = message.Source();
    // A control function that cannot claim an address is asked once it has one, and so is one whose
    // turn came while it held none.
    if (AddressHolder::CanBeHeld(message.Source())) {
        if (!std::exchange(record->requestsQueued, true))
            QueueGroupRequests(*record);
        else
            AskAgain(*record);
    }
    m_entries.WriteIdentity(EntryOf(*record), *record, message.Source());
}

void MessageHandler::OnAcknowledgement(const J1939Message& message)
{
    ControlFunctionRecord* record = FindRecord(message.Source());
    const std::optional<std::uint8_t> own = OwnAddressFor(message);
    std::uint32_t refused = RefusedGroupKey(message, own);
    // One that names no requester answers the request waiting for it, and nothing else.
    if (refused == 0 && own && m_waiting && m_waiting->record == record && m_waiting->askedAt == message.Source() &&
        RefusedGroupKey(message, kNoRequester) == m_waiting->key)
        refused = m_waiting->key;
    if (!record || refused == 0)
        return;
    for (const RequestedGroup& group : kRequestedGroups) {
        if (group.key != refused)
            continue;
        // "Cannot Respond" is "not now": a pending item is asked once more, behind what is queued
        // (the NAME's other items among it); a second one refuses it.
        const bool putOff = (record->cannotRespondItems & group.item) != 0;
        if (DataByte(message, 0) == kCannotRespond && record->IsPending(group.item) && !putOff) {
            record->cannotRespondItems |= group.item;
            QueueGroupRequests(*record, group.item);
            return;
        }
        Log(group.refusalEvent, FormatAddressSuffix(message.Source()));
        record->MarkFailed(group.item);
        return;
    }
}

void MessageHandler::OnVtStatus(const J1939Message& message)
{
    ControlFunctionRecord* record = FindRecord(message.Source());
    if (!record)
        return;
    record->vtBusyCodes = DataByte(message, 6);
    record->vtFunctionCode = DataByte(message, 7);
    if (record->type != ControlFunctionType::kVirtualTerminal) {
        record->type = ControlFunctionType::kVirtualTerminal;
        if (!record->terminalStatusSeen) {
            record->terminalStatusSeen = true;
            Log(ObserverEvent::kFirstTerminalStatus, FormatAddressSuffix(static_cast<std::uint32_t>(record->sourceAddress)));
            QueueTerminalRequests(*record);
        }
    }
    SetComplianceFlag(EntryOf(*record), &ISO11783_DataSet::IsoBusComplianceCertification::virtualTerminal);
}

void MessageHandler::OnVtGetMemoryResponse(const J1939Message& message)
{
    if (ControlFunctionRecord* record = AnsweredBySource(message, RequestedItem::kVtGetMemory))
        record->vtVersion = DataByte(message, 1);
}

void MessageHandler::OnVtGetNumberOfSoftKeysResponse(const J1939Message& message)
{
    AnsweredBySource(message, RequestedItem::kVtGetNumberOfSoftKeys);
}

void MessageHandler::OnVtGetTextFontDataResponse(const J1939Message& message)
{
    AnsweredBySource(message, RequestedItem::kVtGetTextFontData);
}

void MessageHandler::OnVtGetHardwareResponse(const J1939Message& message)
{
    AnsweredBySource(message, RequestedItem::kVtGetHardware);
}

void MessageHandler::OnWorkingSetMaintenance(const J1939Message& message)
{
    ControlFunctionRecord* record = FindRecord(message.Source());
    if (!record)
        return;
    if (!record->bootUpActivity) {
        record->bootUpActivity = true;
        Log(ObserverEvent::kBootUpActivity, FormatAddressSuffix(message.Source()));
    }
    if (record->poolLoaded && record->bootCountdown > 0)
        --record->bootCountdown;
}

void MessageHandler::OnAuxiliaryInputType1Status(const J1939Message&) {}
void MessageHandler::OnAuxiliaryInputType2Status(const J1939Message&) {}
void MessageHandler::OnAuxiliaryInputType2Maintenance(const J1939Message&) {}
void MessageHandler::OnWheelBasedSpeedAndDistance(const J1939Message&) {}
void MessageHandler::OnReserved32(const J1939Message&) {}
void MessageHandler::OnReserved33(const J1939Message&) {}

void MessageHandler::OnVtEndOfObjectPoolResponse(const J1939Message& message)
{
    ControlFunctionRecord* workingSet = FindRecord(message.Destination());
    if (!workingSet)
        return;
    const bool loaded = DataByte(message, 1) == 0 && DataByte(message, 6) == 0;
    workingSet->poolLoaded = loaded;
    workingSet->poolFailed = !loaded;
    Log(loaded ? ObserverEvent::kObjectPoolLoaded : ObserverEvent::kObjectPoolError,
        FormatAddressPair(message.Source(), message.Destination()));
}

void MessageHandler::OnVtLoadVersionResponse(const J1939Message& message)
{
    ControlFunctionRecord* workingSet = FindRecord(message.Destination());
    if (!workingSet)
        return;
    const bool loaded = DataByte(message, 5) == 0;
    workingSet->poolLoaded = loaded;
    workingSet->poolFailed = !loaded;
    Log(loaded ? ObserverEvent::kVersionLoaded : ObserverEvent::kVersionLoadError,
        FormatAddressPair(message.Source(), message.Destination()));
}

void MessageHandler::OnEtpConnectionManagement(const J1939Message& message)
{
    ControlFunctionRecord* source = FindRecord(message.Source());
    ControlFunctionRecord* destination = FindRecord(message.Destination());
    if (!source || !destination)
        return;
    const std::u16string pair = FormatAddressPair(message.Source(), message.Destination());
    switch (DataByte(message, 0)) {
    case EtpControl::kRequestToSend:
        // Bytes 5 to 7 name the packeted group; 0xE700 is a message of a working set to its terminal.
        source->etpMessage = DataByte(message, 5) == 0x00 && DataByte(message, 6) == 0xE7 ? 0xE700 : 0;
        Log(ObserverEvent::kEtpRequestToSend, pair);
        return;
    case EtpControl::kClearToSend:
        Log(ObserverEvent::kEtpClearToSend, pair);
        return;
    case EtpControl::kEndOfMessageAcknowledgement:
        source->etpReceiving = false;
        destination->etpSending = false;
        Log(ObserverEvent::kEtpEndOfMessage, pair);
        return;
    case EtpControl::kAbort:
        // Either side may abort.
        if (source->etpReceiving && destination->IsEtpBusy()) {
            source->etpReceiving = false;
            destination->etpSending = false;
        } else if (source->IsEtpBusy() && destination->etpReceiving) {
            source->etpSending = false;
            destination->etpReceiving = false;
        }
        Log(ObserverEvent::kEtpAbort, pair);
        return;
    default:
        return;
    }
}

void MessageHandler::OnEtpDataTransfer(const J1939Message& message)
{
    ControlFunctionRecord* source = FindRecord(message.Source());
    ControlFunctionRecord* destination = FindRecord(message.Destination());
    if (!source || !destination)
        return;
    source->etpSending = true;
    source->etpTimer.Restart();
    destination->etpReceiving = true;
    // Only the first packet after the RTS carries the first byte of the packeted message.
    if (source->etpMessage == static_cast<std::int32_t>(kEcuToVtKey)) {
        source->etpMessage = 0;
        if (DataByte(message, 1) == kObjectPoolTransfer) {
            source->bootUpActivity = true;
            Log(ObserverEvent::kObjectPoolTransfer, FormatAddressPair(message.Source(), message.Destination()));
        }
    }
}
