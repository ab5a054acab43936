// What the network observer knows of one control function (one ISO 11783 NAME seen in an address
// claim): the requested items and how each ended, the extended-transport (ETP) state, the boot-up state
// of a working set and what a virtual terminal reported. The records are kept by the network check in
// order of creation and read by it to end its phases; every read and change happens under the
// observer lock.
#pragma once

#include "activity/bus/Timer.h"

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

// The items the observer asks every control function for; the same bit in the pending, failed and
// answered sets.
namespace RequestedItem {
inline constexpr std::uint32_t kVehicleIdentification = 0x00001;      // PGN 0xFEEC
inline constexpr std::uint32_t kEcuIdentification = 0x00002;          // PGN 0xFDC5
inline constexpr std::uint32_t kSoftwareIdentification = 0x00004;     // PGN 0xFEDA
inline constexpr std::uint32_t kDiagnosticProtocol = 0x00008;         // PGN 0xFD32
inline constexpr std::uint32_t kRequiredTractorFacilities = 0x00010;  // PGN 0xFE08
inline constexpr std::uint32_t kTractorFacilitiesResponse = 0x00020;  // PGN 0xFE09
inline constexpr std::uint32_t kTimeDate = 0x00040;                   // PGN 0xFEE6
inline constexpr std::uint32_t kComplianceCertification = 0x00080;    // PGN 0xFD42
inline constexpr std::uint32_t kLanguage = 0x00100;                   // PGN 0xFE0F
inline constexpr std::uint32_t kVtGetMemory = 0x00200;
inline constexpr std::uint32_t kVtGetNumberOfSoftKeys = 0x00400;
inline constexpr std::uint32_t kVtGetTextFontData = 0x00800;
inline constexpr std::uint32_t kVtGetHardware = 0x01000;
inline constexpr std::uint32_t kFsGetProperties = 0x02000;
inline constexpr std::uint32_t kFsGetCurrentDirectory = 0x04000;
inline constexpr std::uint32_t kFunctionalities = 0x08000;            // PGN 0xFC8E
inline constexpr std::uint32_t kProductIdentification = 0x10000;      // PGN 0xFC8D
} // namespace RequestedItem

namespace ControlFunctionType {
inline constexpr std::int32_t kNone = 0;
inline constexpr std::int32_t kVirtualTerminal = 1;
inline constexpr std::int32_t kTaskController = 4;
} // namespace ControlFunctionType

struct ControlFunctionRecord {
    // A transfer whose sender sent no data packet for this long is over.
    static constexpr std::int64_t kEtpLapseMs = 5000;
    static constexpr std::int32_t kBootMaintenanceCount = 5;

    explicit ControlFunctionRecord(std::uint64_t claimedName) : name(claimedName) {}

    // Working-set maintenance messages still expected after the object pool was loaded.
    std::int32_t bootCountdown = kBootMaintenanceCount;
    std::uint32_t pendingItems = 0;
    std::uint32_t failedItems = 0;
    std::uint32_t answeredItems = 0;
    // Pending items whose turn came while the NAME held no address, or whose request waited when the
    // NAME left the address asked: asked at its next claim.
    std::uint32_t unaskedItems = 0;
    // Items whose request went out at least once; one queued and never sent was not collected.
    std::uint32_t askedItems = 0;
    // Items that a "Cannot Respond" to the check put off once; a second one refuses them.
    std::uint32_t cannotRespondItems = 0;
    // How often the request of each item (by its bit) was cut while it waited and asked again.
    std::array<std::uint8_t, 32> cuts{};
    bool etpSending = false;
    bool etpReceiving = false;
    Timer etpTimer; // restarted by every ETP data packet the control function sends
    std::uint64_t name;
    std::int32_t type = ControlFunctionType::kNone;
    // The address it claimed last, until another NAME claims that address: then the null address (254),
    // as after a claim it could not make, until its own NAME claims again.
    std::int32_t sourceAddress = 0;
    bool requestsQueued = false;
    bool bootUpActivity = false;
    bool poolLoaded = false;
    bool poolFailed = false;
    std::int32_t vtVersion = 0; // version byte of the last Get Memory answer
    bool fileServerSeen = false;
    std::int32_t etpMessage = 0; // 0xE700 when the last RTS announced an ECU-to-VT message
    // A control function that is both terminal and task controller changes its type at every status
    // message; its first terminal status is reported and its terminal requests queued only once.
    bool terminalStatusSeen = false;
    // Data bytes 6 and 7 of the last VT status message.
    std::uint8_t vtBusyCodes = 0;
    std::uint8_t vtFunctionCode = 0;
    // What makes a working-set master of a terminal or of a task controller: its master message, and
    // messages of its own to one of them. The master and member messages are broadcast, so the traffic
    // shows whom the working set serves; the members are kept (each NAME once) for their flags.
    bool workingSetMasterMessage = false;
    bool sentToTerminal = false;       // ECU to VT, to a virtual terminal
    bool sentToTaskController = false; // process data, to a task controller
    std::vector<std::uint64_t> workingSetMembers;

    void MarkPending(std::uint32_t item) { pendingItems |= item; }
    void MarkAnswered(std::uint32_t item)
    {
        answeredItems |= item;
        pendingItems &= ~item;
    }
    void MarkFailed(std::uint32_t item)
    {
        failedItems |= item;
        pendingItems &= ~item;
    }
    std::uint8_t& CutsOf(std::uint32_t item) { return cuts[static_cast<std::size_t>(std::countr_zero(item)) % cuts.size()]; }
    bool IsPending(std::uint32_t item) const { return (pendingItems & item) != 0; }
    // Neither answered nor failed: a request for it is still worth sending.
    bool IsOpen(std::uint32_t item) const { return ((failedItems | answeredItems) & item) == 0; }

    // 0 without boot-up activity, 1 with it, 2 with the pool loaded, 3 when the countdown ran out too.
    std::int32_t BootUpScore() const;
    // Clears ETP sending once the lapse has passed since the last data packet; answers ETP sending.
    bool IsEtpBusy();
};

using ControlFunctionRecords = std::vector<std::unique_ptr<ControlFunctionRecord>>;

// Sum of the scores x 100 / (3 x records with boot-up activity); 0 when none has any.
std::uint32_t BootUpScoreProgress(const ControlFunctionRecords& records);
// Some record is a virtual terminal, and every record with boot-up activity has its pool loaded and
// its countdown run out.
bool AllBooted(const ControlFunctionRecords& records);
bool AnyEtpBusy(const ControlFunctionRecords& records);
// Milliseconds since the last data packet, smallest over the records that are ETP busy; INT64_MAX when
// none is.
std::int64_t ShortestEtpQuietTimeMs(const ControlFunctionRecords& records);
// No record has a pending or a failed item.
bool NoRequestOpen(const ControlFunctionRecords& records);
