/*
 * Builds, signs and stores firmware images with Crypto++ RSA. GenerateKey and PublicHexOf produce
 * the key material: a PKCS #1 DER private key and the upper-case hex of the public key's DER. Sign
 * loads that private key again on every call. It hashes the signed bytes with SHA-256 or SHA-1 and
 * signs the digest as the recoverable message of a PSS signature. MakeUnsignedImage returns a
 * header and a pseudo-random payload, with the payload's CRC-32 in the header, ready for the
 * caller to sign and append the signature. ReadFile and WriteFile move whole files as bytes.
 */
#include "tools/jov-fwsign/FirmwareSigner.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "service/firmware/FirmwareImage.h"

namespace Jov::FwSign {

namespace {

using Dax::ServiceExecutable::FirmwareImageHeader;

// A 1024-bit modulus gives the 128-byte signature that Sign requires. kMaxKeyAttempts bounds how
// many keys GenerateKey draws.
constexpr unsigned kModulusBits = 1024;
constexpr unsigned kPublicExponent = 17;
constexpr int kMaxKeyAttempts = 16;
// Fixed build texts keep the generated images reproducible apart from their salted signatures.
constexpr const char* kBuildDate = "Dec 12 2026";
constexpr const char* kBuildTime = "00:00:00";
constexpr const char* kToolName = "jov-fwsign";
constexpr const char* kToolVersion = "1.0";

// Decodes the whole buffer as a PKCS #1 private key. Crypto++ throws on malformed bytes, and that
// exception reaches the caller.
CryptoPP::RSA::PrivateKey LoadPrivate(const std::vector<std::uint8_t>& der)
{
    CryptoPP::RSA::PrivateKey key;
    CryptoPP::ArraySource source(der.data(), der.size(), true);
    key.BERDecodePrivateKey(source, false, source.MaxRetrievable());
    return key;
}

// Sends the public key's DER through an upper-case hex encoder, two characters per byte. The
// encoder owns the StringSink, and MessageEnd flushes the last bytes into `hex`.
std::string HexOfPublic(const CryptoPP::RSA::PublicKey& key)
{
    std::string hex;
    CryptoPP::HexEncoder encoder(new CryptoPP::StringSink(hex), true);
    key.DEREncode(encoder);
    encoder.MessageEnd();
    return hex;
}

} // namespace

KeyPair GenerateKey()
{
    CryptoPP::AutoSeededRandomPool rng;
    // A key whose public hex is not the expected length is dropped and a new one is drawn. After
    // kMaxKeyAttempts misses the function throws.
    for (int attempt = 0; attempt < kMaxKeyAttempts; ++attempt) {
        CryptoPP::InvertibleRSAFunction params;
        params.Initialize(rng, kModulusBits, kPublicExponent);
        CryptoPP::RSA::PrivateKey priv(params);
        CryptoPP::RSA::PublicKey pub(params);
        std::string hex = HexOfPublic(pub);
        if (hex.size() != Dax::ServiceExecutable::kFirmwarePublicKeyHexChars)
            continue;
        KeyPair pair;
        CryptoPP::VectorSink sink(pair.privateDer);
        priv.DEREncodePrivateKey(sink);
        pair.publicHex = hex;
        return pair;
    }
    throw std::runtime_error("no key with a 160-byte public DER");
}

std::string PublicHexOf(const std::vector<std::uint8_t>& privateDer)
{
    return HexOfPublic(CryptoPP::RSA::PublicKey(LoadPrivate(privateDer)));
}

std::vector<std::uint8_t> Sign(std::span<const std::uint8_t> signed_, const std::vector<std::uint8_t>& privateDer, DigestKind digest)
{
    CryptoPP::AutoSeededRandomPool rng;
    std::vector<std::uint8_t> message;
    if (digest == DigestKind::Sha256) {
        message.resize(CryptoPP::SHA256::DIGESTSIZE);
        CryptoPP::SHA256().CalculateDigest(message.data(), signed_.data(), signed_.size());
    } else {
        message.resize(CryptoPP::SHA1::DIGESTSIZE);
        CryptoPP::SHA1().CalculateDigest(message.data(), signed_.data(), signed_.size());
    }
    // The message is the digest (32 bytes for SHA-256, 20 for SHA-1), and it is embedded in the
    // signature for recovery. PSS itself hashes with SHA-1 whatever `digest` is. The rng supplies
    // the salt, so signing the same bytes twice gives different signatures.
    CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Signer signer(LoadPrivate(privateDer));
    std::vector<std::uint8_t> signature(signer.MaxSignatureLength());
    std::size_t n = signer.SignMessageWithRecovery(rng, message.data(), message.size(), nullptr, 0, signature.data());
    signature.resize(n);
    if (n != Dax::ServiceExecutable::kFirmwareSignatureSize)
        throw std::runtime_error("signature is not 128 bytes: the key is not 1024 bits");
    return signature;
}

std::vector<std::uint8_t> MakeUnsignedImage(const ImageSpec& spec)
{
    // The first FirmwareImageHeader::Size bytes are kept for the header; the payload follows them.
    std::vector<std::uint8_t> image(FirmwareImageHeader::Size + spec.payloadSize);
    // xorshift32 seeded from the version and name, so each component has payload bytes of its own
    std::uint32_t state = spec.version ^ 0x9E3779B9u;
    for (char c : spec.name)
        state = state * 31u + static_cast<std::uint8_t>(c);
    // Xorshift keeps a zero state at zero, which would make the whole payload zero bytes, so 1
    // replaces it.
    if (state == 0)
        state = 1;
    for (std::size_t i = FirmwareImageHeader::Size; i < image.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        image[i] = static_cast<std::uint8_t>(state);
    }
    FirmwareImageHeader h;
    h.buildWord = spec.buildWord;
    h.payloadLength = spec.payloadSize;
    // The CRC covers only the payload. It is taken after the payload is filled and before the
    // header is written.
    h.payloadCrc = Dax::ServiceExecutable::Crc32(std::span<const std::uint8_t>(image).subspan(FirmwareImageHeader::Size));
    h.version = spec.version;
    char versionText[16];
    // For example, version 0x1A prints as "0x0000001A": ten characters plus the terminator, which
    // fits the 16-byte buffer.
    std::snprintf(versionText, sizeof versionText, "0x%08X", spec.version);
    h.texts = {spec.name, versionText, kBuildDate, kBuildTime, kToolName, kToolVersion};
    if (!h.Write(image))
        throw std::runtime_error("the header texts do not fit");
    return image;
}

std::optional<std::vector<std::uint8_t>> ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // An empty file gives an empty vector, not nullopt; callers needing content check for
    // emptiness. bad() catches a read error.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return bytes;
}

bool WriteFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace Jov::FwSign
