/*
 * Reads and writes the fixed 256-byte big-endian image header, computes the CRC-32 used for
 * payloads, and checks an RSA signature whose recovered message must equal the SHA-256 digest of
 * the signed bytes. Read and Write use the same offsets, so the numeric fields round-trip. A text
 * round-trips only if it holds no NUL and all the texts fit.
 */
#include "service/firmware/FirmwareImage.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/ByteOrder.h"

namespace Jov::Dax::ServiceExecutable {

std::optional<FirmwareImageHeader> FirmwareImageHeader::Read(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < Size)
        return std::nullopt;
    Platform::BeReader r(bytes.first(Size));
    FirmwareImageHeader h;
    for (std::size_t i = 0; i < h.magic.size(); ++i)
        h.magic[i] = static_cast<char>(r.U8(MagicOffset + i));
    h.format = r.U32(FormatOffset);
    h.buildWord = r.U32(BuildWordOffset);
    h.word12 = r.U16(Word12Offset);
    h.word14 = r.U16(Word14Offset);
    h.headerLength = r.U32(HeaderLengthOffset);
    h.payloadLength = r.U32(PayloadLengthOffset);
    h.payloadCrc = r.U32(PayloadCrcOffset);
    h.version = r.U32(VersionOffset);
    // Texts are consecutive NUL-terminated strings. A text that runs to offset 256 without a NUL
    // is cut there, and any texts after it stay empty.
    std::size_t at = TextsOffset;
    for (auto& text : h.texts) {
        while (at < Size && bytes[at] != 0)
            text.push_back(static_cast<char>(bytes[at++]));
        if (at < Size)
            ++at; // the terminator
    }
    return h;
}

bool FirmwareImageHeader::Write(std::span<std::uint8_t> out) const
{
    std::size_t textBytes = 0;
    for (const auto& text : texts)
        textBytes += text.size() + 1;
    // Each text takes its length plus one terminator, and together they must fit in the 224 bytes
    // after TextsOffset. For example, six 36-character texts need 222 bytes and fit.
    if (out.size() < Size || textBytes > Size - TextsOffset)
        return false;
    // Zeroing first provides every terminator and the padding, because the loop below writes only
    // the characters and steps over the byte after each text.
    std::fill(out.begin(), out.begin() + Size, std::uint8_t{0});
    Platform::BeWriter w(out.first(Size));
    for (std::size_t i = 0; i < magic.size(); ++i)
        w.U8(MagicOffset + i, static_cast<std::uint8_t>(magic[i]));
    w.U32(FormatOffset, format);
    w.U32(BuildWordOffset, buildWord);
    w.U16(Word12Offset, word12);
    w.U16(Word14Offset, word14);
    w.U32(HeaderLengthOffset, headerLength);
    w.U32(PayloadLengthOffset, payloadLength);
    w.U32(PayloadCrcOffset, payloadCrc);
    w.U32(VersionOffset, version);
    std::size_t at = TextsOffset;
    for (const auto& text : texts) {
        w.Bytes(at, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        at += text.size() + 1;
    }
    return true;
}

std::uint32_t Crc32(std::span<const std::uint8_t> bytes)
{
    // For each bit, the CRC shifts right and XORs in the reflected polynomial only when the
    // dropped bit was 1. The expression 0 - (crc & 1) turns that bit into an all-ones or all-zero
    // mask.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

bool VerifyImageSignatureWithKey(const std::uint8_t* image, const std::uint8_t* signature, std::uint32_t length,
                                 std::string_view publicKeyHex)
{
    // The key must be exactly 320 hex digits before any decoding. A wrong length or any non-hex
    // character returns false without throwing.
    if (image == nullptr || signature == nullptr || publicKeyHex.size() != kFirmwarePublicKeyHexChars ||
        !std::all_of(publicKeyHex.begin(), publicKeyHex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return false;
    try {
        CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
        CryptoPP::SHA256().CalculateDigest(digest, image, length);

        CryptoPP::ByteQueue der;
        CryptoPP::StringSource(reinterpret_cast<const CryptoPP::byte*>(publicKeyHex.data()), publicKeyHex.size(), true,
                               new CryptoPP::HexDecoder(new CryptoPP::Redirector(der)));
        CryptoPP::RSA::PublicKey key;
        key.BERDecode(der);

        CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Verifier verifier(key);
        // Only a key whose signatures are exactly 128 bytes is accepted, matching the fixed
        // signature size used below.
        if (verifier.SignatureLength() != kFirmwareSignatureSize)
            return false;
        CryptoPP::SecByteBlock recovered(verifier.MaxRecoverableLengthFromSignatureLength(kFirmwareSignatureSize));
        CryptoPP::DecodingResult result = verifier.RecoverMessage(recovered, nullptr, 0, signature, kFirmwareSignatureSize);
        // Recovery must succeed and yield exactly 32 bytes equal to the digest computed above. A
        // well-formed signature over any other message fails here.
        return result.isValidCoding && result.messageLength == kFirmwareDigestSize && sizeof digest == kFirmwareDigestSize &&
               std::equal(digest, digest + kFirmwareDigestSize, recovered.begin());
    } catch (const CryptoPP::Exception&) {
        return false; // a key that does not decode, or a signature out of the key's range
    }
}

} // namespace Jov::Dax::ServiceExecutable
