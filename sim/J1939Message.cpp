/*
 * Converts between J1939 messages and 29-bit CAN identifiers and frames, builds Request and
 * Acknowledgement messages, and packs PGNs into three data bytes. MakeCanId and ParseCanId are
 * inverses for the identifier layout, and SingleFrame and MessageFromFrame use them for whole
 * frames.
 */
#include "sim/J1939Message.h"

namespace Jov::Sim {

namespace {
constexpr std::uint32_t kPriorityShift = 26;
constexpr std::uint32_t kPgnShift = 8;
constexpr std::uint32_t kPgnMask = 0x3FFFFu;
// Clears the low PGN byte, which in a PDU1 group holds the destination address.
constexpr std::uint32_t kPduFormatMask = 0x3FF00u; // data page, extended data page and PF
constexpr std::uint8_t kRequestLength = 3;
} // namespace

std::uint32_t MakeCanId(std::uint8_t priority, std::uint32_t pgn, std::uint8_t source, std::uint8_t destination)
{
    std::uint32_t group = pgn & kPgnMask;
    if (IsPdu1(group))
        group = (group & kPduFormatMask) | destination;
    // Priority goes in bits 26-28, the group in bits 8-25 and the source in bits 0-7. Priority 6
    // and PDU1 PGN 0xEA00 sent to 0x26 from 0x80 give 0x18EA2680.
    return (static_cast<std::uint32_t>(priority & 0x7u) << kPriorityShift) | (group << kPgnShift) | source;
}

J1939Id ParseCanId(std::uint32_t canId)
{
    J1939Id id;
    id.priority = static_cast<std::uint8_t>((canId >> kPriorityShift) & 0x7u);
    id.source = static_cast<std::uint8_t>(canId & 0xFFu);
    std::uint32_t group = (canId >> kPgnShift) & kPgnMask;
    // A PDU1 identifier carries the destination in place of the PGN's low byte. A PDU2 identifier
    // goes to everyone and keeps that byte in the PGN.
    if (IsPdu1(group)) {
        id.destination = static_cast<std::uint8_t>(group & 0xFFu);
        id.pgn = group & kPduFormatMask;
    } else {
        id.destination = kGlobalAddress;
        id.pgn = group;
    }
    return id;
}

std::optional<CanFrame> SingleFrame(const J1939Message& message)
{
    // Longer messages need a transport protocol and get no frame.
    if (message.data.size() > kMaxFrameData)
        return std::nullopt;
    CanFrame frame;
    frame.id = MakeCanId(message.priority, message.pgn, message.source, message.destination);
    frame.extended = true;
    frame.length = static_cast<std::uint8_t>(message.data.size());
    for (std::size_t i = 0; i < message.data.size(); ++i)
        frame.data[i] = message.data[i];
    return frame;
}

std::optional<J1939Message> MessageFromFrame(const CanFrame& frame)
{
    // 11-bit frames carry no J1939 identifier.
    if (!frame.extended)
        return std::nullopt;
    J1939Id id = ParseCanId(frame.id);
    J1939Message message;
    message.pgn = id.pgn;
    message.priority = id.priority;
    message.source = id.source;
    message.destination = id.destination;
    message.data.assign(frame.data.begin(), frame.data.begin() + frame.length);
    message.timestampUs = frame.timestampUs;
    return message;
}

std::optional<std::uint32_t> RequestedPgn(const J1939Message& request)
{
    // A request shorter than three bytes names no PGN.
    if (request.pgn != Pgn::Request || request.data.size() < kRequestLength)
        return std::nullopt;
    return GetPgn(request.data.data());
}

J1939Message MakeRequest(std::uint32_t requestedPgn, std::uint8_t source, std::uint8_t destination)
{
    J1939Message request;
    request.pgn = Pgn::Request;
    request.priority = kDefaultPriority;
    request.source = source;
    request.destination = destination;
    request.data.resize(kRequestLength);
    PutPgn(request.data, 0, requestedPgn);
    return request;
}

J1939Message MakeAcknowledgement(AcknowledgementControl control, std::uint32_t pgn, std::uint8_t source,
                                 std::uint8_t requester)
{
    J1939Message ack;
    ack.pgn = Pgn::Acknowledgement;
    ack.priority = kDefaultPriority;
    ack.source = source;
    // Always sent to the global address; the requester is named in byte 4 instead.
    ack.destination = kGlobalAddress;
    // control, group function value, two reserved bytes, address acknowledged, PGN
    ack.data = {static_cast<std::uint8_t>(control), kPaddingByte, kPaddingByte, kPaddingByte, requester, 0, 0, 0};
    PutPgn(ack.data, 5, pgn);
    return ack;
}

void PutPgn(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t pgn)
{
    // at() throws std::out_of_range when fewer than three bytes follow offset. The third byte
    // keeps only two bits, the data page and the extended data page.
    bytes.at(offset) = static_cast<std::uint8_t>(pgn);
    bytes.at(offset + 1) = static_cast<std::uint8_t>(pgn >> 8);
    bytes.at(offset + 2) = static_cast<std::uint8_t>((pgn >> 16) & 0x3u);
}

std::uint32_t GetPgn(const std::uint8_t* bytes)
{
    // The caller must provide three readable bytes, and the result is masked to 18 bits.
    return (static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
            (static_cast<std::uint32_t>(bytes[2]) << 16)) & kPgnMask;
}

} // namespace Jov::Sim
