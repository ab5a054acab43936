// The network check's parameter block, its progress rules and its answers to failed starts, on the
// connection object itself with a run that does no bus work.
#include "FakeNetworkCheck.h"

#include "activity/frame/StatusRecord.h"
#include "platform/ByteOrder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

std::u16string Filled(char16_t first, std::size_t units)
{
    std::u16string text;
    for (std::size_t i = 0; i < units; ++i)
        text.push_back(static_cast<char16_t>(first + i % 20));
    return text;
}

std::vector<StatusRecord::Status> TakeStatusRecords(CProtocol& connection)
{
    std::vector<StatusRecord::Status> out;
    for (;;) {
        std::vector<std::uint8_t> buffer(4096);
        auto length = static_cast<std::uint32_t>(buffer.size());
        if (connection.GetStatusRecord(0, &length, buffer.data()) != 0)
            return out;
        buffer.resize(length);
        const auto status = StatusRecord::ParseStatus(buffer);
        EXPECT_TRUE(status.has_value()) << "a record that is no status record";
        if (status)
            out.push_back(*status);
    }
}

std::vector<std::int32_t> CodesOf(const std::vector<StatusRecord::Status>& records)
{
    std::vector<std::int32_t> codes;
    for (const auto& r : records)
        codes.push_back(r.code);
    return codes;
}

std::int32_t StartCheck(SowlineProt& check, const NetworkCheckParameters& parameters, const char* device = nullptr)
{
    const auto block = parameters.Serialize();
    return check.StartAction(0, nullptr, 250000, device, 0, 0, static_cast<std::int32_t>(block.size()), block.data(),
                             0, nullptr, nullptr);
}

} // namespace

// Each field at the offset the block's layout gives, written with literal offsets here so that a wrong
// constant shows. Every text fills its field to the last unit without terminator and must end there.
TEST(NetworkCheckParameterBlock, EveryFieldIsReadAtItsOffsetAndEndsAtItsFieldsEnd)
{
    using P = NetworkCheckParameters;
    struct TextField {
        const char* name;
        std::size_t offset;
        std::size_t units;
        std::u16string P::*field;
    };
    const std::vector<TextField> texts = {
        {"ResultFolder", 0, 260, &P::resultFolder},
        {"ToolName", 520, 64, &P::toolName},
        {"ToolManufacturer", 648, 64, &P::toolManufacturer},
        {"ToolVersion", 776, 64, &P::toolVersion},
        {"ToolSerialNumber", 904, 64, &P::toolSerialNumber},
        {"ToolComment", 1040, 1024, &P::toolComment},
        {"UserComment", 3088, 1024, &P::userComment},
        {"ArchiveFileName", 5141, 260, &P::archiveFileName},
        {"TraceComment1", 5661, 256, &P::traceComment1},
        {"TraceComment2", 6173, 1024, &P::traceComment2},
    };
    std::vector<std::uint8_t> block(8225, 0);
    Jov::Platform::LeWriter w(block);
    char16_t first = u'A';
    for (const auto& t : texts) {
        w.Utf16(t.offset, t.units, Filled(first, t.units));
        first = static_cast<char16_t>(first + 0x100);
    }
    w.I32(1032, -7);         // BootupTimeBase
    w.I32(1036, 0x5A5A5A5A); // reserved: never read, never written
    w.I32(5136, 3);          // NetNumber
    w.U8(5140, 0x80);        // UseGeneratedArchiveName: any non-zero byte
    w.I32(8221, 0x01020304); // ObservationTime, the block's last four bytes

    const P p = P::Parse(block);
    first = u'A';
    for (const auto& t : texts) {
        EXPECT_EQ(p.*t.field, Filled(first, t.units)) << t.name;
        first = static_cast<char16_t>(first + 0x100);
    }
    EXPECT_EQ(p.bootupTimeBase, -7);
    EXPECT_EQ(p.netNumber, 3);
    EXPECT_TRUE(p.useGeneratedArchiveName);
    EXPECT_EQ(p.observationTime, 0x01020304);

    // Written back field by field: the same bytes, except the reserved word, which stays zero, and the
    // archive-name choice, written as 1.
    auto expected = block;
    Jov::Platform::LeWriter(expected).I32(1036, 0);
    Jov::Platform::LeWriter(expected).U8(5140, 1);
    EXPECT_EQ(p.Serialize(), expected);

    // A short text ends at its terminator; what follows it in the field is not part of it.
    std::vector<std::uint8_t> shortText(8225, 0);
    Jov::Platform::LeWriter(shortText).Utf16(5141, 260, u"Archive.zip\0garbage");
    EXPECT_EQ(P::Parse(shortText).archiveFileName, u"Archive.zip");
    EXPECT_THROW(P::Parse(std::span(block).first(8224)), std::out_of_range);
}

