/*
 * Watches, from the raw CAN frames, a working set uploading its object pool to its virtual
 * terminal, and reports each step as a status and table. Accepts copies the transport frames of
 * the upload connection into TP and ETP queues, and accepts the object-pool messages and the
 * terminal's status. Run calls the step that m_currentStep points at, and each step moves on with
 * GoTo. Step 1.17 waits for a request to send whose first data packet carries an object pool
 * transfer, 1.29 reports that session, and 1.18 feeds its frames to a session checker in timed
 * slices, going to 1.19 on an error and through 1.30 and 1.22 otherwise. After an
 * end-of-object-pool, 1.24, 1.35, 1.36 and 1.37 wait for the terminal to finish parsing and judge
 * its response, ending in 1.38 or 1.39.
 */
#include "activity/checking/ObjectPoolUploadObserver.h"

#include "activity/checking/ControlFunctionArchive.h"
#include "activity/checking/MessageDecoders.h"

#include <climits>
#include <cmath>
#include <vector>

namespace CheckingSequences {

namespace {

// Terminal status is matched on this PDU format alone, with no check of the destination.
constexpr std::uint8_t kVtStatusPf = 0xE6;
// Compared with the parameter group named inside a transport request or abort, to pick the
// connection that carries ECU-to-VT commands.
constexpr std::uint32_t kEcuToVtPgn = 0xE700;

// Missing bytes read as 0.
std::uint8_t Byte(std::span<const std::uint8_t> data, std::size_t index) { return index < data.size() ? data[index] : 0; }

bool IsTpFrame(const J1939Message& m)
{
    return m.Key() == TransportKey::kTpConnectionManagement || m.Key() == TransportKey::kTpDataTransfer;
}

bool IsEtpFrame(const J1939Message& m)
{
    return m.Key() == TransportKey::kEtpConnectionManagement || m.Key() == TransportKey::kEtpDataTransfer;
}

// Whether a TP or ETP frame belongs to the connection in which the working set sends to its terminal.
// ISO 11783-3 allows one connection per sender and receiver at a time, and the working set may run
// others beside its upload (a reply to a third address, a broadcast, the terminal's own transfer to
// it), so only this pair's frames in this direction are taken: the sender's request, offsets and data
// from the working set, the receiver's clear to send and acknowledgement from the terminal. An abort
// may come from either side and names the parameter group of the connection it ends.
bool IsUploadConnectionFrame(const J1939Message& m, std::uint8_t workingSet, std::uint8_t terminal)
{
    const bool fromWorkingSet = m.Source() == workingSet && m.Destination() == terminal;
    const bool fromTerminal = m.Source() == terminal && m.Destination() == workingSet;
    if (!fromWorkingSet && !fromTerminal)
        return false;
    // A data packet counts only when it travels from the working set to the terminal.
    if (m.Key() == TransportKey::kTpDataTransfer || m.Key() == TransportKey::kEtpDataTransfer)
        return fromWorkingSet;
    switch (Byte(m.Data(), 0)) {
    case TransportControl::kConnectionAbort:
        // An abort from either side is kept only when it ends a connection of the ECU-to-VT group.
        return TransportPgn(m) == kEcuToVtPgn;
    case TransportControl::kTpClearToSend:
    case TransportControl::kTpEndOfMessageAcknowledge:
    case TransportControl::kEtpClearToSend:
    case TransportControl::kEtpEndOfMessageAcknowledge:
        return fromTerminal;
    default:
        // Requests, offsets and control bytes without a meaning are the sender's.
        return fromWorkingSet;
    }
}

// Whether `a` was stamped before `b`; the µs stamps wrap, so the nearer way round decides.
bool StampedBefore(const J1939Message& a, const J1939Message& b)
{
    // The unsigned difference wraps, so "before" means more than half the range behind. With a = 5
    // and b = 10 the difference is 0xFFFFFFFB, so a is before b. With a = 0x10 and b = 0xFFFFFFF0
    // it is 0x20, so a, stamped just after the wrap, is later.
    const std::uint32_t d = a.TimeStamp() - b.TimeStamp();
    return d > static_cast<std::uint32_t>(INT32_MAX);
}

std::int32_t Percent(std::uint32_t size, std::uint32_t left)
{
    // An unknown size reports 0 instead of dividing by zero.
    if (size == 0)
        return 0;
    // For example, 1000 bytes with 250 left gives 100 / 1000 × 750 = 75 percent.
    return static_cast<std::int32_t>(std::lround(100.0 / size * (static_cast<double>(size) - left)));
}

} // namespace

// Byte 1 holds the general error bits and byte 6 the object-pool error bits, while bytes 2 to 3
// and 4 to 5 are little-endian object IDs. Missing bytes read as 0, so a short response decodes as
// having no errors.
EndOfObjectPoolResponse DecodeEndOfObjectPoolResponse(std::span<const std::uint8_t> data)
{
    EndOfObjectPoolResponse r;
    r.errorCodes = Byte(data, 1);
    r.hasErrors = (r.errorCodes & 0x01) != 0;
    r.outOfMemory = (r.errorCodes & 0x02) != 0;
    r.otherError = (r.errorCodes & 0x10) != 0;
    r.parentObjectId = static_cast<std::uint16_t>(Byte(data, 2) | Byte(data, 3) << 8);
    r.objectId = static_cast<std::uint16_t>(Byte(data, 4) | Byte(data, 5) << 8);
    r.objectPoolErrorCodes = Byte(data, 6);
    r.methodOrAttributeNotSupported = (r.objectPoolErrorCodes & 0x01) != 0;
    r.unknownObjectReference = (r.objectPoolErrorCodes & 0x02) != 0;
    r.anyOtherObjectPoolError = (r.objectPoolErrorCodes & 0x04) != 0;
    r.objectPoolDeleted = (r.objectPoolErrorCodes & 0x08) != 0;
    return r;
}

// Listens on the raw CAN port, so it sees frames that the dispatcher does not pass to the archive.
// The constructor's Reset puts the machine at step 1.17.
CDTW0004_SUB1_6::CDTW0004_SUB1_6(ArchivedControlFunction* workingSet) : CObserverSubWorkflow(kSourceRawCan, workingSet)
{
    Reset();
}

void CDTW0004_SUB1_6::Reset()
{
    // Resets the base state first, then the machine's own: back at 1.17 with empty queues, no
    // session checker and the session count at 0.
    CObserverSubWorkflow::Reset();
    m_currentStep = &CDTW0004_SUB1_6::Step1_17;
    m_sessionNumber = 0;
    m_statusCount = 0;
    m_tpFrames.clear();
    m_etpFrames.clear();
    m_sessionChecker.reset();
    m_extendedSession = false;
}

void CDTW0004_SUB1_6::Append(std::deque<J1939Message>& frames, const J1939Message& frame)
{
    // Bounded like the message store: frames pile up while the watch is switched off.
    if (frames.size() >= kMaxStoredMessagesPerKey)
        frames.pop_front();
    frames.push_back(frame);
}

bool CDTW0004_SUB1_6::Accepts(const J1939Message& message)
{
    // Without a known terminal nothing is accepted, and Run fails the machine.
    const ArchivedControlFunction* terminal = Terminal();
    if (terminal == nullptr)
        return false;
    const std::uint8_t d0 = DataByte(message, 0);
    if (message.Source() == WorkingSetAddress() || message.Destination() == WorkingSetAddress()) {
        // Upload-connection frames are queued here whatever the return value. Transport frames are
        // never accepted, so they reach the steps only through the queues.
        if (IsUploadConnectionFrame(message, WorkingSetAddress(), terminal->address)) {
            if (IsTpFrame(message))
                Append(m_tpFrames, message);
            else if (IsEtpFrame(message))
                Append(m_etpFrames, message);
        }
        // Of the working set's traffic, the only messages accepted are object pool transfers and
        // end-of-object-pool commands of the ECU-to-VT key, and end-of-object-pool responses of
        // the VT-to-ECU key.
        if (message.Key() == ArchiveKey::kEcuToVt)
            return d0 == kObjectPoolTransferFunction || d0 == kEndOfObjectPoolFunction;
        if (message.Key() == ArchiveKey::kVtToEcu)
            return d0 == kEndOfObjectPoolFunction;
        return false;
    }
    // The only other message accepted is a status sent by the terminal.
    return message.Source() == terminal->address && message.PduFormat() == kVtStatusPf && d0 == kVtStatusFunction;
}

void CDTW0004_SUB1_6::Run()
{
    // An unknown terminal fails the machine before any step runs.
    if (Terminal() == nullptr) {
        Finish(kFinishedFailed);
        return;
    }
    (this->*m_currentStep)();
}

bool CDTW0004_SUB1_6::Entry()
{
    // Returns true only on the first call while stepState is 0, and sets stepState to 1. This way
    // a step's opening work (status push, timer start) runs once per entry.
    if (stepState != 0)
        return false;
    stepState = 1;
    return true;
}

void CDTW0004_SUB1_6::Step1_17()
{
    if (Entry()) {
        PushStepStatus(kSequenceNumber, u"1.17", StepState::kObserving, kNoTimeout);
        return;
    }
    // A session that has started takes precedence over an end of object pool seen in the same run.
    if (StartSession()) {
        GoTo(m_currentStep, &CDTW0004_SUB1_6::Step1_29);
        return;
    }
    // An end-of-object-pool command without any observed session skips the transfer checks and
    // goes straight to waiting on the terminal.
    for (const J1939Message& m : ViewMessages(ArchiveKey::kEcuToVt)) {
        if (DataByte(m, 0) == kEndOfObjectPoolFunction) {
            GoTo(m_currentStep, &CDTW0004_SUB1_6::Step1_24);
            return;
        }
    }
}

bool CDTW0004_SUB1_6::StartSession()
{
    // TP is tried first only when its oldest queued frame is older than the oldest ETP frame. If
    // TP does not start a session, ETP is still tried in the same call.
    const bool tpFirst = !m_tpFrames.empty() && (m_etpFrames.empty() || StampedBefore(m_tpFrames.front(), m_etpFrames.front()));
    if (tpFirst && StartSessionIn(m_tpFrames, TransportKey::kTpConnectionManagement, TransportControl::kTpRequestToSend,
                                  TransportKey::kTpDataTransfer, false))
        return true;
    if (!m_etpFrames.empty() && StartSessionIn(m_etpFrames, TransportKey::kEtpConnectionManagement,
                                               TransportControl::kEtpRequestToSend, TransportKey::kEtpDataTransfer, true))
        return true;
    return false;
}

bool CDTW0004_SUB1_6::StartSessionIn(std::deque<J1939Message>& frames, std::uint32_t controlKey, std::uint8_t requestToSend,
                                     std::uint32_t dataKey, bool extended)
{
    auto isRequest = [&](const J1939Message& m) { return IsTransportFrame(m, controlKey, requestToSend); };
    const J1939Message& first = frames.front();
    // Only the queue's front frame can open a session, and only when it is a request to send
    // naming the ECU-to-VT group.
    if (isRequest(first) && TransportPgn(first) == kEcuToVtPgn) {
        const J1939Message* data = nullptr;
        for (const J1939Message& m : frames) {
            // Finds the first data packet in the queue, which may lie behind other control frames.
            if (m.Key() == dataKey) {
                data = &m;
                break;
            }
        }
        if (data == nullptr)
            return false;  // its first packet is not here yet
        // Byte 0 of a data packet is its sequence number, so byte 1 is the first byte of the
        // transferred message, the VT function code.
        if (DataByte(*data, 1) == kObjectPoolTransferFunction) {
            if (extended)
                m_sessionChecker = std::make_unique<CExtendedTransportProtocolSession>();
            else
                m_sessionChecker = std::make_unique<CTransportProtocolSession>();
            m_extendedSession = extended;
            // Sessions are numbered from 1, and the count carries over between sessions until
            // Reset clears it.
            ++m_sessionNumber;
            return true;
        }
    }
    // A front frame that cannot open a session is dropped, together with everything up to the next
    // request to send, so the next call starts at a request. A request still waiting for its first
    // data packet is kept instead.
    frames.pop_front();
    while (!frames.empty() && !isRequest(frames.front()))
        frames.pop_front();
    return false;
}

void CDTW0004_SUB1_6::AddressRow(CStatusDataTable& table) const
{
    // Row 1 holds the two addresses; Run has already checked that the terminal exists.
    table.SetValue(1, 0, WorkingSetAddress());
    table.SetValue(1, 1, Terminal()->address);
}

void CDTW0004_SUB1_6::Step1_29()
{
    PushStepStatus(kSequenceNumber, u"1.29", StepState::kDone, 0);
    // The session's request to send is still the first of its frames (nothing takes frames before "1.18").
    const std::deque<J1939Message>& frames = m_extendedSession ? m_etpFrames : m_tpFrames;
    // An empty queue gives an empty span, and the byte reads below then give 0.
    const std::span<const std::uint8_t> rts = frames.empty() ? std::span<const std::uint8_t>() : frames.front().Data();
    CStatusDataTable table(UploadTableId::kSession);
    table.SetText(0, 0, u"Working Set");
    table.SetText(0, 1, u"Virtual Terminal");
    table.SetText(0, 2, u"Session no.");
    table.SetText(0, 3, u"Session Type");
    table.SetText(0, 4, u"Number of Bytes");
    table.SetText(0, 5, u"Number of Packages");
    AddressRow(table);
    table.SetValue(1, 2, static_cast<std::int32_t>(m_sessionNumber));
    if (m_extendedSession) {
        table.SetText(1, 3, u"ETP.RTS/CTS");
        // ETP request bytes 1 to 4 are a little-endian 32-bit size: 0x00, 0x10, 0x02, 0x00 give
        // 0x021000, which is 135168 bytes.
        table.SetValue(1, 4, static_cast<std::int32_t>(Byte(rts, 1) | Byte(rts, 2) << 8 | Byte(rts, 3) << 16 |
                                                        static_cast<std::uint32_t>(Byte(rts, 4)) << 24));
        table.SetText(1, 5, u"Not Applicable");
    } else {
        table.SetText(1, 3, u"TP.RTS/CTS");
        // TP request bytes 1 and 2 give the size and byte 3 the packet count: 0x0E, 0x01, 0x27
        // give 270 bytes in 39 packets.
        table.SetValue(1, 4, Byte(rts, 1) | Byte(rts, 2) << 8);
        table.SetValue(1, 5, Byte(rts, 3));
    }
    PushTable(std::move(table));
    GoTo(m_currentStep, &CDTW0004_SUB1_6::Step1_18);
}

void CDTW0004_SUB1_6::Step1_18()
{
    if (Entry()) {
        PushStepStatus(kSequenceNumber, u"1.18", StepState::kDone, 0);
        // Starts the slice whose length TimePassed(kSliceMs) checks below.
        MarkTime();
        return;
    }
    // StartSessionIn sets the checker before 1.29, so it exists whenever this step runs.
    CTransferSession& checker = *m_sessionChecker;
    // A flag that came in the run whose slice ended is still reported, even when no frame follows it (an
    // abort is the last frame of its session).
    if (checker.flags != 0) {
        GoTo(m_currentStep, &CDTW0004_SUB1_6::Step1_19);
        return;
    }
    std::deque<J1939Message>& frames = m_extendedSession ? m_etpFrames : m_tpFrames;
    // Frames are fed oldest first and each one is removed once fed. The loop stops at the first
    // error flag (going to 1.19) or at completion (going to 1.30), leaving later frames in the
    // queue.
    while (!frames.empty()) {
        checker.Feed(frames.front());
        frames.pop_front();
        if (checker.flags != 0) {
            GoTo(m_currentStep, &CDTW0004_SUB1_6::Step1_19);
            break;
        }
        if (checker.Complete()) {
            GoTo(m_currentStep, &CDTW0004_SUB1_6::Step1_30);
            break;
        }
    }
    // When the slice time is up, the share received so far is reported through 1.30 and 1.22. Step
    // 1.22 comes back here for a new slice while the transfer is incomplete.
    if (TimePassed(kSliceMs))
        GoTo(m_currentStep, &CDTW0004_SUB1_6::Step1_30);
}

void CDTW0004_SUB1_6::Step1_19()
{
    PushStepStatus(kSequenceNumber, u"1.19", StepState::kDone, 0);
    const CTransferSession& checker = *m_sessionChecker;
    CStatusDataTable table(UploadTableId::kSessionError);
    table.SetText(0, 0, u"Working Set");
    table.SetText(0, 1, u"Virtual Terminal");
    table.SetText(0, 2, u"Detected Error");
    table.SetColumnParameter(3, kAbortReasonParameter);
    AddressRow(table);
    std::vector<std::u16string> texts;
    if (m_extendedSession)
        AppendEtpErrorTexts(checker.flags, texts);
    else
        AppendTpErrorTexts(checker.flags, texts);
    // Writes one error text per row, starting below the header row.
    for (std::size_t i = 0; i < texts.size(); ++i)
        table.SetText(i + 1, 2, texts[i]);
    if (m_extendedSession) {
        // An ETP session has no TP abort reasons to list.
        table.SetText(1, 3, u"Not Applicable");
    } else {
        // Byte 1 of each TP abort is its reason, written raw into column 3 of the row with the
        // same index.
        for (std::size_t i = 0; i < checker.abortMessages.size(); ++i) {
            const std::uint8_t reason = DataByte(checker.abortMessages[i], 1);
            table.SetRawValue(i + 1, 3, kAbortReasonParameter, std::span<const std::uint8_t>(&reason, 1));
        }
    }
    PushTable(std::move(table));
    Finish(kFinishedFailed);
}

void CDTW0004_SUB1_6::Step1_30()
{
    PushStepStatus(kSequenceNumber, u"1.30", StepState::kDone, 0);
    CStatusDataTable table(UploadTableId::kShareReceived);
    // Reports the share of the announced size already received, in whole percent.
    table.SetValue(0, 0, Percent(m_sessionChecker->messageSize, m_sessionChecker->bytesLeft));
    PushTable(std::move(table));
    GoTo(m_currentStep, &CDTW0004_SUB1_6::Step1_22);
}

void CDTW0004_SUB1_6::Step1_22()
{
    PushStepStatus(kSequenceNumber, u"1.22", StepState::kDone, 0);
    // A complete session frees the checker and returns to 1.17 to watch for the next upload; an
    // incomplete one gets another slice.
    if (m_sessionChecker->Complete()) {
        m_sessionChecker.reset();
        GoTo(m_currentStep, &CDTW0004_SUB1_6::Step1_17);
        return;
    }
    GoTo(m_currentStep, &CDTW0004_SUB1_6::Step1_18);
}

bool CDTW0004_SUB1_6::TerminalDoneParsing() const
{
    bool done = false;
    // The last status among the stored messages decides. With no status at all, the terminal
    // counts as not done.
    for (const J1939Message& m : ViewMessages(ArchiveKey::kVtToEcu))
        if (DataByte(m, 0) == kVtStatusFunction)
            done = !DecodeVtStatus(m.Data()).parsingObjectPool;
    return done;
}

void CDTW0004_SUB1_6::Step1_24()
{
    if (Entry()) {
        PushStepStatus(kSequenceNumber, u"1.24", StepState::kObserving, kNoTimeout);
        return;
    }
    if (TerminalDoneParsing())
        GoTo(m_currentStep, &CDTW0004_SUB1_6::Step1_35);
}

void CDTW0004_SUB1_6::Step1_35()
{
    if (Entry()) {
        PushStepStatus(kSequenceNumber, u"1.35", StepState::kObserving, kNoTimeout);
        return;
    }
    // Reached from 1.24 and again from 1.37 once a response has been offered back, so the response
    // is judged only after parsing has ended.
    if (TerminalDoneParsing())
        GoTo(m_currentStep, &CDTW0004_SUB1_6::Step1_36);
}

void CDTW0004_SUB1_6::Step1_36()
{
    if (Entry()) {
        PushStepStatus(kSequenceNumber, u"1.36", StepState::kObserving, kNoTimeout);
        return;
    }
    // With no end-of-object-pool response among the taken messages, the machine goes on to 1.37 to
    // wait. When there are several, the last one decides.
    Step next = &CDTW0004_SUB1_6::Step1_37;
    for (const J1939Message& m : TakeMessages(ArchiveKey::kVtToEcu)) {
        if (DataByte(m, 0) != kEndOfObjectPoolFunction)
            continue;
        const EndOfObjectPoolResponse response = DecodeEndOfObjectPoolResponse(m.Data());
        // Any bit set in either error byte fails the upload.
        next = response.errorCodes != 0 || response.objectPoolErrorCodes != 0 ? &CDTW0004_SUB1_6::Step1_38
                                                                              : &CDTW0004_SUB1_6::Step1_39;
    }
    GoTo(m_currentStep, next);
}

void CDTW0004_SUB1_6::Step1_37()
{
    if (Entry()) {
        PushStepStatus(kSequenceNumber, u"1.37", StepState::kObserving, kNoTimeout);
        // The count restarts each time the step is entered.
        m_statusCount = 0;
        return;
    }
    // More than kStatusesWithoutResponse terminal statuses without a response fail the upload.
    if (m_statusCount > kStatusesWithoutResponse)
        GoTo(m_currentStep, &CDTW0004_SUB1_6::Step1_38);
    for (const J1939Message& m : TakeMessages(ArchiveKey::kVtToEcu)) {
        const std::uint8_t function = DataByte(m, 0);
        if (function == kVtStatusFunction) {
            ++m_statusCount;
        } else if (function == kEndOfObjectPoolFunction) {
            // Stored again for "1.36", which judges it once the terminal is done parsing.
            Offer(m);
            GoTo(m_currentStep, &CDTW0004_SUB1_6::Step1_35);
        }
    }
}

void CDTW0004_SUB1_6::PushAddressTable(std::int32_t tableId)
{
    CStatusDataTable table(tableId);
    // This is the header row; AddressRow fills row 1 below it.
    table.SetText(0, 0, u"WSMaster Address");
    table.SetText(0, 1, u"VT Address");
    AddressRow(table);
    PushTable(std::move(table));
}

void CDTW0004_SUB1_6::Step1_38()
{
    PushStepStatus(kSequenceNumber, u"1.38", StepState::kDone, 0);
    // On failure the step pushes the address table, then ends the machine.
    PushAddressTable(UploadTableId::kFailed);
    Finish(kFinishedFailed);
}

void CDTW0004_SUB1_6::Step1_39()
{
    PushStepStatus(kSequenceNumber, u"1.39", StepState::kDone, 0);
    PushAddressTable(UploadTableId::kPassed);
    // This is the only path that finishes regularly.
    Finish(kFinishedRegular);
}

} // namespace CheckingSequences
