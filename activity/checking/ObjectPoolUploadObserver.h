// The watch on one working set's object-pool upload to its virtual terminal, on the raw CAN bus. It
// recognises every TP or ETP session that carries an object-pool transfer from the working set, checks
// it frame by frame (TransferSession.h) in slices of about 300 ms, each reporting the share received,
// and after the working set's End of Object Pool follows the terminal's status and its End of Object
// Pool response to a pass or fail.
//
// Checking sequence 4 creates one for each working set that connects to a terminal, switched off; the
// working set's maintenance observer switches it on. It reports under sequence number 4.
//
// Only the frames of one connection are collected: those between the working set and its terminal in
// which the working set is the sender. A working set may answer a request with its own session to a
// third address, broadcast a BAM, or receive a transfer from its terminal while its pool goes up; those
// frames are no part of the upload and never reach its checker.
#pragma once

#include "activity/checking/SubWorkflow.h"
#include "activity/checking/TransferSession.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <span>

namespace CheckingSequences {

// The terminal's End of Object Pool response (VT to ECU, function 0x12).
struct EndOfObjectPoolResponse {
    std::uint8_t errorCodes = 0;           // d1
    bool hasErrors = false;                // bit 0
    bool outOfMemory = false;              // bit 1
    bool otherError = false;               // bit 4
    std::uint16_t parentObjectId = 0;      // d2-d3: parent of the faulty object
    std::uint16_t objectId = 0;            // d4-d5: the faulty object
    std::uint8_t objectPoolErrorCodes = 0; // d6
    bool methodOrAttributeNotSupported = false;  // bit 0
    bool unknownObjectReference = false;         // bit 1
    bool anyOtherObjectPoolError = false;        // bit 2
    bool objectPoolDeleted = false;              // bit 3
};
EndOfObjectPoolResponse DecodeEndOfObjectPoolResponse(std::span<const std::uint8_t> data);

namespace UploadTableId {
inline constexpr std::int32_t kSession = 402;
inline constexpr std::int32_t kPassed = 410;
inline constexpr std::int32_t kFailed = 411;
inline constexpr std::int32_t kSessionError = 412;
inline constexpr std::int32_t kShareReceived = 414;
} // namespace UploadTableId

// Connection abort reason, one raw byte, in table 412.
inline constexpr std::int32_t kAbortReasonParameter = 60417;

// VT function codes (d0) that the upload watch looks for.
inline constexpr std::uint8_t kObjectPoolTransferFunction = 0x11;
inline constexpr std::uint8_t kEndOfObjectPoolFunction = 0x12;

class CDTW0004_SUB1_6 final : public CObserverSubWorkflow {
public:
    static constexpr std::int32_t kSequenceNumber = 4;
    static constexpr std::uint32_t kSliceMs = 300;
    // Status messages "1.37" waits for a response before it fails the upload.
    static constexpr std::uint32_t kStatusesWithoutResponse = 2;

    explicit CDTW0004_SUB1_6(ArchivedControlFunction* workingSet);

    void Reset() override;
    bool Accepts(const J1939Message& message) override;
    void Run() override;
    WorkflowKind Kind() const override { return WorkflowKind::kDtw0004Sub1_6; }

    // For tests: what the watch holds between runs.
    const CTransferSession* SessionChecker() const { return m_sessionChecker.get(); }
    std::uint32_t SessionNumber() const { return m_sessionNumber; }
    std::uint32_t StatusCount() const { return m_statusCount; }
    std::size_t WaitingTpFrames() const { return m_tpFrames.size(); }
    std::size_t WaitingEtpFrames() const { return m_etpFrames.size(); }

private:
    using Step = void (CDTW0004_SUB1_6::*)();

    void Step1_17();
    void Step1_29();
    void Step1_18();
    void Step1_19();
    void Step1_30();
    void Step1_22();
    void Step1_24();
    void Step1_35();
    void Step1_36();
    void Step1_37();
    void Step1_38();
    void Step1_39();

    // Looks for the start of an object-pool session in the frame lists; true when one started.
    bool StartSession();
    bool StartSessionIn(std::deque<J1939Message>& frames, std::uint32_t controlKey, std::uint8_t requestToSend,
                        std::uint32_t dataKey, bool extended);
    // True when a status step (entry done) may move on: the last stored status says the terminal is not
    // parsing an object pool.
    bool TerminalDoneParsing() const;
    void AddressRow(CStatusDataTable& table) const;
    void PushAddressTable(std::int32_t tableId);
    bool Entry();
    void Append(std::deque<J1939Message>& frames, const J1939Message& frame);

    std::uint8_t WorkingSetAddress() const { return observed->address; }
    const ArchivedControlFunction* Terminal() const { return observed == nullptr ? nullptr : observed->virtualTerminal; }

    Step m_currentStep = &CDTW0004_SUB1_6::Step1_17;
    std::deque<J1939Message> m_tpFrames;
    std::deque<J1939Message> m_etpFrames;
    std::unique_ptr<CTransferSession> m_sessionChecker;
    bool m_extendedSession = false;
    std::uint32_t m_sessionNumber = 0;
    std::uint32_t m_statusCount = 0;
};

} // namespace CheckingSequences
