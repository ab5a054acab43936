// Dispatch by key and function byte (and, for a task controller's status, the destination): every
// handler is reached through the virtual table by exactly its messages, and the messages the observer
// leaves alone reach none.
#include "ObserverTestSupport.h"

#include <gtest/gtest.h>

using namespace ObserverTest;

namespace {

// Records the slot number of each handler the base Dispatch calls, so a case can tell which
// override, if any, a message reached; slots 2 to 37 each have one.
class RecordingHandler final : public MessageHandler {
public:
    using MessageHandler::MessageHandler;
    std::vector<int> slots;

// Each expansion overrides one handler to append its slot and nothing else, so the base handling
// never runs.
#define JOV_RECORD_SLOT(slot, name) \
    void name(const J1939Message&) override { slots.push_back(slot); }
    JOV_RECORD_SLOT(2, OnAddressClaimed)
    JOV_RECORD_SLOT(3, OnAcknowledgement)
    JOV_RECORD_SLOT(4, OnVtStatus)
    JOV_RECORD_SLOT(5, OnVtGetMemoryResponse)
    JOV_RECORD_SLOT(6, OnVtGetNumberOfSoftKeysResponse)
    JOV_RECORD_SLOT(7, OnVtGetTextFontDataResponse)
    JOV_RECORD_SLOT(8, OnVtGetHardwareResponse)
    JOV_RECORD_SLOT(9, OnWorkingSetMaintenance)
    JOV_RECORD_SLOT(10, OnAuxiliaryInputType1Status)
    JOV_RECORD_SLOT(11, OnAuxiliaryInputType2Status)
    JOV_RECORD_SLOT(12, OnAuxiliaryInputType2Maintenance)
    JOV_RECORD_SLOT(13, OnTractorFacilitiesResponse)
    JOV_RECORD_SLOT(14, OnRequiredTractorFacilities)
    JOV_RECORD_SLOT(15, OnComplianceCertification)
    JOV_RECORD_SLOT(16, OnTaskControllerStatus)
    JOV_RECORD_SLOT(17, OnProcessDataLanguageAnswer)
    JOV_RECORD_SLOT(18, OnWorkingSetMaster)
    JOV_RECORD_SLOT(19, OnWorkingSetMember)
    JOV_RECORD_SLOT(20, OnEcuIdentification)
    JOV_RECORD_SLOT(21, OnSoftwareIdentification)
    JOV_RECORD_SLOT(22, OnDiagnosticProtocol)
    JOV_RECORD_SLOT(23, OnVehicleIdentification)
    JOV_RECORD_SLOT(24, OnTimeDate)
    JOV_RECORD_SLOT(25, OnWheelBasedSpeedAndDistance)
    JOV_RECORD_SLOT(26, OnVtEndOfObjectPoolResponse)
    JOV_RECORD_SLOT(27, OnVtLoadVersionResponse)
    JOV_RECORD_SLOT(28, OnFileServerStatus)
    JOV_RECORD_SLOT(29, OnFileServerPropertiesResponse)
    JOV_RECORD_SLOT(30, OnFileServerCurrentDirectoryResponse)
    JOV_RECORD_SLOT(31, OnDiagnosticTroubleCodes)
    JOV_RECORD_SLOT(32, OnReserved32)
    JOV_RECORD_SLOT(33, OnReserved33)
    JOV_RECORD_SLOT(34, OnEtpConnectionManagement)
    JOV_RECORD_SLOT(35, OnEtpDataTransfer)
    JOV_RECORD_SLOT(36, OnControlFunctionFunctionalities)
    JOV_RECORD_SLOT(37, OnProductIdentification)
#undef JOV_RECORD_SLOT
};

struct DispatchCase {
    std::uint32_t key;
    std::vector<std::uint8_t> data;
    int slot; // 0: no handler
    // Only the task controller cases change it; 255 sends to everyone.
    std::uint8_t destination = 0x80;
};

// The key selects the group. For 0xE600, 0xE700, 0xCB00 and 0xAB00 the first data byte selects the
// function. For 0xCB00 with low nibble 0xE the destination decides too: slot 16 only at 255, while
// 0x13 reaches slot 17 at 0x80.
const DispatchCase kCases[] = {
    {0xEE00, {1, 2, 3, 4, 5, 6, 7, 8}, 2},
    {0xE800, {1, 0xFF, 0xFF, 0xFF, 0xF9, 0xDA, 0xFE, 0}, 3},
    {0xE600, {0xFE, 0, 0, 0, 0, 0, 0, 0}, 4},
    {0xE6FF, {0x00}, 4},
    {0xE600, {0xC0}, 5},
    {0xE600, {0xC2}, 6},
    {0xE600, {0xC3}, 7},
    {0xE600, {0xC7}, 8},
    {0xE600, {0x12}, 26},
    {0xE600, {0xD1}, 27},
    {0xE600, {0x11}, 0},
    {0xE600, {0xFF}, 0},
    {0xE700, {0xFF}, 9},
    {0xE700, {0x21}, 10},
    {0xE700, {0x26}, 11},
    {0xE700, {0x23}, 12},
    {0xE700, {0x11}, 0},
    {0xE700, {0x12}, 0},
    {0xE700, {0xD1}, 0},
    {0xE700, {0xC0}, 0},
    {0x09FE00, {}, 13},
    {0x08FE00, {}, 14},
    {0x42FD00, {}, 15},
    {0xCB00, {0xFE}, 16, 255}, // status: command 0xE (low nibble), element 0xFFF, to everyone
    {0xCB00, {0x0E}, 16, 255},
    {0xCB00, {0xDE}, 16, 255},
    {0xCB00, {0xFE}, 0},       // the same to one address: a client's process data
    {0xCB00, {0x0E}, 0},
    {0xCB00, {0xE0}, 0},  // other commands, to elements whose number ends in 0xE
    {0xCB00, {0xE3}, 0},
    {0xCB00, {0xE5}, 0},
    {0xCB00, {0xEF}, 0},
    {0xCB00, {0x13}, 17},
    {0xCB00, {0x14}, 0},
    {0xCB00, {0xF0}, 0},
    {0x0DFE00, {}, 18},
    {0x0CFE00, {}, 19},
    {0xC5FD00, {}, 20},
    {0xDAFE00, {}, 21},
    {0x32FD00, {}, 22},
    {0xECFE00, {}, 23},
    {0xE6FE00, {}, 24},
    {0x48FE00, {}, 25},
    {0xAB00, {0x00}, 28},
    {0xAB00, {0x01}, 29},
    {0xAB00, {0x10}, 30},
    {0xAB00, {0x02}, 0},
    {0xAA00, {0x01}, 0},
    {0xC800, {20}, 34},
    {0xC700, {1}, 35},
    {0x8EFC00, {}, 36},
    {0x8DFC00, {}, 37},
    {0x0FFE00, {0x65, 0x6E}, 0}, // the language group itself
    {0xEA00, {0xDA, 0xFE, 0x00}, 0},
    {0xCAFE00, {}, 0},
    {0x01EE00, {}, 0}, // a different PS
};

} // namespace

TEST(MessageHandlerDispatch, EveryKeyAndFunctionByteReachesItsSlotAndNoOther)
{
    ObserverFixture f;
    // The handler is built from the fixture's own logger, sink, data set, records and lock.
    RecordingHandler handler(f.logger, &f.sink, f.bus, f.records, f.lock);
    for (const DispatchCase& c : kCases) {
        // Cleared for each case, so each expectation sees only that message's call.
        handler.slots.clear();
        // Dispatch runs under the fixture's lock, the lock the records are shared under.
        std::lock_guard guard(f.lock);
        // Every message comes from 0x26, so only key, data and destination vary.
        handler.Dispatch(Message(c.key, 0x26, c.destination, c.data));
        // Slot 0 expects no handler call at all, so a message that reaches any slot fails the
        // case.
        const std::vector<int> expected = c.slot == 0 ? std::vector<int>{} : std::vector<int>{c.slot};
        EXPECT_EQ(handler.slots, expected) << std::hex << "key 0x" << c.key << " byte 0x"
                                           << (c.data.empty() ? 0 : int{c.data[0]}) << " to 0x" << int{c.destination};
    }
}
