// The network observer of a network check: it sees every J1939 message the check receives, keeps one
// ControlFunctionRecord per control function (by NAME), asks each control function for seventeen items
// (eleven parameter groups by Request, four virtual-terminal and two file-server properties), writes
// what it learns into the control function's entry of the data set, follows extended-transport (ETP)
// transfers and the boot-up of working sets, and reports numbered events through the logger.
//
// Messages reach it through Dispatch, which picks one handler by the message key (the header's low 24
// bits) and, for terminal, file-server and process-data messages, by the first data byte. Every
// handler is virtual, so a subclass may replace any of them. Messages to a terminal and process data
// are also noted, whatever their function, as the traffic that shows whom a working set serves.
//
// Threads: the check worker calls Dispatch, and the request queue's worker calls the callbacks of the
// requests built here (answer matchers, which dispatch too, still-needed tests and time-out actions).
// Neither the observer, nor its records, nor the document has a lock of its own: the owner's observer
// lock (recursive, since a matcher's wrapper holds it while Dispatch runs) is held around every entry.
// The callbacks take it themselves; a caller of Dispatch takes it first.
#pragma once

#include "ISO11783_DataSet/Binding.h"
#include "activity/bus/J1939Message.h"
#include "activity/bus/J1939Request.h"
#include "activity/bus/J1939RequestSink.h"
#include "activity/dataset/ControlFunctionIdentity.h"
#include "activity/dataset/ControlFunctionRecord.h"
#include "activity/dataset/NetworkCheckStatus.h"
#include "activity/dataset/StatusLogger.h"

#include <cstdint>
#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

// Event codes the observer reports (progress 0).
namespace ObserverEvent {
inline constexpr std::int32_t kBootUpActivity = 84;            // text: " @ <source>"
inline constexpr std::int32_t kObjectPoolTransfer = 496;       // "<source> -> <destination>"
inline constexpr std::int32_t kEtpRequestToSend = 497;
inline constexpr std::int32_t kEtpClearToSend = 498;
inline constexpr std::int32_t kEtpEndOfMessage = 499;
inline constexpr std::int32_t kEtpAbort = 500;
inline constexpr std::int32_t kObjectPoolLoaded = 512;         // "<terminal> -> <working set>"
inline constexpr std::int32_t kObjectPoolError = 513;
inline constexpr std::int32_t kVersionLoaded = 528;
inline constexpr std::int32_t kVersionLoadError = 529;
inline constexpr std::int32_t kFirstTerminalStatus = 544;      // " @ <terminal>"
inline constexpr std::int32_t kTerminalItemTimeout = 612;      // every VT and FS item

// The refusal and time-out codes of the requested groups are in kRequestedGroups below.
inline constexpr CodeText kTexts[] = {
    JOV_CODE_TEXT(kBootUpActivity, "boot-up activity of a working set"),
    JOV_CODE_TEXT(kObjectPoolTransfer, "object-pool transfer begins"),
    JOV_CODE_TEXT(kEtpRequestToSend, "extended transport: request to send"),
    JOV_CODE_TEXT(kEtpClearToSend, "extended transport: clear to send"),
    JOV_CODE_TEXT(kEtpEndOfMessage, "extended transport: end of message"),
    JOV_CODE_TEXT(kEtpAbort, "extended transport: abort"),
    JOV_CODE_TEXT(kObjectPoolLoaded, "object pool loaded"),
    JOV_CODE_TEXT(kObjectPoolError, "object pool error"),
    JOV_CODE_TEXT(kVersionLoaded, "stored version loaded"),
    JOV_CODE_TEXT(kVersionLoadError, "load version error"),
    JOV_CODE_TEXT(kFirstTerminalStatus, "virtual terminal found"),
    JOV_CODE_TEXT(kTerminalItemTimeout, "a terminal or file-server item was not answered in time"),
};
static_assert(CodesAreUnique(kTexts));
} // namespace ObserverEvent

