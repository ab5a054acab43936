#include "activity/checking/TransferSession.h"

#include <array>
#include <climits>

namespace CheckingSequences {

namespace {

using TransportControl::kConnectionAbort;

std::uint8_t Byte(const J1939Message& frame, std::size_t index)
{
    const std::span<const std::uint8_t> data = frame.Data();
    return index < data.size() ? data[index] : 0;
}

std::uint32_t U16At(const J1939Message& frame, std::size_t index)
{
    return Byte(frame, index) | std::uint32_t{Byte(frame, index + 1)} << 8;
}

std::uint32_t U24At(const J1939Message& frame, std::size_t index)
{
    return U16At(frame, index) | std::uint32_t{Byte(frame, index + 2)} << 16;
}

std::uint32_t U32At(const J1939Message& frame, std::size_t index)
{
    return U24At(frame, index) | std::uint32_t{Byte(frame, index + 3)} << 24;
}

bool IsKey(const J1939Message& frame, std::uint32_t key) { return frame.Key() == key; }

// The texts the client shows for the flags, in bit order. The spellings are the client's own.
constexpr std::array<const char16_t*, 13> kTpTexts = {
    u"TP: Abort message was sent",
    u"TP: Request-To-Send message was skipped",
    u"TP: Clear-To-Send message was skipped",
    u"TP: Wrong sequence number detected",
    u"TP: To many total bytes were transfered",
    u"TP: End-Of-Message-Acknowledgement was skipped",
    u"TP: Contents of Request-To-Send message invalid",
    u"TP: Contents of Clear-To-Send message invalid",
    u"TP: Not enough packages after Clear-To-Send message transfered",
    u"TP: To many packages transfered",
    u"TP: Unused last bytes not transmitted as 0xFF",
    u"TP: Contents of End-Of-Message-Acknowledgement message invalid",
    u"TP: Message timeout occured",
};

constexpr std::array<const char16_t*, 14> kEtpTexts = {
    u"ETP: Abort message was sent",
    u"ETP: Request-To-Send message was skipped",
    u"ETP: Clear-To-Send message was skipped",
    u"ETP: Wrong sequence number detected",
    u"ETP: End-Of-Message-Acknowledgement was skipped",
    u"ETP: Contents of Request-To-Send message invalid",
    u"ETP: Contents of Clear-To-Send message invalid",
    u"ETP: Not enough packages after Clear-To-Send message transfered",
    u"ETP: To many packages transfered",
    u"ETP: Unused last bytes not transmitted as 0xFF",
    u"ETP: Contents of End-Of-Message-Acknowledgement message invalid",
    u"ETP: Message timeout occured",
    u"ETP: Data-Packet-Offset message was skipped",
    u"ETP: Contents of Data-Packet-Offset message invalid",
};

template <std::size_t N>
void AppendTexts(const std::array<const char16_t*, N>& table, std::uint32_t flags, std::vector<std::u16string>& texts)
{
    for (std::size_t bit = 0; bit < N; ++bit)
        if (flags & (1u << bit))
            texts.emplace_back(table[bit]);
}

} // namespace

std::uint32_t TransportPgn(const J1939Message& frame) { return U24At(frame, 5); }

bool IsTransportFrame(const J1939Message& frame, std::uint32_t key, std::uint8_t control)
{
    return IsKey(frame, key) && Byte(frame, 0) == control;
}

void CTransferSession::CheckDeadline(const J1939Message& frame, std::uint32_t timeoutBit)
{
    if (deadline == TransportDeadline::kNone)
        return;
    const std::uint32_t pastDeadline = frame.TimeStamp() - deadline;
    if (pastDeadline != 0 && pastDeadline <= static_cast<std::uint32_t>(INT32_MAX))
        flags |= timeoutBit;
}

void CTransferSession::TakePacketBytes(const J1939Message& frame, std::uint32_t paddingBit)
{
    for (std::size_t i = 1; i <= kBytesPerPacket; ++i) {
        if (bytesLeft > 0)
            --bytesLeft;
        else if (Byte(frame, i) != 0xFF)
            flags |= paddingBit;
    }
}

void CTransportProtocolSession::Feed(const J1939Message& frame)
{
    using namespace TpFlag;
    const bool control = IsKey(frame, TransportKey::kTpConnectionManagement);
    const std::uint8_t d0 = Byte(frame, 0);
    if (control && d0 == kConnectionAbort) {
        flags |= kAbort;
        abortMessages.push_back(frame);
    }
    CheckDeadline(frame, kTimeout);

    switch (state) {
    case TpState::kWaitForRequestToSend: {
        if (!(control && d0 == TransportControl::kTpRequestToSend)) {
            flags |= kRequestToSendSkipped;
            return;
        }
        const std::uint32_t size = U16At(frame, 1);
        totalPackets = Byte(frame, 3);
        maximumPacketsPerClearToSend = Byte(frame, 4);
        if (size < kTpMinMessageSize || size > kTpMaxMessageSize || totalPackets == 0 || maximumPacketsPerClearToSend < 2)
            flags |= kRequestToSendInvalid;
        messageSize = size;
        pgn = TransportPgn(frame);
        packetsLeftOfTotal = totalPackets;
        bytesLeft = size;
        state = TpState::kWaitForClearToSend;
        SetDeadline(frame, TransportDeadline::kControlUs);
        return;
    }
    case TpState::kWaitForClearToSend: {
        if (!(control && d0 == TransportControl::kTpClearToSend)) {
            flags |= kClearToSendSkipped;
            return;
        }
        const std::uint8_t packets = Byte(frame, 1);
        const std::uint8_t nextPacket = Byte(frame, 2);
        if (packets == 0) {
            SetDeadline(frame, TransportDeadline::kHoldUs);
            return;
        }
        if (packets > maximumPacketsPerClearToSend || nextPacket == 0 || TransportPgn(frame) != pgn)
            flags |= kClearToSendInvalid;
        packetsLeftInClearToSend = packets;
        sequenceCounter = static_cast<std::uint8_t>(nextPacket - 1);
        state = TpState::kReceivingPackets;
        SetDeadline(frame, TransportDeadline::kControlUs);
        return;
    }
    case TpState::kReceivingPackets: {
        if (!IsKey(frame, TransportKey::kTpDataTransfer)) {
            flags |= kNotEnoughPackets;
            return;
        }
        if (d0 != static_cast<std::uint8_t>(sequenceCounter + 1))
            flags |= kWrongSequenceNumber;
        if (packetsLeftInClearToSend == 0)
            flags |= kTooManyPackets;
        if (packetsLeftOfTotal == 0)
            flags |= kTooManyTotalBytes;
        // 8-bit counts: one packet too many leaves 255 to go, as the client's checker does.
        --packetsLeftOfTotal;
        --packetsLeftInClearToSend;
        ++sequenceCounter;
        TakePacketBytes(frame, kPaddingNotFF);
        if (packetsLeftInClearToSend != 0) {
            SetDeadline(frame, TransportDeadline::kPacketUs);
            return;
        }
        state = packetsLeftOfTotal == 0 ? TpState::kWaitForEndOfMessageAcknowledge : TpState::kWaitForClearToSend;
        SetDeadline(frame, TransportDeadline::kControlUs);
        return;
    }
    case TpState::kWaitForEndOfMessageAcknowledge:
        if (!(control && d0 == TransportControl::kTpEndOfMessageAcknowledge)) {
            flags |= kEndOfMessageAcknowledgeSkipped;
            return;
        }
        if (U16At(frame, 1) != messageSize || Byte(frame, 3) != totalPackets || TransportPgn(frame) != pgn)
            flags |= kEndOfMessageAcknowledgeInvalid;
        state = TpState::kComplete;
        return;
    default:
        return;
    }
}

void CExtendedTransportProtocolSession::Feed(const J1939Message& frame)
{
    using namespace EtpFlag;
    const bool control = IsKey(frame, TransportKey::kEtpConnectionManagement);
    const std::uint8_t d0 = Byte(frame, 0);
    if (control && d0 == kConnectionAbort) {
        flags |= kAbort;
        abortMessages.push_back(frame);
    }
    CheckDeadline(frame, kTimeout);

    switch (state) {
    case EtpState::kWaitForRequestToSend: {
        if (!(control && d0 == TransportControl::kEtpRequestToSend)) {
            flags |= kRequestToSendSkipped;
            return;
        }
        const std::uint32_t size = U32At(frame, 1);
        if (size < kEtpMinMessageSize || size > kEtpMaxMessageSize)
            flags |= kRequestToSendInvalid;
        messageSize = size;
        pgn = TransportPgn(frame);
        bytesLeft = size;
        state = EtpState::kWaitForClearToSend;
        SetDeadline(frame, TransportDeadline::kControlUs);
        return;
    }
    case EtpState::kWaitForClearToSend: {
        if (!(control && d0 == TransportControl::kEtpClearToSend)) {
            flags |= kClearToSendSkipped;
            return;
        }
        const std::uint8_t packets = Byte(frame, 1);
        const std::uint32_t nextPacket = U24At(frame, 2);
        if (packets == 0) {
            SetDeadline(frame, TransportDeadline::kHoldUs);
            return;
        }
        if (nextPacket == 0 || packets + nextPacket - 1 > kEtpMaxPacketNumber || TransportPgn(frame) != pgn)
            flags |= kClearToSendInvalid;
        nextPacketNumber = nextPacket;
        packetsLeftInClearToSend = packets;
        state = EtpState::kWaitForDataPacketOffset;
        SetDeadline(frame, TransportDeadline::kControlUs);
        return;
    }
    case EtpState::kWaitForDataPacketOffset: {
        if (!(control && d0 == TransportControl::kEtpDataPacketOffset)) {
            flags |= kDataPacketOffsetSkipped;
            return;
        }
        const std::uint8_t packets = Byte(frame, 1);
        const std::uint32_t offset = U24At(frame, 2);
        if (packets > packetsLeftInClearToSend || offset != nextPacketNumber - 1 ||
            packets + offset > kEtpMaxPacketNumber || TransportPgn(frame) != pgn)
            flags |= kDataPacketOffsetInvalid;
        packetOffset = offset;
        packetsLeftInDataPacketOffset = packets;
        sequenceCounter = 0;
        state = EtpState::kReceivingPackets;
        SetDeadline(frame, TransportDeadline::kControlUs);
        return;
    }
    case EtpState::kReceivingPackets: {
        if (!IsKey(frame, TransportKey::kEtpDataTransfer)) {
            flags |= kNotEnoughPackets;
            return;
        }
        if (d0 != static_cast<std::uint8_t>(sequenceCounter + 1))
            flags |= kWrongSequenceNumber;
        if (packetsLeftInDataPacketOffset == 0)
            flags |= kTooManyPackets;
        --packetsLeftInClearToSend;
        --packetsLeftInDataPacketOffset;
        ++sequenceCounter;
        TakePacketBytes(frame, kPaddingNotFF);
        if (packetsLeftInDataPacketOffset != 0) {
            SetDeadline(frame, TransportDeadline::kPacketUs);
            return;
        }
        state = bytesLeft == 0 ? EtpState::kWaitForEndOfMessageAcknowledge : EtpState::kWaitForClearToSend;
        SetDeadline(frame, TransportDeadline::kControlUs);
        return;
    }
    case EtpState::kWaitForEndOfMessageAcknowledge:
        if (!(control && d0 == TransportControl::kEtpEndOfMessageAcknowledge)) {
            flags |= kEndOfMessageAcknowledgeSkipped;
            return;
        }
        if (U32At(frame, 1) != messageSize || TransportPgn(frame) != pgn)
            flags |= kEndOfMessageAcknowledgeInvalid;
        state = EtpState::kComplete;
        return;
    default:
        return;
    }
}

void AppendTpErrorTexts(std::uint32_t flags, std::vector<std::u16string>& texts) { AppendTexts(kTpTexts, flags, texts); }

void AppendEtpErrorTexts(std::uint32_t flags, std::vector<std::u16string>& texts) { AppendTexts(kEtpTexts, flags, texts); }

} // namespace CheckingSequences
