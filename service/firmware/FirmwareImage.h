// Signed firmware images of the interface devices: a 256-byte big-endian header, the payload, and a
// 128-byte signature over everything before it. Header and payload are what a device receives; the
// signature never leaves the service. The signature carries the SHA-256 digest of the signed part as a
// recoverable message (RSA-1024, e = 17, PSS-R with SHA-1), so checking it needs only the public key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Jov::Dax::ServiceExecutable {

inline constexpr std::size_t kFirmwareSignatureSize = 128;
inline constexpr std::size_t kFirmwareDigestSize = 32; // SHA-256
// The public key as stored in the program: hexadecimal DER of an X.509 SubjectPublicKeyInfo.
inline constexpr std::size_t kFirmwarePublicKeyDerSize = 160;
inline constexpr std::size_t kFirmwarePublicKeyHexChars = 2 * kFirmwarePublicKeyDerSize;
// Image files beyond this are refused before they are read: every device image is far smaller.
inline constexpr std::size_t kMaxFirmwareImageSize = 16u * 1024u * 1024u;

struct FirmwareImageHeader {
    static constexpr std::size_t MagicOffset = 0;
    static constexpr std::size_t FormatOffset = 4;
    static constexpr std::size_t BuildWordOffset = 8; // per image; no one reads it
    static constexpr std::size_t Word12Offset = 12;
    static constexpr std::size_t Word14Offset = 14;
    static constexpr std::size_t HeaderLengthOffset = 16;
    static constexpr std::size_t PayloadLengthOffset = 20;
    static constexpr std::size_t PayloadCrcOffset = 24;
    static constexpr std::size_t VersionOffset = 28;
    static constexpr std::size_t TextsOffset = 32;
    static constexpr std::size_t Size = 256;
    static constexpr std::size_t TextCount = 6; // name, "0x%08X" version, date, time, tool, tool version

    static constexpr std::array<char, 4> kMagic{'J', 'O', 'V', ':'};
    static constexpr std::uint32_t kFormat = 100;

    std::array<char, 4> magic = kMagic;
    std::uint32_t format = kFormat;
    std::uint32_t buildWord = 0;
    std::uint16_t word12 = 1;
    std::uint16_t word14 = 1;
    std::uint32_t headerLength = Size;
    std::uint32_t payloadLength = 0;
    std::uint32_t payloadCrc = 0;
    std::uint32_t version = 0;
    std::array<std::string, TextCount> texts;

    // Nothing when fewer than Size bytes are given; texts stop at their NUL or at the header's end.
    static std::optional<FirmwareImageHeader> Read(std::span<const std::uint8_t> bytes);
    // Writes Size bytes (texts NUL-terminated, zeros after them); false when the texts do not fit.
    bool Write(std::span<std::uint8_t> out) const;
};
static_assert(FirmwareImageHeader::Size == 256);
static_assert(FirmwareImageHeader::TextsOffset == 32);
static_assert(FirmwareImageHeader::VersionOffset == 28);

// Header, signature: the least an image can hold.
inline constexpr std::size_t kMinFirmwareImageSize = FirmwareImageHeader::Size + kFirmwareSignatureSize;
static_assert(kMinFirmwareImageSize == 384);

// CRC-32 of IEEE 802.3 (reflected 0x04C11DB7, initial and final 0xFFFFFFFF).
std::uint32_t Crc32(std::span<const std::uint8_t> bytes);

// True only when `signature` (128 bytes) recovers exactly the 32-byte SHA-256 digest of the first
// `length` bytes of `image`, under the public key given as 320 hexadecimal characters.
bool VerifyImageSignatureWithKey(const std::uint8_t* image, const std::uint8_t* signature, std::uint32_t length,
                                 std::string_view publicKeyHex);

// The same check under the key compiled into the service.
bool VerifyImageSignature(const std::uint8_t* image, const std::uint8_t* signature, std::uint32_t length);

} // namespace Jov::Dax::ServiceExecutable
