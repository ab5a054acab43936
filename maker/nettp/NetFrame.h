// The LAN transport's own wire, private to the transport and the simulated devices that speak it: one
// TCP stream per connection, cut into frames {u32 length, u8 kind, payload} (length counts the payload,
// little-endian). The kind keeps flash records apart from LAN messages: on a little-endian device the
// bytes 03 00 start both a connect (0x0003) and a flash reset (0x0300). A LAN frame carries one or
// more whole LAN messages; a flash frame carries exactly one flash record or answer.
//
// The device greets every connection with a hello; both sides send an alive frame while they have
// nothing else to say, and a goodbye before they close on purpose.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ByteOrder.h"

namespace Jov::NetworkTP {

enum class FrameKind : std::uint8_t {
    Hello = 1,      // device -> host, first frame of a connection
    Alive = 2,      // either way, no payload
    LanMessage = 3, // one or more whole LAN messages
    FlashRecord = 4, // one flash record (host -> device) or flash answer (device -> host)
    Goodbye = 5,    // either way, no payload: the sender closes
};

// Both sides send an alive frame when they have sent nothing for this long.
inline constexpr std::uint32_t kAliveSendIntervalMs = 250;

inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::size_t kFrameLengthOffset = 0;
inline constexpr std::size_t kFrameKindOffset = 4;
// Largest payload either side accepts: a firmware image in one flash record, with room to spare. A
// longer frame is a broken peer, and the connection is dropped before anything is allocated for it.
inline constexpr std::uint32_t kMaxFramePayload = 4u * 1024u * 1024u;

// Hello payload: fixed part, then the version text (8-bit, at most kMaxVersionText bytes).
inline constexpr std::size_t kHelloApplicationVersionOffset = 0;
inline constexpr std::size_t kHelloUsersOffset = 4;
inline constexpr std::size_t kHelloByteOrderOffset = 8; // 1: the device's words are big-endian
inline constexpr std::size_t kHelloSerialOffset = 12;
inline constexpr std::size_t kHelloTypeOffset = 16;
inline constexpr std::size_t kHelloFixedSize = 20;
inline constexpr std::size_t kMaxVersionText = 255;

struct Hello {
    std::uint32_t applicationVersion = 0;
    std::uint32_t users = 0;
    bool motorola = false;
    std::uint32_t serial = 0;
    std::uint32_t type = 0;
    std::string versionText;
};

inline std::vector<std::uint8_t> EncodeFrame(FrameKind kind, std::span<const std::uint8_t> payload)
{
    std::vector<std::uint8_t> frame(kFrameHeaderSize + payload.size());
    Platform::LeWriter w(frame);
    w.U32(kFrameLengthOffset, static_cast<std::uint32_t>(payload.size()));
    w.U8(kFrameKindOffset, static_cast<std::uint8_t>(kind));
    w.Bytes(kFrameHeaderSize, payload);
    return frame;
}

inline void AppendFrameHeader(std::vector<std::uint8_t>& out, FrameKind kind, std::uint32_t payloadSize)
{
    std::size_t at = out.size();
    out.resize(at + kFrameHeaderSize);
    Platform::LeWriter w(std::span<std::uint8_t>(out).subspan(at));
    w.U32(kFrameLengthOffset, payloadSize);
    w.U8(kFrameKindOffset, static_cast<std::uint8_t>(kind));
}

inline std::vector<std::uint8_t> EncodeHello(const Hello& hello)
{
    std::size_t textLength = std::min(hello.versionText.size(), kMaxVersionText);
    std::vector<std::uint8_t> payload(kHelloFixedSize + textLength);
    Platform::LeWriter w(payload);
    w.U32(kHelloApplicationVersionOffset, hello.applicationVersion);
    w.U32(kHelloUsersOffset, hello.users);
    w.U8(kHelloByteOrderOffset, hello.motorola ? 1 : 0);
    w.U32(kHelloSerialOffset, hello.serial);
    w.U32(kHelloTypeOffset, hello.type);
    w.Bytes(kHelloFixedSize, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(hello.versionText.data()), textLength));
    return payload;
}

inline std::optional<Hello> DecodeHello(std::span<const std::uint8_t> payload)
{
    if (payload.size() < kHelloFixedSize || payload.size() > kHelloFixedSize + kMaxVersionText)
        return std::nullopt;
    Platform::LeReader r(payload);
    Hello hello;
    hello.applicationVersion = r.U32(kHelloApplicationVersionOffset);
    hello.users = r.U32(kHelloUsersOffset);
    hello.motorola = r.U8(kHelloByteOrderOffset) != 0;
    hello.serial = r.U32(kHelloSerialOffset);
    hello.type = r.U32(kHelloTypeOffset);
    auto text = payload.subspan(kHelloFixedSize);
    hello.versionText.assign(text.begin(), text.end());
    return hello;
}

// Cuts a byte stream into frames. Bytes are fed as they arrive; a frame is taken only when all of it
// is there, and a header announcing more than kMaxFramePayload, or an unknown kind, breaks the stream.
class FrameReader {
public:
    struct Frame {
        FrameKind kind;
        std::vector<std::uint8_t> payload;
    };

    void Feed(std::span<const std::uint8_t> bytes) { m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end()); }

    // The next whole frame, if any. Once Broken() is true it gives nothing more.
    std::optional<Frame> Next()
    {
        if (m_broken || m_buffer.size() - m_consumed < kFrameHeaderSize)
            return Compact();
        Platform::LeReader r(std::span<const std::uint8_t>(m_buffer).subspan(m_consumed));
        std::uint32_t length = r.U32(kFrameLengthOffset);
        std::uint8_t kind = r.U8(kFrameKindOffset);
        if (length > kMaxFramePayload || kind < static_cast<std::uint8_t>(FrameKind::Hello) ||
            kind > static_cast<std::uint8_t>(FrameKind::Goodbye)) {
            m_broken = true;
            m_buffer.clear();
            m_consumed = 0;
            return std::nullopt;
        }
        if (m_buffer.size() - m_consumed - kFrameHeaderSize < length)
            return Compact();
        auto start = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_consumed + kFrameHeaderSize);
        Frame frame{static_cast<FrameKind>(kind), std::vector<std::uint8_t>(start, start + length)};
        m_consumed += kFrameHeaderSize + length;
        return frame;
    }

    bool Broken() const { return m_broken; }
    void Reset()
    {
        m_buffer.clear();
        m_consumed = 0;
        m_broken = false;
    }

private:
    std::optional<Frame> Compact()
    {
        if (m_consumed > 0) {
            m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_consumed));
            m_consumed = 0;
        }
        return std::nullopt;
    }

    std::vector<std::uint8_t> m_buffer;
    std::size_t m_consumed = 0;
    bool m_broken = false;
};

} // namespace Jov::NetworkTP
