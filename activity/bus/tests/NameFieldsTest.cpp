/*
 * Checks the conversion between the nine NAME fields and the 64-bit NAME: NameValue and PackName
 * place each field at its bits, PackName writes the value out least significant byte first, Clear
 * zeroes every field, and NameFields::Of reads the fields back. A table of cases drives the
 * packing test, and the reading test checks that a value survives packing and reading.
 */
#include "activity/bus/NameFields.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

TEST(NameFields, PacksEachFieldAtItsBitsLeastSignificantByteFirst)
{
    struct Case {
        std::string what;
        NameFields fields;
        std::uint64_t name;
    };
    // The fields appear in initializer order; in the own NAME, identity number 256 sets bit 8,
    // function 129 fills bits 40 to 47 as 0x81, and the first field sets bit 63, giving
    // 0x8000810000000100.
    const Case cases[] = {
        {"the channel pair's own NAME", {1, 0, 0, 0, 129, 0, 0, 0, 256}, 0x8000810000000100ull},
        {"every field full", {1, 7, 15, 127, 511, 31, 7, 2047, 0x1FFFFF}, 0xFFFFFFFFFFFFFFFFull},
        {"industry group 2 (agriculture)", {0, 2, 0, 0, 0, 0, 0, 0, 0}, 0x2000000000000000ull},
        {"device class instance", {0, 0, 9, 0, 0, 0, 0, 0, 0}, 0x0900000000000000ull},
        {"device class", {0, 0, 0, 0x7F, 0, 0, 0, 0, 0}, 0x00FE000000000000ull},
        {"the reserved bit above the function", {0, 0, 0, 0, 0x100, 0, 0, 0, 0}, 0x0001000000000000ull},
        {"function instance and ECU instance", {0, 0, 0, 0, 0, 0x11, 5, 0, 0}, 0x0000008D00000000ull},
        {"manufacturer code", {0, 0, 0, 0, 0, 0, 0, 0x7FF, 0}, 0x00000000FFE00000ull},
        {"identity number one too wide spills into the manufacturer code", {0, 0, 0, 0, 0, 0, 0, 0, 0x200000},
         0x0000000000200000ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(NameValue(c.fields), c.name);
        std::array<std::uint8_t, 8> packed{};
        PackName(c.fields, packed);
        // Byte i must hold bits 8i to 8i+7 of the expected value, so byte 0 is the lowest.
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(packed[i], static_cast<std::uint8_t>(c.name >> (8 * i))) << "byte " << i;
    }

    std::array<std::uint8_t, 8> own{};
    PackName({1, 0, 0, 0, 129, 0, 0, 0, 256}, own);
    // The own NAME from above as bytes: 0x0100 in bytes 0 and 1, 0x81 in byte 5 and 0x80 in byte
    // 7.
    EXPECT_EQ(own, (std::array<std::uint8_t, 8>{0x00, 0x01, 0x00, 0x00, 0x00, 0x81, 0x00, 0x80}));
}

TEST(NameFields, ClearSetsAllNineFieldsToZero)
{
    NameFields f{1, 2, 3, 4, 5, 6, 7, 8, 9};
    f.Clear();
    EXPECT_EQ(NameValue(f), 0u);
    EXPECT_EQ(f.identityNumber, 0);
    EXPECT_EQ(f.selfConfigurableAddress, 0);
}

TEST(NameFields, ReadsEachFieldFromItsBitsAndLeavesTheReservedBitOut)
{
    // Reading skips bit 48, so an all-ones NAME yields function 255, not 511, and packing it again
    // leaves bit 48 clear.
    const NameFields full = NameFields::Of(0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(full, (NameFields{1, 7, 15, 127, 255, 31, 7, 2047, 0x1FFFFF}));
    EXPECT_EQ(NameValue(full), 0xFFFEFFFFFFFFFFFFull) << "all but the reserved bit 48";

    const NameFields own{1, 0, 0, 0, 129, 0, 0, 0, 256};
    EXPECT_EQ(NameFields::Of(NameValue(own)), own);
    EXPECT_EQ(NameFields::Of(0x2000000000000000ull).industryGroup, 2);
    EXPECT_EQ(NameFields::Of(0x00000000FFE00000ull).manufacturerCode, 0x7FF);
    EXPECT_EQ(NameFields::Of(0x0000008D00000000ull), (NameFields{0, 0, 0, 0, 0, 0x11, 5, 0, 0}));
}
