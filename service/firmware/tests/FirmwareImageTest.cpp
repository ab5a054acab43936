// Signed firmware images: the built-in table, the signature check against tampering and foreign or
// wrongly made signatures, and loading image slots.
#include <gtest/gtest.h>

#include <cryptopp/sha.h>

#include <cstdio>

#include "service/firmware/FirmwareFiles.h"
#include "service/firmware/FirmwareImage.h"
#include "service/firmware/tests/TestFlashDevice.h"
#include "tools/jov-fwsign/FirmwareSigner.h"

namespace Jov::Dax::ServiceExecutable {
namespace {

using Testing::TestFlashDevice;

// Reads the signing key from the path in JOV_FW_SIGNING_KEY. When it is missing or empty, the test
// records a failure but goes on with an empty key, so every image signed from it then fails its
// check.
std::vector<std::uint8_t> BuildKey()
{
    auto key = FwSign::ReadFile(JOV_FW_SIGNING_KEY);
    EXPECT_TRUE(key && !key->empty()) << JOV_FW_SIGNING_KEY;
    return key ? *key : std::vector<std::uint8_t>{};
}

// The image is the content followed by its signature. Verify below splits it again at the last
// kFirmwareSignatureSize bytes.
std::vector<std::uint8_t> Signed(std::vector<std::uint8_t> content, const std::vector<std::uint8_t>& key,
                                 FwSign::DigestKind digest = FwSign::DigestKind::Sha256)
{
    auto signature = FwSign::Sign(content, key, digest);
    content.insert(content.end(), signature.begin(), signature.end());
    return content;
}

// The size check comes first so that the subtraction cannot wrap. The signed part is everything
// before the signature, and its length is passed both as the end pointer offset and as the count.
bool Verify(const std::vector<std::uint8_t>& image)
{
    if (image.size() < kFirmwareSignatureSize)
        return false;
    auto length = static_cast<std::uint32_t>(image.size() - kFirmwareSignatureSize);
    return VerifyImageSignature(image.data(), image.data() + length, length);
}

// Each built-in id with its expected name and version. Ids 107 and 111 share a name and version.
TEST(BuiltInImages, CarryTheirComponentsWithValidHeadersAndSignatures)
{
    struct Row {
        std::uint32_t id;
        const char* name;
        std::uint32_t version;
    };
    const Row rows[] = {{102, "DAX_Application", 0x00010706},  {103, "DAX_Flashloader", 0xBF010001},
                        {104, "DAX_bootloader", 0xBB010003},   {105, "QAR2_Application", 0x00000200},
                        {106, "QAR2_Flashloader", 0xBF000102}, {107, "QAR2_bootloader", 0xBB000101},
                        {108, "DAX_Application", 0x01010704},  {110, "NYXA_Application", 0x01000010},
                        {111, "QAR2_bootloader", 0xBB000101},  {112, "NYXA_Flashloader", 0xBF000103}};
    // The table and the built-ins must have the same count, so a built-in added without a row
    // fails here.
    EXPECT_EQ(FW_FILES_COUNT, std::size(rows));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        auto file = FindFirmwareFile(row.id);
        ASSERT_TRUE(file);
        std::vector<std::uint8_t> image(file->begin(), file->end());
        auto h = FirmwareImageHeader::Read(image);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->magic, FirmwareImageHeader::kMagic);
        EXPECT_EQ(h->format, 100u);
        EXPECT_EQ(h->word12, 1u);
        EXPECT_EQ(h->word14, 1u);
        EXPECT_EQ(h->headerLength, 256u);
        // The payload starts after the 256-byte header and stops 128 bytes before the end. So
        // payloadLength is size - 384: a 1000-byte image has 616 payload bytes.
        EXPECT_EQ(h->payloadLength, image.size() - 384);
        // The CRC covers only the payload, not the header or the trailing bytes.
        EXPECT_EQ(h->payloadCrc, Crc32(std::span(image).subspan(256, h->payloadLength)));
        EXPECT_EQ(h->version, row.version);
        EXPECT_EQ(h->texts[0], row.name);
        char versionText[16];
        // The second text is the version as "0x" and eight uppercase hex digits, so 0xBB010003
        // gives "0xBB010003".
        std::snprintf(versionText, sizeof versionText, "0x%08X", row.version);
        EXPECT_EQ(h->texts[1], versionText);
        EXPECT_TRUE(Verify(image));
    }
    // Ids are not contiguous: 109 has no built-in, though ids 108 and 110 do.
    EXPECT_FALSE(FindFirmwareFile(109));
    // 107 and 111 are byte-for-byte the same image under two ids.
    auto a = *FindFirmwareFile(107), b = *FindFirmwareFile(111);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
}

