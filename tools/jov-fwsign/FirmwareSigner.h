// Making and signing firmware images, for the build (throw-away key, built-in images) and the tests.
// The private key is a DER-encoded PKCS #1 RSA private key file; it exists only in a build tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Jov::FwSign {

struct KeyPair {
    std::vector<std::uint8_t> privateDer;
    std::string publicHex; // DER SubjectPublicKeyInfo, upper-case hexadecimal, 320 characters
};

// A fresh 1024-bit key with public exponent 17 whose public DER is exactly 160 bytes.
KeyPair GenerateKey();
std::string PublicHexOf(const std::vector<std::uint8_t>& privateDer);

enum class DigestKind { Sha256, Sha1 };

// The 128-byte signature that carries the digest of `signed_` as its recovered message.
std::vector<std::uint8_t> Sign(std::span<const std::uint8_t> signed_, const std::vector<std::uint8_t>& privateDer,
                               DigestKind digest = DigestKind::Sha256);

struct ImageSpec {
    std::string name;         // component name, e.g. "DAX_Application"
    std::uint32_t version = 0;
    std::uint32_t buildWord = 0;
    std::uint32_t payloadSize = 4096;
};

// Header and payload (deterministic bytes from name and version, with their CRC-32), unsigned.
std::vector<std::uint8_t> MakeUnsignedImage(const ImageSpec& spec);

std::optional<std::vector<std::uint8_t>> ReadFile(const std::filesystem::path& path);
bool WriteFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

} // namespace Jov::FwSign