// One of the eleven parameter groups requested from every control function, in the order queued.
struct RequestedGroup {
    std::uint32_t key;  // key form: PS << 16 | PF << 8
    std::uint32_t item; // RequestedItem bit
    std::int32_t timeoutEvent;
    std::int32_t refusalEvent; // negative acknowledgement
    const char* name;
};
inline constexpr RequestedGroup kRequestedGroups[] = {
    {0x08FE00, RequestedItem::kRequiredTractorFacilities, 612, 564, "required tractor facilities"},
    {0x09FE00, RequestedItem::kTractorFacilitiesResponse, 613, 565, "tractor facilities response"},
    {0xE6FE00, RequestedItem::kTimeDate, 614, 566, "time and date"},
    {0x42FD00, RequestedItem::kComplianceCertification, 615, 567, "compliance certification"},
    {0x0FFE00, RequestedItem::kLanguage, 616, 568, "language"},
    {0xECFE00, RequestedItem::kVehicleIdentification, 608, 560, "vehicle identification"},
    {0xC5FD00, RequestedItem::kEcuIdentification, 609, 561, "ECU identification"},
    {0xDAFE00, RequestedItem::kSoftwareIdentification, 610, 562, "software identification"},
    {0x32FD00, RequestedItem::kDiagnosticProtocol, 611, 563, "diagnostic protocol"},
    {0x8EFC00, RequestedItem::kFunctionalities, 617, 569, "control-function functionalities"},
    {0x8DFC00, RequestedItem::kProductIdentification, 618, 570, "product identification"},
};

// The parameter group number of a requested group's key (PF << 8 | PS).
constexpr std::uint32_t PgnOfRequestedKey(std::uint32_t key)
{
    return ((key >> 8) & 0xFF) << 8 | ((key >> 16) & 0xFF);
}

class MessageHandler {
public:
    // Message keys and function bytes the observer dispatches on.
    static constexpr std::uint32_t kAddressClaimedKey = 0xEE00;
    static constexpr std::uint32_t kAcknowledgementKey = 0xE800;
    static constexpr std::uint32_t kVtToEcuKey = 0xE600;
    static constexpr std::uint32_t kVtStatusAltKey = 0xE6FF;
    static constexpr std::uint32_t kEcuToVtKey = 0xE700;
    static constexpr std::uint32_t kProcessDataKey = 0xCB00;
    static constexpr std::uint32_t kClientToFsKey = 0xAA00;
    static constexpr std::uint32_t kFsToClientKey = 0xAB00;
    static constexpr std::uint32_t kEtpConnectionKey = 0xC800;
    static constexpr std::uint32_t kEtpDataKey = 0xC700;
    static constexpr std::uint32_t kLanguageKey = 0x0FFE00;
    static constexpr std::uint8_t kNullAddress = 254;
    static constexpr std::uint32_t kTpConnectionKey = 0xEC00;
    // How often an item is asked again when its request is cut (its NAME left the address asked, or
    // the check lost its own address, while it waited); one cut more fails it with its time-out event.
    static constexpr std::uint8_t kMaxAsksAgain = 3;

    // The records vector and the lock belong to the owner and outlive the observer and every request
    // it queued; the sink may be null (nothing is queued then).
    MessageHandler(IStatusLogger& logger, IJ1939RequestSink* requests, ISO11783_DataSet::ISO11783Part2 bus,
                   ControlFunctionRecords& records, std::recursive_mutex& observerLock);
    virtual ~MessageHandler();
    MessageHandler(const MessageHandler&) = delete;
    MessageHandler& operator=(const MessageHandler&) = delete;

    // The caller holds the observer lock. Exceptions of the data-set binding pass to the caller.
    virtual void Dispatch(const J1939Message& message);

