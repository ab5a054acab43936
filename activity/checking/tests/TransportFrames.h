// Transport frames as a raw CAN channel delivers them, built like lines of a bus trace, and a small
// segmenter that lays a whole TP or ETP session out frame by frame (sender's and receiver's frames in
// bus order) so that tests can break one frame of it.
#pragma once

#include "activity/bus/J1939Message.h"
#include "activity/checking/TransferSession.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace TransportTest {

using namespace CheckingSequences;

// The PGN a SessionPlan uses by default; Control writes it little-endian into bytes 5 to 7 of each
// control frame.
inline constexpr std::uint32_t kEcuToVtPgn = 0xE700;

// The header is priority 7 at bit 24 ORed with the key, and the data is cut or padded with 0xFF to
// exactly eight bytes.
inline J1939Message Frame(std::uint32_t key, std::uint8_t source, std::uint8_t destination, std::vector<std::uint8_t> data,
                          std::uint32_t stampUs)
{
    J1939Message m;
    m.SetHeader((7u << 24) | key);
    m.SetSource(source);
    m.SetDestination(destination);
    data.resize(8, 0xFF);
    m.SetData(data);
    m.SetTimeStamp(stampUs);
    return m;
}

// Low three bytes, least significant first: 0xE700 gives 00 E7 00.
inline std::vector<std::uint8_t> Pgn3(std::uint32_t pgn)
{
    return {static_cast<std::uint8_t>(pgn), static_cast<std::uint8_t>(pgn >> 8), static_cast<std::uint8_t>(pgn >> 16)};
}

// Byte 0 is d0, then d1to4 filled out with 0xFF to four bytes (more than four are cut), then the
// PGN. Control(255, {3}, 0xE700) gives FF 03 FF FF FF 00 E7 00.
inline std::vector<std::uint8_t> Control(std::uint8_t d0, std::vector<std::uint8_t> d1to4, std::uint32_t pgn)
{
    std::vector<std::uint8_t> d{d0};
    d.insert(d.end(), d1to4.begin(), d1to4.end());
    d.resize(5, 0xFF);
    const auto p = Pgn3(pgn);
    d.insert(d.end(), p.begin(), p.end());
    return d;
}

// Little-endian, as the ETP size and packet number fields take them.
inline std::vector<std::uint8_t> U32Bytes(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// One session from `sender` to `receiver`: the payload's first byte is `firstByte`, the rest counts up.
struct SessionPlan {
    bool extended = false;
    std::uint32_t size = 20;
    std::uint8_t window = 255;       // packets per CTS
    std::uint8_t maxPerCts = 255;    // TP RTS byte 4
    std::uint32_t pgn = kEcuToVtPgn;
    std::uint8_t sender = 0x80;
    std::uint8_t receiver = 0x26;
    std::uint8_t firstByte = 0x11;
    std::uint32_t startUs = 1000000;
    std::uint32_t gapUs = 1000;      // between any two frames
};

// Frames alternate sender and receiver as the protocol does, stamped from startUs on, gapUs apart,
// with no wrap handling beyond uint32 arithmetic.
inline std::vector<J1939Message> Segment(const SessionPlan& p)
{
    std::vector<J1939Message> frames;
    std::uint32_t t = p.startUs;
    auto put = [&](std::uint32_t key, bool fromSender, std::vector<std::uint8_t> data) {
        frames.push_back(Frame(key, fromSender ? p.sender : p.receiver, fromSender ? p.receiver : p.sender, std::move(data), t));
        t += p.gapUs;
    };
    // Rounds up. The 20-byte case the tests describe yields three packets, the last with one
    // unused 0xFF.
    const std::uint32_t packets = (p.size + kBytesPerPacket - 1) / kBytesPerPacket;
    auto payload = [&](std::uint32_t index) -> std::uint8_t {
        // Payload bytes after the first are their index cut to eight bits, so a long payload
        // repeats every 256 bytes.
        return index == 0 ? p.firstByte : static_cast<std::uint8_t>(index);
    };
    auto packet = [&](std::uint8_t seq, std::uint32_t number) {  // number: 1-based in the message
        std::vector<std::uint8_t> d{seq};
        for (std::uint32_t i = 0; i < kBytesPerPacket; ++i) {
            const std::uint32_t at = (number - 1) * kBytesPerPacket + i;
            d.push_back(at < p.size ? payload(at) : 0xFF);
        }
        return d;
    };
    // TP RTS (16) carries the size in two bytes and the packet count cut to eight bits, so a
    // mis-sized plan still yields frames.
    if (!p.extended) {
        put(TransportKey::kTpConnectionManagement, true,
            Control(16, {static_cast<std::uint8_t>(p.size), static_cast<std::uint8_t>(p.size >> 8), static_cast<std::uint8_t>(packets), p.maxPerCts}, p.pgn));
        // Each CTS grants min(window, packets left) starting at `next`, and the TP sequence number
        // is the packet's place in the whole message.
        for (std::uint32_t next = 1; next <= packets;) {
            const std::uint32_t n = std::min<std::uint32_t>(p.window, packets - next + 1);
            put(TransportKey::kTpConnectionManagement, false, Control(17, {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(next)}, p.pgn));
            for (std::uint32_t k = 0; k < n; ++k, ++next)
                put(TransportKey::kTpDataTransfer, true, packet(static_cast<std::uint8_t>(next), next));
        }
        put(TransportKey::kTpConnectionManagement, false,
            Control(19, {static_cast<std::uint8_t>(p.size), static_cast<std::uint8_t>(p.size >> 8), static_cast<std::uint8_t>(packets)}, p.pgn));
        return frames;
    }
    // ETP control frames carry the size, and below the packet number, in wider fields than TP's.
    put(TransportKey::kEtpConnectionManagement, true, Control(20, U32Bytes(p.size), p.pgn));
    for (std::uint32_t next = 1; next <= packets;) {
        const std::uint32_t n = std::min<std::uint32_t>(p.window, packets - next + 1);
        auto next3 = U32Bytes(next);
        put(TransportKey::kEtpConnectionManagement, false, Control(21, {static_cast<std::uint8_t>(n), next3[0], next3[1], next3[2]}, p.pgn));
        auto offset3 = U32Bytes(next - 1);
        // The DPO gives the window's count and its offset, next - 1; the packets after it number 1
        // to n again.
        put(TransportKey::kEtpConnectionManagement, true, Control(22, {static_cast<std::uint8_t>(n), offset3[0], offset3[1], offset3[2]}, p.pgn));
        for (std::uint32_t k = 0; k < n; ++k, ++next)
            put(TransportKey::kEtpDataTransfer, true, packet(static_cast<std::uint8_t>(k + 1), next));
    }
    put(TransportKey::kEtpConnectionManagement, false, Control(23, U32Bytes(p.size), p.pgn));
    return frames;
}

} // namespace TransportTest