// "123456789" is the standard check input; the CRC-32 of it is 0xCBF43926.
TEST(Crc32, MatchesTheIeeeCheckValue)
{
    const std::string text = "123456789";
    EXPECT_EQ(Crc32(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())), 0xCBF43926u);
}

TEST(ImageSignature, RefusesTamperedForeignAndWronglyMadeSignatures)
{
    auto key = BuildKey();
    auto content = FwSign::MakeUnsignedImage({"DAX_Application", 0x00010707, 1, 1000});
    auto good = Signed(content, key);
    ASSERT_TRUE(Verify(good));

    // The other content differs in one payload byte. Its valid signature, the last 128 bytes of
    // otherSigned, is then glued onto the unchanged content.
    auto other = content;
    other[300] ^= 0x01;
    auto foreignSignature = content;
    auto otherSigned = Signed(other, key);
    foreignSignature.insert(foreignSignature.end(), otherSigned.end() - 128, otherSigned.end());

    auto headerChanged = good;
    headerChanged[28] ^= 0x80; // the version
    auto payloadChanged = good;
    payloadChanged[content.size() - 1] ^= 0x01;
    auto signatureChanged = good;
    // Offset content.size() + 64 lies inside the appended signature, not the signed bytes.
    signatureChanged[content.size() + 64] ^= 0x01;
    // Same key and content but a SHA-1 digest: a signature made with the wrong digest must be
    // refused.
    auto sha1Message = Signed(content, key, FwSign::DigestKind::Sha1);
    // A freshly generated key, not the one the built-in public key matches.
    auto foreignKey = Signed(content, FwSign::GenerateKey().privateDer);

    struct Case {
        const char* what;
        const std::vector<std::uint8_t>& image;
    };
    for (const Case& c : {Case{"signature made for other content", foreignSignature}, Case{"header byte changed", headerChanged},
                          Case{"payload byte changed", payloadChanged}, Case{"signature byte changed", signatureChanged},
                          Case{"20-byte SHA-1 message", sha1Message}, Case{"signed with another key", foreignKey}}) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(Verify(c.image));
    }
    // A key text that is not 320 hexadecimal characters is no key.
    auto length = static_cast<std::uint32_t>(content.size());
    std::string keyText = kFirmwarePublicKeyHex;
    EXPECT_TRUE(VerifyImageSignatureWithKey(good.data(), good.data() + length, length, keyText));
    // Dropping two characters leaves a key of the wrong length.
    EXPECT_FALSE(VerifyImageSignatureWithKey(good.data(), good.data() + length, length, keyText.substr(2)));
    // Here the length stays right, so only the non-hexadecimal character can make the check fail.
    keyText[100] = 'G';
    EXPECT_FALSE(VerifyImageSignatureWithKey(good.data(), good.data() + length, length, keyText));
}

