// J1939 / ISO 11783 messages on the simulated bus: the 29-bit identifier (priority, data page, PDU
// format, PDU specific, source address), the parameter groups the simulation speaks, and one message
// of any length as a control function sends or receives it. Messages longer than eight bytes travel
// by the transport protocols (TransportProtocol, ExtendedTransportProtocol).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/CanFrame.h"

namespace Jov::Sim {

inline constexpr std::uint8_t kGlobalAddress = 0xFF;
inline constexpr std::uint8_t kNullAddress = 0xFE; // source of "cannot claim" and of requests before a claim
inline constexpr std::uint8_t kMaxUnicastAddress = 0xFD;
inline constexpr std::uint8_t kDefaultPriority = 6;
inline constexpr std::uint8_t kTransportPriority = 7;
inline constexpr std::uint8_t kPduFormatPdu2Start = 0xF0; // PF from here on: broadcast, PS is a group extension
inline constexpr std::uint8_t kPaddingByte = 0xFF;

// Parameter group numbers (PDU1 groups with their PS byte 0).
namespace Pgn {
inline constexpr std::uint32_t VtToEcu = 0xE600;
inline constexpr std::uint32_t EcuToVt = 0xE700;
inline constexpr std::uint32_t Acknowledgement = 0xE800;
inline constexpr std::uint32_t Request = 0xEA00;
inline constexpr std::uint32_t TransportDataTransfer = 0xEB00;
inline constexpr std::uint32_t TransportConnectionManagement = 0xEC00;
inline constexpr std::uint32_t ExtendedTransportDataTransfer = 0xC700;
inline constexpr std::uint32_t ExtendedTransportConnectionManagement = 0xC800;
inline constexpr std::uint32_t AddressClaimed = 0xEE00;
inline constexpr std::uint32_t ProcessData = 0xCB00;
inline constexpr std::uint32_t FileServerToClient = 0xAB00;
inline constexpr std::uint32_t ClientToFileServer = 0xAA00;
inline constexpr std::uint32_t WorkingSetMaster = 0xFE0D;
inline constexpr std::uint32_t WorkingSetMember = 0xFE0C;
inline constexpr std::uint32_t LanguageCommand = 0xFE0F;
inline constexpr std::uint32_t TimeDate = 0xFEE6;
inline constexpr std::uint32_t WheelBasedSpeedAndDistance = 0xFE48;
inline constexpr std::uint32_t GroundBasedSpeedAndDistance = 0xFE49;
inline constexpr std::uint32_t ActiveDiagnosticTroubleCodes = 0xFECA;     // DM1
inline constexpr std::uint32_t PreviouslyActiveDiagnosticTroubleCodes = 0xFECB; // DM2
} // namespace Pgn

// Bytes of the Acknowledgement message (PGN 0xE800).
enum class AcknowledgementControl : std::uint8_t {
    Positive = 0,
    Negative = 1,
    AccessDenied = 2,
    CannotRespond = 3,
};

struct J1939Message {
    std::uint32_t pgn = 0;        // 18 bits; PS byte 0 for PDU1 groups
    std::uint8_t priority = kDefaultPriority;
    std::uint8_t source = kNullAddress;
    std::uint8_t destination = kGlobalAddress; // 255 for PDU2 groups
    std::vector<std::uint8_t> data;
    std::uint32_t timestampUs = 0; // of the last frame of the message, when received
};

// How a protocol object puts a frame on the bus: false when the frame could not be sent; endNs receives
// the time the frame has left the wire (a sender keeps one frame in flight and sends the next then).
using FrameSender = std::function<bool(const CanFrame& frame, std::uint64_t* endNs)>;

inline bool IsPdu1(std::uint32_t pgn)
{
    return ((pgn >> 8) & 0xFFu) < kPduFormatPdu2Start;
}

struct J1939Id {
    std::uint8_t priority = kDefaultPriority;
    std::uint32_t pgn = 0;
    std::uint8_t source = kNullAddress;
    std::uint8_t destination = kGlobalAddress;
};

// Identifier of a message: for PDU1 groups the destination goes into PS, PDU2 groups carry their own PS.
std::uint32_t MakeCanId(std::uint8_t priority, std::uint32_t pgn, std::uint8_t source, std::uint8_t destination);
J1939Id ParseCanId(std::uint32_t canId);

// A message of at most eight bytes as one frame; nothing for a longer one.
std::optional<CanFrame> SingleFrame(const J1939Message& message);
// The message carried by one frame (29-bit frames only).
std::optional<J1939Message> MessageFromFrame(const CanFrame& frame);

// The requested PGN of a Request message (three bytes, least significant first).
std::optional<std::uint32_t> RequestedPgn(const J1939Message& request);
J1939Message MakeRequest(std::uint32_t requestedPgn, std::uint8_t source, std::uint8_t destination);
// Acknowledgement of `pgn` to `requester`, sent to the global address as J1939-21 prescribes.
J1939Message MakeAcknowledgement(AcknowledgementControl control, std::uint32_t pgn, std::uint8_t source,
                                 std::uint8_t requester);

void PutPgn(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t pgn);
std::uint32_t GetPgn(const std::uint8_t* bytes);

} // namespace Jov::Sim
