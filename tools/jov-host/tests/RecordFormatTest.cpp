/*
 * Tests how the host turns one record's bytes into a single printable line. Typed frames start
 * with a four-byte little-endian type, and raw frames start with a kind byte. The size shown
 * counts the whole record. The last test checks which connection type selects raw frames.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "activity/frame/StatusRecord.h"
#include "tools/jov-host/RecordFormat.h"

using namespace JovHost;

namespace {

// A typed status record is a four-byte zero type followed by the library's status payload.
std::vector<std::uint8_t> StatusRecordOf(std::int32_t code, std::int32_t progress, std::u16string_view text,
                                         std::int32_t extra)
{
    std::vector<std::uint8_t> record = {0, 0, 0, 0};
    const auto payload = StatusRecord::BuildStatusPayload(code, progress, text, extra);
    record.insert(record.end(), payload.begin(), payload.end());
    return record;
}

} // namespace

TEST(RecordFormat, EveryRecordIsOneReadableLine)
{
    struct Case {
        std::vector<std::uint8_t> record;
        RecordFrame frame;
        std::string line;
    };
    // Type 5 with 70 data bytes of 0xAB, more than the line shows.
    std::vector<std::uint8_t> longRecord = {5, 0, 0, 0};
    longRecord.resize(4 + 70, 0xAB);
    std::string longData;
    // The expected data is the first 64 bytes as "AB" separated by spaces; the line then ends in "
    // ..." for the rest.
    for (int i = 0; i < 64; ++i)
        longData += i == 0 ? "AB" : " AB";
    // In the second case quote, backslash, CR and LF are escaped, and é and € appear as their
    // UTF-8 bytes. The case {1, 2} is too short for a type, so only its size and bytes are shown.
    const Case cases[] = {
        {StatusRecordOf(103, 0, u"Trace started", 0), RecordFrame::Typed,
         "status code=103 progress=0 extra=0 text=\"Trace started\""},
        {StatusRecordOf(-1, 101, u"say \"hi\"\\\r\n\u00e9\u20ac", -7), RecordFrame::Typed,
         "status code=-1 progress=101 extra=-7 text=\"say \\\"hi\\\"\\\\\\x0D\\x0A\xC3\xA9\xE2\x82\xAC\""},
        {{7, 0, 0, 0, 0x2F, 0x74, 0x00}, RecordFrame::Typed, "record type=7 size=7 data=2F 74 00"},
        {{0, 0, 0, 0, 1}, RecordFrame::Typed, "record type=0 size=5 data=01"}, // type 0, but not 1040 bytes
        {{1, 2}, RecordFrame::Typed, "record size=2 data=01 02"},
        {longRecord, RecordFrame::Typed, "record type=5 size=74 data=" + longData + " ..."},
        {{2, 0x10, 0x20}, RecordFrame::Raw, "raw kind=2 size=3 data=10 20"},
        {{}, RecordFrame::Raw, "raw size=0"},
    };
    for (const auto& c : cases) {
        const auto line = FormatRecord(c.record, c.frame);
        EXPECT_EQ(line, c.line);
        // No formatted record may hold a newline, so each record stays one output line.
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

TEST(RecordFormat, OnlyTheCheckingSequenceConnectionSendsRawRecords)
{
    // Connection types 0, 1, 2 and 4 give typed frames; only 3 gives raw ones.
    for (std::int32_t type : {0, 1, 2, 4})
        EXPECT_EQ(FrameOfConnectionType(type), RecordFrame::Typed) << type;
    EXPECT_EQ(FrameOfConnectionType(3), RecordFrame::Raw);
}