TEST(LoadImage, RefusesImagesTooShortForHeaderAndSignature)
{
    auto key = BuildKey();
    // The four cases span the size bounds. 100 bytes is below a signature, and 128 bytes is a
    // signature alone. Then a signature follows 255 bytes, one short of the header, and finally
    // 256 bytes, exactly a header.
    std::vector<std::uint8_t> belowSignature(100, 0);
    std::vector<std::uint8_t> signatureOnly(128, 0);
    // Validly signed: only the size may refuse these.
    auto belowHeader = Signed(std::vector<std::uint8_t>(255, 0x5A), key);
    auto headerOnly = Signed(std::vector<std::uint8_t>(256, 0x5A), key);
    struct Case {
        const std::vector<std::uint8_t>& image;
        bool loads;
    };
    for (const Case& c : {Case{belowSignature, false}, Case{signatureOnly, false}, Case{belowHeader, false}, Case{headerOnly, true}}) {
        SCOPED_TRACE(c.image.size());
        TestFlashDevice device;
        EXPECT_EQ(device.LoadImage(c.image.data(), 102, kApplicationSlot, kApplicationComponent, static_cast<std::uint32_t>(c.image.size())),
                  c.loads);
        // The slot is filled exactly when the load succeeds; a refusal leaves it empty.
        EXPECT_EQ(device.Slot(kApplicationSlot).image != nullptr, c.loads);
    }
}

TEST(LoadImage, FillsASlotOnceFromTheFileOrTheResource)
{
    auto key = BuildKey();
    auto fileImage = Signed(FwSign::MakeUnsignedImage({"DAX_Application", 0x00010800, 1, 512}), key);
    TestFlashDevice device;
    ASSERT_TRUE(device.LoadImage(fileImage.data(), 102, kApplicationSlot, kApplicationComponent, static_cast<std::uint32_t>(fileImage.size())));
    const auto& slot = device.Slot(kApplicationSlot);
    // The slot keeps the image without its 128 trailing signature bytes. The bytes compared are
    // therefore the signed part of the file.
    EXPECT_EQ(slot.length, fileImage.size() - 128);
    EXPECT_FALSE(slot.fromResource);
    EXPECT_TRUE(std::equal(slot.image, slot.image + slot.length, fileImage.begin()));

    // Filled: a tampered file is not even looked at.
    auto tampered = fileImage;
    tampered[20] ^= 1;
    // A filled slot makes a later load succeed without checking the new bytes. The slot still
    // holds the first image.
    EXPECT_TRUE(device.LoadImage(tampered.data(), 102, kApplicationSlot, kApplicationComponent, static_cast<std::uint32_t>(tampered.size())));
    EXPECT_TRUE(std::equal(slot.image, slot.image + slot.length, fileImage.begin()));

    // A null image with length 0 loads the built-in for id 103. The slot points at the built-in
    // bytes themselves, as the pointer comparison shows.
    ASSERT_TRUE(device.LoadImage(nullptr, 103, kFlashLoaderSlot, kFlashLoaderComponent, 0));
    EXPECT_TRUE(device.Slot(kFlashLoaderSlot).fromResource);
    EXPECT_EQ(device.Slot(kFlashLoaderSlot).image, FindFirmwareFile(103)->data());
    // The flash loader slot asks for a reset after it and the application slot does not.
    EXPECT_EQ(device.Slot(kFlashLoaderSlot).resetAfter, 1);
    EXPECT_EQ(device.Slot(kApplicationSlot).resetAfter, 0);

    TestFlashDevice other;
    // On a fresh device the same tampered file is refused, so only the filled slot let it through
    // before.
    EXPECT_FALSE(other.LoadImage(tampered.data(), 102, kApplicationSlot, kApplicationComponent, static_cast<std::uint32_t>(tampered.size())));
    EXPECT_EQ(other.Slot(kApplicationSlot).image, nullptr);
    // Id 109 has no built-in, so a null image has nothing to load from.
    EXPECT_FALSE(other.LoadImage(nullptr, 109, kApplicationSlot, kApplicationComponent, 0));
}

} // namespace
} // namespace Jov::Dax::ServiceExecutable