    virtual void OnAddressClaimed(const J1939Message& message);              // 2
    virtual void OnAcknowledgement(const J1939Message& message);             // 3
    virtual void OnVtStatus(const J1939Message& message);                    // 4
    virtual void OnVtGetMemoryResponse(const J1939Message& message);         // 5
    virtual void OnVtGetNumberOfSoftKeysResponse(const J1939Message& message);
    virtual void OnVtGetTextFontDataResponse(const J1939Message& message);
    virtual void OnVtGetHardwareResponse(const J1939Message& message);
    virtual void OnWorkingSetMaintenance(const J1939Message& message);       // 9
    virtual void OnAuxiliaryInputType1Status(const J1939Message& message);
    virtual void OnAuxiliaryInputType2Status(const J1939Message& message);
    virtual void OnAuxiliaryInputType2Maintenance(const J1939Message& message);
    virtual void OnTractorFacilitiesResponse(const J1939Message& message);   // 13
    virtual void OnRequiredTractorFacilities(const J1939Message& message);
    virtual void OnComplianceCertification(const J1939Message& message);
    virtual void OnTaskControllerStatus(const J1939Message& message);        // 16
    virtual void OnProcessDataLanguageAnswer(const J1939Message& message);
    virtual void OnWorkingSetMaster(const J1939Message& message);            // 18
    virtual void OnWorkingSetMember(const J1939Message& message);
    virtual void OnEcuIdentification(const J1939Message& message);           // 20
    virtual void OnSoftwareIdentification(const J1939Message& message);
    virtual void OnDiagnosticProtocol(const J1939Message& message);
    virtual void OnVehicleIdentification(const J1939Message& message);
    virtual void OnTimeDate(const J1939Message& message);                    // 24
    virtual void OnWheelBasedSpeedAndDistance(const J1939Message& message);
    virtual void OnVtEndOfObjectPoolResponse(const J1939Message& message);   // 26
    virtual void OnVtLoadVersionResponse(const J1939Message& message);
    virtual void OnFileServerStatus(const J1939Message& message);            // 28
    virtual void OnFileServerPropertiesResponse(const J1939Message& message);
    virtual void OnFileServerCurrentDirectoryResponse(const J1939Message& message);
    virtual void OnDiagnosticTroubleCodes(const J1939Message& message);      // 31, never dispatched
    virtual void OnReserved32(const J1939Message& message);
    virtual void OnReserved33(const J1939Message& message);
    virtual void OnEtpConnectionManagement(const J1939Message& message);     // 34
    virtual void OnEtpDataTransfer(const J1939Message& message);
    virtual void OnControlFunctionFunctionalities(const J1939Message& message); // 36
    virtual void OnProductIdentification(const J1939Message& message);

    std::int32_t ResponseTimeoutMs() const { return m_responseTimeoutMs; }
    bool IsBlocking() const { return m_blocking; }

    // At the end of the check, once the queue has stopped: each item that was queued and never sent
    // (its NAME left for good, or held no address at its turn, or the check ended first) is written
    // "NotCollected" where it still says "NotAvailable", unless a record of the same entry asked it. The
    // observer lock is taken here; a binding exception is logged with its code.
    void MarkUnsentItemsNotCollected();

protected:
    // The record that holds the address (the last to claim it), or null: none holds 254 or 255.
    ControlFunctionRecord* FindRecord(std::uint8_t address) const;
    ControlFunctionRecord* FindRecordByName(std::uint64_t name) const;
    ISO11783_DataSet::ControlFunctionData EntryOf(const ControlFunctionRecord& record);
    void Log(std::int32_t code, std::u16string text);

    // The record of the source with `item` marked answered, or null when the source has none.
    ControlFunctionRecord* AnsweredBySource(const J1939Message& message, std::uint32_t item);
    // The address the check's requests go out from, while its claim stands.
    std::optional<std::uint8_t> OwnAddress() const;
    // The check's own address as an acknowledgement read now (stamped `message`'s time) may name it:
    // none while the library has no claim, and none from another NAME's claim of it on until a claim of
    // the check's own follows.
    std::optional<std::uint8_t> OwnAddressFor(const J1939Message& message);
    // Whether `message` is a transfer's whole message whose sender's address changed hands after the
    // transfer was announced: it is nobody's.
    bool IsNobodysTransfer(const J1939Message& message);

private:
    // Requests and their callbacks. Each queues the open ones of `items` of its kind.
    static constexpr std::uint32_t kEveryItem = ~std::uint32_t{0};
    void QueueGroupRequests(ControlFunctionRecord& record, std::uint32_t items = kEveryItem);
    void QueueTerminalRequests(ControlFunctionRecord& record, std::uint32_t items = kEveryItem);
    void QueueFileServerRequests(ControlFunctionRecord& record, std::uint32_t items = kEveryItem);
    // Queues the items again that were not asked because the NAME held no address when their turn came,
    // or whose request the NAME left.
    void AskAgain(ControlFunctionRecord& record);
    // Where one request went, shared by its callbacks.
    struct Asking;
    // Whether a request sent to `asking`'s address was cut: its NAME has left that address (it claimed
    // another address, another NAME took it, or it could not claim one), or the check lost its own
    // address since. The request is over then, for good, and its item, if still pending, is asked again
    // where the NAME is, now or at its next claim, at most kMaxAsksAgain times.
    bool LeftWhereAsked(ControlFunctionRecord& record, std::uint32_t item, Asking& asking);
    void QueueFunctionRequest(ControlFunctionRecord& record, std::uint32_t key, std::uint8_t function,
                              std::uint32_t item, std::uint32_t answerKey);
    // A matcher is told the address its request went to.
    using AnswerMatcher = std::function<bool(const J1939Message& message, std::uint8_t askedAt)>;
    // The request goes to the address its NAME holds when its turn comes; with none it is not sent.
    void Queue(ControlFunctionRecord& record, std::uint32_t item, const J1939Message& request, AnswerMatcher matcher,
               std::int32_t timeoutEvent);
    // Transfers: an announcement (TP request to send or broadcast, ETP request to send) is kept with
    // the count of changes of its sender's address at that moment; the whole message takes it.
    void NoteAnnouncement(const J1939Message& message);
    // Takes the announcements that `message` completes; true when it is nobody's.
    bool TakeAnnouncement(const J1939Message& message);
    // Runs `body` under the observer lock (on the queue's worker, or at the end of the check); an
    // exception ends there with its code logged, since nothing above could take it.
    void RunGuarded(const std::function<void()>& body);

