// One J1939 / ISO 11783 message as the network check, the request queue and the checking sequences
// handle it, and its conversions from and to the pass-thru library's messages: the library's J1939
// protocol, whose data is [PS][PF][data page][priority][source][destination][payload], and raw CAN,
// whose data is the 29-bit identifier, most significant byte first, then the payload.
//
// Dispatchers switch on the key, the low 24 bits of the header: PS << 16 | PF << 8 | data-page byte,
// so the time-and-date PGN 0xFEE6 has the key 0xE6FE00 and a Request (PGN 0xEA00) the key 0x00EA00.
#pragma once

#include "common/J2534.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>

class J1939Message {
public:
    static constexpr std::size_t kInlineBytes = 8;
    static constexpr std::uint8_t kGlobalAddress = 255;

    // All zero: no data, no heap copy.
    J1939Message() = default;
    ~J1939Message() = default;
    // Copies are deep; a moved-from message keeps only its inline bytes.
    J1939Message(const J1939Message& other);
    J1939Message& operator=(const J1939Message& other);
    J1939Message(J1939Message&& other) noexcept;
    J1939Message& operator=(J1939Message&& other) noexcept;

    // Makes `target` the message that `msg` carries, in raw CAN form for protocols 0x9000 to 0x907F and
    // in the library's J1939 form for every other. A data size shorter than the form's head (4 or 6
    // bytes) or longer than the record holds carries no message: `target` becomes the empty message and
    // the answer is false. Nothing beyond the data size is read.
    [[nodiscard]] static bool FromPassThruMsg(J1939Message& target, const PASSTHRU_MSG& msg);
    // Writes the protocol id (J1939), data size and data of `target`, always in the J1939 form; the
    // caller zero-fills `target` first. False, with nothing written, when the data does not fit.
    static bool ToPassThruMsg(const J1939Message& message, PASSTHRU_MSG& target);
    // Makes `message` a Request (PGN 0xEA00, priority 6, source 0) to `destination` for the parameter
    // group given in key form (0xEE00 for Address Claimed, 0xCBFE00 for PGN 0xFECB).
    static void MakeRequest(J1939Message& message, std::uint8_t destination, std::uint32_t requestedKey);
    // Puts the requested PGN (key form) into the first three data bytes, lowest byte first, as far as
    // the length reaches.
    static void SetRequestedPgn(J1939Message& message, std::uint32_t requestedKey);
    static void SetReceiveTick(J1939Message& message, std::uint32_t tickMs);

    // Bits 0-7 data-page byte (bit 0 data page, bit 1 extended data page), 8-15 PF, 16-23 PS (PDU
    // specific or group extension), 24-26 priority.
    std::uint32_t Header() const { return m_header; }
    std::uint32_t Key() const { return m_header & 0xFFFFFFu; }
    std::uint8_t DataPageByte() const { return static_cast<std::uint8_t>(m_header); }
    std::uint8_t PduFormat() const { return static_cast<std::uint8_t>(m_header >> 8); }
    std::uint8_t PduSpecific() const { return static_cast<std::uint8_t>(m_header >> 16); }
    std::uint8_t Priority() const { return static_cast<std::uint8_t>((m_header >> 24) & 7u); }
    // PDU2 (PF 0xF0 and above): broadcast, PS is a group extension and not a destination.
    bool IsPdu2() const { return PduFormat() >= 0xF0; }
    std::uint8_t Source() const { return m_source; }
    // 255 for PDU2 messages taken from raw CAN.
    std::uint8_t Destination() const { return m_destination; }
    std::uint32_t Length() const { return m_length; }
    // All data bytes: from the heap copy when there are more than 8, else from the inline bytes.
    std::span<const std::uint8_t> Data() const;
    // The first 8 data bytes (zero beyond the length).
    const std::array<std::uint8_t, kInlineBytes>& InlineData() const { return m_inline; }
    bool HasHeapCopy() const { return m_heap != nullptr; }
    // Time stamp of the pass-thru message it came from, microseconds (wraps at 2^32).
    std::uint32_t TimeStamp() const { return m_timeStamp; }
    // Milliseconds; set only by the dispatcher that receives it.
    std::uint32_t ReceiveTick() const { return m_receiveTick; }

    void SetHeader(std::uint32_t header) { m_header = header; }
    void SetSource(std::uint8_t source) { m_source = source; }
    void SetDestination(std::uint8_t destination) { m_destination = destination; }
    // Takes a copy of all bytes (inline the first 8, and a heap copy of all of them).
    void SetData(std::span<const std::uint8_t> data);
    void SetTimeStamp(std::uint32_t timeStamp) { m_timeStamp = timeStamp; }

private:
    std::uint32_t m_header = 0;
    std::uint8_t m_source = 0;
    std::uint8_t m_destination = 0;
    std::array<std::uint8_t, kInlineBytes> m_inline{};
    // Holds m_length bytes whenever m_length is above 8.
    std::unique_ptr<std::uint8_t[]> m_heap;
    std::uint32_t m_length = 0;
    std::uint32_t m_timeStamp = 0;
    std::uint32_t m_receiveTick = 0;
};
