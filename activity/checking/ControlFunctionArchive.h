// The engine's picture of the control functions on the network during one run: who claimed which
// address, which are virtual terminals and working-set masters, which members a master announced,
// which terminal a working set talks to, and their trouble codes. Every received J1939 message passes
// through Update before the step machines see it, so a step machine that an archive event creates
// receives the very message that caused the event.
//
// Entries keep their place in memory for the whole run: step machines and other entries hold plain
// pointers to them. An entry that leaves the list (its address went to another NAME before its own
// NAME was known) is therefore kept aside and freed only by Reset, when the bus is released.
#pragma once

#include "activity/bus/J1939Message.h"
#include "activity/checking/ArchivedControlFunction.h"
#include "activity/checking/WorkflowInterfaces.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace CheckingSequences {

// Keys (PS << 16 | PF << 8 | data page) of the messages the archive reads.
namespace ArchiveKey {
inline constexpr std::uint32_t kAddressClaimed = 0x00EE00;    // PGN 0xEE00
inline constexpr std::uint32_t kWorkingSetMember = 0x0CFE00;  // PGN 0xFE0C
inline constexpr std::uint32_t kWorkingSetMaster = 0x0DFE00;  // PGN 0xFE0D
inline constexpr std::uint32_t kVtToEcu = 0x00E600;           // PGN 0xE600
inline constexpr std::uint32_t kEcuToVt = 0x00E700;           // PGN 0xE700
inline constexpr std::uint32_t kActiveDtc = 0xCAFE00;         // DM1, PGN 0xFECA
inline constexpr std::uint32_t kPreviouslyActiveDtc = 0xCBFE00;  // DM2, PGN 0xFECB
} // namespace ArchiveKey

// First data bytes (VT function codes) the archive looks at.
inline constexpr std::uint8_t kVtStatusFunction = 0xFE;
inline constexpr std::uint8_t kWorkingSetMaintenanceFunction = 0xFF;
inline constexpr std::uint8_t kDeleteObjectPoolFunction = 0xB2;
// NAME function of a virtual terminal.
inline constexpr std::uint8_t kVirtualTerminalFunction = 29;
inline constexpr std::uint8_t kNullAddress = 0xFE;
inline constexpr std::uint8_t kGlobalAddress = 0xFF;

class CControlFunctionArchive final : public IControlFunctionArchive {
public:
    // The dispatcher reaches the active step machines with the events; it may be set later or stay null.
    explicit CControlFunctionArchive(IWorkflowDispatcher* workflowDispatcher = nullptr);
    ~CControlFunctionArchive() override;
    CControlFunctionArchive(const CControlFunctionArchive&) = delete;
    CControlFunctionArchive& operator=(const CControlFunctionArchive&) = delete;

    void SetWorkflowDispatcher(IWorkflowDispatcher* workflowDispatcher) { m_workflowDispatcher = workflowDispatcher; }

    const std::vector<ArchivedControlFunction*>& GetControlFunctions() const override { return m_list; }

    // Learns from one received message (see the file comment); fires the events on the way.
    void Update(const J1939Message& message);
    // Frees every entry, those in the list and those that left it; the archive is empty afterwards.
    void Reset();

    ArchivedControlFunction* FindByAddress(std::uint8_t address) const;
    ArchivedControlFunction* FindByName(std::uint64_t name) const;
    // Null for 0xFE and 0xFF; else the entry of that address, added when there is none.
    ArchivedControlFunction* FindOrAddByAddress(std::uint8_t address);

    // Entries that left the list and wait for Reset.
    std::size_t RetiredCount() const { return m_retired.size(); }

private:
    void OnAddressClaimed(const J1939Message& message);
    ArchivedControlFunction* Append(std::unique_ptr<ArchivedControlFunction> entry);
    void Retire(ArchivedControlFunction* entry);
    void MarkWorkingSetMaster(ArchivedControlFunction* entry);
    void MarkVirtualTerminal(ArchivedControlFunction* entry);

    using Event = void (IControlFunctionUpdateEventHandler::*)(ArchivedControlFunction*);
    // Walks a copy of the active list, so a handler may add step machines (they miss this event).
    void Fire(Event event, ArchivedControlFunction* entry);

    IWorkflowDispatcher* m_workflowDispatcher;
    std::vector<ArchivedControlFunction*> m_list;                    // in the order added
    std::vector<std::unique_ptr<ArchivedControlFunction>> m_owned;   // every entry, listed or retired
    std::vector<ArchivedControlFunction*> m_retired;
};

} // namespace CheckingSequences