// The progress a status record carries, by phase, through ReportStatus and through Log.
TEST(NetworkCheckProgress, BootupAndRequestPhasesReportTheirOwnProgressAndNeverZero)
{
    struct Case {
        std::int32_t phase;
        std::int32_t given;
        std::int32_t bootup;
        std::int32_t request;
        std::int32_t posted;
    };
    const std::vector<Case> cases = {
        {SowlineProt::kPhaseIdle, 42, 10, 20, 42},
        {SowlineProt::kPhaseInterfaceInformation, 0, 10, 20, 0},
        {SowlineProt::kPhasePreparing, 7, 10, 20, 7},
        {SowlineProt::kPhaseReceiveFilter, 7, 10, 20, 7},
        {SowlineProt::kPhaseBootup, 42, 10, 20, 10},
        {SowlineProt::kPhaseBootup, 100, 0, 20, 1},
        {SowlineProt::kPhaseBootup, 0, 130, 20, 130}, // the time base may carry it past 100
        {SowlineProt::kPhaseRequests, 42, 10, 20, 20},
        {SowlineProt::kPhaseRequests, 100, 10, 0, 1},
        {SowlineProt::kPhaseObservation, 0, 10, 20, 0},
        {SowlineProt::kPhaseObservation, 55, 10, 20, 55},
        {SowlineProt::kPhaseStopping, 0, 10, 20, 0},
        {SowlineProt::kPhaseStopped, 100, 10, 20, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("phase " + std::to_string(c.phase) + ", given " + std::to_string(c.given));
        FakeNetworkCheck check;
        check.SetWords(c.phase, c.bootup, c.request, 9);
        check.ReportStatus(300, c.given, u"report", 5);
        check.Log(301, c.given, u"log");
        const auto records = TakeStatusRecords(check);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].code, 300);
        EXPECT_EQ(records[0].progress, c.posted);
        EXPECT_EQ(records[0].text, u"report");
        EXPECT_EQ(records[0].extra, 5); // ReportStatus passes its own extra
        EXPECT_EQ(records[1].code, 301);
        EXPECT_EQ(records[1].progress, c.posted);
        EXPECT_EQ(records[1].text, u"log");
        EXPECT_EQ(records[1].extra, 9); // Log carries the extra value
    }
}

// A new check starts from zero: a report of its request phase must not carry the last check's progress.
TEST(NetworkCheckProgress, ActionZeroResetsTheProgressWordsAndTheExtraValue)
{
    FakeNetworkCheck check;
    check.SetWords(SowlineProt::kPhaseStopped, 60, 70, 80);
    ASSERT_EQ(StartCheck(check, {}), 0);
    EXPECT_EQ(check.BootupProgress(), 0);
    EXPECT_EQ(check.RequestProgress(), 0);
    EXPECT_EQ(check.ExtraValue(), 0);
    ASSERT_EQ(check.StartAction(1, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0, nullptr, nullptr), 0);
}

// A start that throws: the answer names the exception, and the check is stopped and finished (288, 289,
// 256, 257), no longer running and no longer holding the XML platform. Error and CXmlException derive
// from the binding's Exception, so each must still get its own code.
TEST(NetworkCheckFailedStart, EachFailureIsAnsweredByItsCodeAfterStopAndFinish)
{
    const int leasesBefore = Jov::XmlBinding::XercesPlatform::LeaseCount();
    struct Case {
        std::u16string command;
        std::int32_t answer;
    };
    const std::vector<Case> cases = {
        {u"throw 192", 192}, {u"throw 193", 193}, {u"throw 194", 194}, {u"throw 195", 195},
        {u"throw 196", 196}, {u"throw 197", 197}, {u"throw 198", 198}, {u"fail 131", 131},
        {u"fail 155", 155},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        FakeNetworkCheck check;
        NetworkCheckParameters parameters;
        parameters.toolName = c.command;
        EXPECT_EQ(StartCheck(check, parameters), c.answer);
        EXPECT_FALSE(check.IsActionRunning());
        EXPECT_TRUE(check.IsStopRequested());
        EXPECT_FALSE(check.IsPrepared());
        EXPECT_EQ(check.Phase(), SowlineProt::kPhaseStopped);
        EXPECT_EQ(CodesOf(TakeStatusRecords(check)), (std::vector<std::int32_t>{288, 289, 256, 257}));
        EXPECT_EQ(Jov::XmlBinding::XercesPlatform::LeaseCount(), leasesBefore);

        // The object is idle again: the next start runs.
        EXPECT_EQ(StartCheck(check, {}), 0);
        EXPECT_TRUE(check.IsActionRunning());
    }
    EXPECT_EQ(Jov::XmlBinding::XercesPlatform::LeaseCount(), leasesBefore);
}

// The device the run opens: the caller's name, or PRELTONA with the block's net number.
TEST(NetworkCheckStart, TheRunGetsTheCallersDeviceOrTheDefaultOfTheNetNumber)
{
    NetworkCheckParameters parameters;
    parameters.netNumber = 4;
    for (const auto& [given, expected] : std::vector<std::pair<const char*, std::string>>{
             {nullptr, "PRELTONA4"}, {"PRELTONA1", "PRELTONA4"}, {"CAN-X", "CAN-X"}}) {
        FakeNetworkCheck check;
        ASSERT_EQ(StartCheck(check, parameters, given), 0);
        EXPECT_EQ(check.StartedDevice(), expected);
    }
}

// The connection is deleted while its check runs: the worker is joined and the check finished first.
TEST(NetworkCheckLifecycle, DeletingARunningCheckStopsAndFinishesIt)
{
    const int leasesBefore = Jov::XmlBinding::XercesPlatform::LeaseCount();
    {
        FakeNetworkCheck check;
        ASSERT_EQ(StartCheck(check, {}), 0);
        EXPECT_EQ(Jov::XmlBinding::XercesPlatform::LeaseCount(), leasesBefore + 1);
    }
    EXPECT_EQ(Jov::XmlBinding::XercesPlatform::LeaseCount(), leasesBefore);
}
