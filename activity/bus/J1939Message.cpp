/*
 * Holds one J1939 message (header, addresses, data and times) and converts it from either
 * pass-thru form and to the J1939 form. The data is kept twice: the first 8 bytes inline and,
 * whenever SetData got any bytes, all of them in a heap copy, so Data() reads the heap copy only
 * above 8 bytes. Copies duplicate the heap copy; moves take it over and shrink the source's length
 * to what its inline bytes still hold.
 */
#include "activity/bus/J1939Message.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kRawHead = 4;   // 29-bit identifier
constexpr std::size_t kJ1939Head = 6; // PS, PF, data page, priority, source, destination

constexpr std::uint8_t kRequestPf = 0xEA;
constexpr std::uint8_t kRequestPriority = 6;
constexpr std::uint32_t kRequestLength = 3;

bool IsRawCan(std::uint32_t protocolId) { return protocolId >= CAN_CH1 && protocolId <= CAN_CH128; }

std::uint32_t MakeHeader(std::uint8_t dataPage, std::uint8_t pf, std::uint8_t ps, std::uint8_t priority)
{
    // The priority is masked to 3 bits in bits 24-26; dataPage 0, pf 0xEA, ps 0, priority 6 give
    // 0x0600EA00.
    return std::uint32_t{dataPage} | std::uint32_t{pf} << 8 | std::uint32_t{ps} << 16 | std::uint32_t{priority & 7u} << 24;
}

} // namespace

J1939Message::J1939Message(const J1939Message& other)
    : m_header(other.m_header), m_source(other.m_source), m_destination(other.m_destination),
      m_inline(other.m_inline), m_length(other.m_length), m_timeStamp(other.m_timeStamp),
      m_receiveTick(other.m_receiveTick)
{
    // The heap copy holds exactly m_length bytes, so copying that many stays inside it.
    if (other.m_heap) {
        m_heap = std::make_unique<std::uint8_t[]>(other.m_length);
        std::memcpy(m_heap.get(), other.m_heap.get(), other.m_length);
    }
}

J1939Message& J1939Message::operator=(const J1939Message& other)
{
    if (this != &other) {
        // The copy is made first and then moved in, so an allocation that throws leaves this
        // message unchanged.
        J1939Message copy(other);
        *this = std::move(copy);
    }
    return *this;
}

J1939Message::J1939Message(J1939Message&& other) noexcept
    : m_header(other.m_header), m_source(other.m_source), m_destination(other.m_destination),
      m_inline(other.m_inline), m_heap(std::move(other.m_heap)), m_length(other.m_length),
      m_timeStamp(other.m_timeStamp), m_receiveTick(other.m_receiveTick)
{
    // With the heap copy gone, a length above 8 would make Data() read a null pointer; clamped, it
    // reads the inline bytes.
    other.m_length = std::min<std::uint32_t>(other.m_length, kInlineBytes);
}

J1939Message& J1939Message::operator=(J1939Message&& other) noexcept
{
    if (this != &other) {
        m_header = other.m_header;
        m_source = other.m_source;
        m_destination = other.m_destination;
        m_inline = other.m_inline;
        m_heap = std::move(other.m_heap);
        m_length = other.m_length;
        m_timeStamp = other.m_timeStamp;
        m_receiveTick = other.m_receiveTick;
        // Without its heap copy the source can only still offer its inline bytes.
        other.m_length = std::min<std::uint32_t>(other.m_length, kInlineBytes);
    }
    return *this;
}

std::span<const std::uint8_t> J1939Message::Data() const
{
    if (m_length > kInlineBytes)
        return {m_heap.get(), m_length};
    return {m_inline.data(), m_length};
}

void J1939Message::SetData(std::span<const std::uint8_t> data)
{
    // Zeroing first keeps the inline bytes past a short length at zero.
    m_inline.fill(0);
    std::copy_n(data.begin(), std::min(data.size(), kInlineBytes), m_inline.begin());
    // The old heap copy goes before the new one is made; empty data leaves none.
    m_heap.reset();
    if (!data.empty()) {
        m_heap = std::make_unique<std::uint8_t[]>(data.size());
        std::memcpy(m_heap.get(), data.data(), data.size());
    }
    m_length = static_cast<std::uint32_t>(data.size());
}