    // Working-set roles. A message of the source to a control function of `peerType` (terminal or task
    // controller) at the destination counts as the source's traffic to one; anything else is ignored.
    void NoteWorkingSetTraffic(const J1939Message& message, std::int32_t peerType);
    // The flags that what `master` did so far earns, on its entry and its members' entries.
    void SetWorkingSetFlags(const ControlFunctionRecord& master);

    IStatusLogger& m_logger;
    IJ1939RequestSink* m_requests;
    ControlFunctionIndex m_entries; // of the bus section the observer writes
    ControlFunctionRecords& m_records;
    std::recursive_mutex& m_lock;
    std::int32_t m_responseTimeoutMs;
    bool m_blocking;

    // Changes of holder of each address, counted at every claim that gives it to another NAME.
    std::array<std::uint32_t, 256> m_holderChanges{};
    struct Announced {
        std::uint32_t key;           // of the announced group
        std::uint32_t size;          // of the announced message, in bytes
        std::uint32_t holderChanges; // of the sender's address when announced
    };
    // By source << 8 | destination: one transfer per pair at a time.
    std::map<std::uint16_t, Announced> m_announced;
    // The open announcements that `message`, a transfer's whole message, may complete.
    std::vector<std::map<std::uint16_t, Announced>::iterator> AnnouncementsOf(const J1939Message& message);
    // Another NAME's claim of the check's own address was seen (stamped then); the address is not the
    // check's until a claim of its own follows. Each such claim cuts the request then waiting.
    bool m_ownAddressTaken = false;
    std::uint32_t m_ownAddressTakenStamp = 0;
    std::uint32_t m_ownAddressLosses = 0;
    // The group request whose wait is reading the message being dispatched: an acknowledgement that
    // names no requester (address byte 0xFF) counts for it alone.
    struct Waiting {
        const ControlFunctionRecord* record;
        std::uint32_t key;
        std::uint8_t askedAt;
    };
    std::optional<Waiting> m_waiting;
};

// The acknowledgement's address byte of the older layout: it names no requester.
inline constexpr std::uint8_t kNoRequester = 0xFF;

// Control byte of an acknowledgement that says "not now".
inline constexpr std::uint8_t kCannotRespond = 3;
// The acknowledgement rule shared by the answer matchers and OnAcknowledgement: a negative
// acknowledgement, access denial or cannot-respond (control byte 1 to 3) of at least 8 bytes whose
// address byte (data byte 4) names `requester`; answers the acknowledged group in key form (data
// byte 5 << 16 | data byte 6 << 8), or 0 for anything else, and for everything without a requester.
std::uint32_t RefusedGroupKey(const J1939Message& message, std::optional<std::uint8_t> requester);
// Data byte `index`, 0 past the end of the message.
std::uint8_t DataByte(const J1939Message& message, std::size_t index);
// The NAME in data bytes 0 to 7, lowest byte first (address claim, working-set member).
std::uint64_t NameInData(const J1939Message& message);