bool J1939Message::FromPassThruMsg(J1939Message& target, const PASSTHRU_MSG& msg)
{
    const std::size_t size = msg.DataSize;
    const bool raw = IsRawCan(msg.ProtocolID);
    const std::size_t head = raw ? kRawHead : kJ1939Head;
    // Both head bytes and payload must lie within the data size and the record.
    if (size < head || size > PASSTHRU_MSG_DATA_SIZE) {
        target = J1939Message();
        return false;
    }
    const unsigned char* d = msg.Data;
    // Built in a local and moved in, so `target` is replaced whole; its receive tick is 0.
    J1939Message m;
    if (raw) {
        // d[0] holds the priority in bits 2-4 and the data page in bits 0-1: for 18 FE E6 00,
        // priority 6 and data page 0; PF 0xFE is PDU2, so the header keeps PS 0xE6 (key 0xE6FE00),
        // the destination is 255 and the source 0.
        const std::uint8_t pf = d[1];
        const bool pdu2 = pf >= 0xF0;
        m.m_header = MakeHeader(d[0] & 3u, pf, pdu2 ? d[2] : 0, (d[0] >> 2) & 7u);
        // In PDU1, d[2] is the destination, not part of the header, whose PS stays 0.
        m.m_destination = pdu2 ? kGlobalAddress : d[2];
        m.m_source = d[3];
    } else {
        // The bytes come in PS, PF, data-page, priority order, while MakeHeader takes data page,
        // PF, PS, priority.
        m.m_header = MakeHeader(d[2], d[1], d[0], d[3] & 7u);
        m.m_source = d[4];
        m.m_destination = d[5];
    }
    m.SetData({d + head, size - head});
    m.m_timeStamp = msg.Timestamp;
    target = std::move(m);
    return true;
}

bool J1939Message::ToPassThruMsg(const J1939Message& message, PASSTHRU_MSG& target)
{
    const std::span<const std::uint8_t> data = message.Data();
    // Six head bytes plus the payload must fit the record.
    if (data.size() > PASSTHRU_MSG_DATA_SIZE - kJ1939Head)
        return false;
    target.ProtocolID = J1939_PS;
    target.DataSize = static_cast<std::uint32_t>(kJ1939Head + data.size());
    target.Data[0] = message.PduSpecific();
    target.Data[1] = message.PduFormat();
    target.Data[2] = message.DataPageByte();
    target.Data[3] = message.Priority();
    target.Data[4] = message.m_source;
    target.Data[5] = message.m_destination;
    if (!data.empty())
        std::memcpy(target.Data + kJ1939Head, data.data(), data.size());
    return true;
}

void J1939Message::MakeRequest(J1939Message& message, std::uint8_t destination, std::uint32_t requestedKey)
{
    // Header 0x0600EA00: key 0x00EA00, priority 6.
    message.m_header = MakeHeader(0, kRequestPf, 0, kRequestPriority);
    message.m_source = 0; // the pass-thru library puts in the claimed address
    message.m_destination = destination;
    message.m_heap.reset();
    message.m_inline.fill(0);
    // With no heap copy and length 3, Data() reads the inline bytes that SetRequestedPgn fills.
    message.m_length = kRequestLength;
    SetRequestedPgn(message, requestedKey);
}

void J1939Message::SetRequestedPgn(J1939Message& message, std::uint32_t requestedKey)
{
    // The key holds PS, PF, data page from the top down; the Request wants the PGN lowest byte first.
    for (std::uint32_t i = 0; i < 3 && i < message.m_length; ++i) {
        // For key 0xCBFE00, i=0 gives 0xCB, i=1 0xFE and i=2 0x00, so the data is CB FE 00.
        const auto byte = static_cast<std::uint8_t>(requestedKey >> (16 - 8 * i));
        message.m_inline[i] = byte;
        // The heap copy is kept in step as well, since Data() reads it when the length exceeds 8.
        if (message.m_heap)
            message.m_heap[i] = byte;
    }
}

void J1939Message::SetReceiveTick(J1939Message& message, std::uint32_t tickMs)
{
    message.m_receiveTick = tickMs;
}
