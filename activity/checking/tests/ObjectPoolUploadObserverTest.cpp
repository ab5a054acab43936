// The upload watch run the way the engine runs it, one run per millisecond on a manual clock, fed raw
// frames at their time stamps: which sessions it recognises, the slices it reports, the faults it names
// and how the terminal's answer ends it.
#include "activity/checking/ObjectPoolUploadObserver.h"
#include "platform/Clock.h"

#include "CheckingTestSupport.h"
#include "TransportFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace CheckingSequences;
using namespace TransportTest;
using CheckingTest::Render;

namespace {

constexpr std::uint8_t kWs = 0x80;
constexpr std::uint8_t kVt = 0x26;
constexpr std::uint32_t kStartUs = 1000000;  // stamp at the harness's millisecond 0

J1939Message VtStatus(std::uint8_t busy, std::uint32_t stampUs)
{
    return Frame(0x00E600, kVt, 0xFF, {0xFE, kWs, 0xFF, 0xFF, 0xFF, 0xFF, busy, 0xFF}, stampUs);
}

J1939Message EndOfObjectPool(std::uint32_t stampUs)
{
    return Frame(0x00E700, kWs, kVt, {0x12}, stampUs);
}

J1939Message Response(std::uint8_t errors, std::uint8_t poolErrors, std::uint32_t stampUs)
{
    return Frame(0x00E600, kVt, kWs, {0x12, errors, 0xFF, 0xFF, 0xFF, 0xFF, poolErrors, 0xFF}, stampUs);
}

class UploadWatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        Jov::Platform::SetClock(&clock);
        ws.address = kWs;
        vt.address = kVt;
        ws.virtualTerminal = &vt;
        watch = std::make_unique<CDTW0004_SUB1_6>(&ws);
    }
    void TearDown() override
    {
        watch.reset();
        Jov::Platform::SetClock(nullptr);
    }

    // A fresh watch, harness and clock for the next case of a table.
    void StartOver()
    {
        TearDown();
        SetUp();
        lines.clear();
        pending.clear();
        elapsedMs = 0;
    }
    std::uint32_t NowUs() const { return kStartUs + elapsedMs * 1000; }
    void Put(const std::vector<J1939Message>& frames) { pending.insert(pending.end(), frames.begin(), frames.end()); }
    void Put(const J1939Message& frame) { pending.push_back(frame); }

    // Each millisecond: the frames stamped up to now are offered, then the watch runs once.
    void RunMs(std::uint32_t ms)
    {
        for (std::uint32_t i = 0; i < ms && watch->finished == 0; ++i) {
            clock.AdvanceMs(1);
            ++elapsedMs;
            std::stable_sort(pending.begin(), pending.end(),
                             [](const J1939Message& a, const J1939Message& b) { return a.TimeStamp() < b.TimeStamp(); });
            std::size_t n = 0;
            while (n < pending.size() && pending[n].TimeStamp() <= NowUs())
                watch->Offer(pending[n++]);
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
            watch->Run();
            while (auto record = watch->TakeFront())
                lines.push_back(Render(*record));
        }
    }
    std::string Lines() const
    {
        std::string out;
        for (const auto& l : lines)
            out += (out.empty() ? "" : "\n") + l;
        return out;
    }
    // The lines that start with one of the prefixes ("S4 1.18", "T414"), joined by blanks.
    std::string Only(const std::vector<std::string>& prefixes) const
    {
        std::string out;
        for (const auto& l : lines)
            for (const auto& p : prefixes)
                if (l.rfind(p, 0) == 0)
                    out += (out.empty() ? "" : " ") + l;
        return out;
    }

    Jov::Platform::ManualClock clock{std::uint64_t{5000000} * 1000000u};
    ArchivedControlFunction ws;
    ArchivedControlFunction vt;
    std::unique_ptr<CDTW0004_SUB1_6> watch;
    std::vector<J1939Message> pending;
    std::vector<std::string> lines;
    std::uint32_t elapsedMs = 0;
};

const char* const kTpSessionTable =
    "T402 | 'Working Set' 'Virtual Terminal' 'Session no.' 'Session Type' 'Number of Bytes' 'Number of Packages' | "
    "v128 v38 v1 'TP.RTS/CTS' v20 v3";

TEST_F(UploadWatch, ATpUploadIsReportedAndTheWatchLooksForTheNext)
{
    Put(Segment(SessionPlan{}));
    RunMs(20);
    EXPECT_EQ(Lines(), std::string("S4 1.17 3 -1\nS4 1.29 0 0\n") + kTpSessionTable +
                           "\nS4 1.18 0 0\nS4 1.30 0 0\nT414 | v100\nS4 1.22 0 0\nS4 1.17 3 -1");
    EXPECT_EQ(watch->SessionChecker(), nullptr) << "a completed session's checker goes at 1.22";
    EXPECT_EQ(watch->WaitingTpFrames(), 0u);
}

// A session longer than a slice is reported every 300 ms with the share received so far: the first
// slice takes the frames up to millisecond 306 (the session starts with its first packet at 3, "1.18"
// marks 5), 17 windows of 16 packets, 1904 of 6000 bytes.
TEST_F(UploadWatch, ALongSessionIsReportedInSlices)
{
    SessionPlan p;
    p.extended = true;
    p.size = 6000;
    p.window = 16;
    Put(Segment(p));  // 1 + 54 × 18 + 1 frames, one a millisecond
    RunMs(1100);
    EXPECT_EQ(Only({"S4 1.29", "T402", "T414", "S4 1.22", "S4 1.17"}),
              "S4 1.17 3 -1 S4 1.29 0 0 T402 | 'Working Set' 'Virtual Terminal' 'Session no.' 'Session Type' "
              "'Number of Bytes' 'Number of Packages' | v128 v38 v1 'ETP.RTS/CTS' v6000 'Not Applicable' "
              "T414 | v32 S4 1.22 0 0 T414 | v63 S4 1.22 0 0 T414 | v95 S4 1.22 0 0 T414 | v100 S4 1.22 0 0 S4 1.17 3 -1")
        << Lines();
    EXPECT_EQ(watch->finished, 0u);
}

TEST_F(UploadWatch, OnlyAnObjectPoolTransferToThePoolPgnStartsASession)
{
    SessionPlan other;
    other.pgn = 0xE600;  // another parameter group: dropped with everything up to the next RTS
    SessionPlan notPool;
    notPool.firstByte = 0x13;  // E700 but not an object pool transfer
    notPool.startUs = kStartUs + 20000;
    SessionPlan pool;
    pool.startUs = kStartUs + 40000;
    Put(Segment(other));
    Put(Segment(notPool));
    Put(Segment(pool));
    RunMs(60);
    EXPECT_EQ(Only({"T402"}), kTpSessionTable) << Lines();
    EXPECT_EQ(watch->SessionNumber(), 1u);
}

// TP and ETP frames both waiting: the list whose first frame is older is looked at first.
TEST_F(UploadWatch, TheOlderOfTheTwoListsIsLookedAtFirst)
{
    SessionPlan etp;
    etp.extended = true;
    etp.size = 2000;
    etp.startUs = kStartUs + 1000;
    SessionPlan tp;
    tp.startUs = kStartUs + 1500;  // a pool session too, looked at only after the older one
    Put(Segment(etp));
    Put(Segment(tp));
    RunMs(3);
    EXPECT_EQ(Only({"T402"}), "") << "no session before the first packets";
    RunMs(3);
    EXPECT_NE(Only({"T402"}).find("'ETP.RTS/CTS' v2000"), std::string::npos) << Lines();
}

// The working set's other connections while its pool goes up, interleaved frame by frame with the
// upload: a reply to a service tool at 0xA5 by TP and by ETP, a DM1 broadcast by BAM, the terminal's
// own transfer to the working set, and an abort of the reply. ISO 11783-3 allows each of them beside
// the upload; none of their frames reaches the upload's checker.
std::vector<J1939Message> OtherConnections(std::uint32_t startUs)
{
    constexpr std::uint8_t kTool = 0xA5;
    std::vector<J1939Message> frames;
    auto add = [&](const std::vector<J1939Message>& more) { frames.insert(frames.end(), more.begin(), more.end()); };
    auto session = [&](bool extended, std::uint8_t sender, std::uint8_t receiver, std::uint32_t pgn, std::uint32_t size,
                       std::uint32_t offsetUs, std::uint32_t gapUs) {
        SessionPlan p;
        p.extended = extended;
        p.sender = sender;
        p.receiver = receiver;
        p.pgn = pgn;
        p.size = size;
        p.window = 16;
        p.startUs = startUs + offsetUs;
        p.gapUs = gapUs;
        return Segment(p);
    };
    add(session(false, kWs, kTool, 0xFDC5, 40, 500, 1300));
    auto etp = session(true, kWs, kTool, 0xFEDA, 1800, 700, 1100);
    etp.resize(40);  // cut short and aborted by the tool
    etp.push_back(Frame(TransportKey::kEtpConnectionManagement, kTool, kWs, Control(255, {1}, 0xFEDA), startUs + 44700));
    add(etp);
    add(session(false, kVt, kWs, 0xE600, 30, 900, 1700));
    // A DM1 with two trouble codes: 10 bytes in two packets to everyone.
    frames.push_back(Frame(TransportKey::kTpConnectionManagement, kWs, 0xFF, Control(32, {10, 0, 2, 0xFF}, 0xFECA), startUs + 2300));
    frames.push_back(Frame(TransportKey::kTpDataTransfer, kWs, 0xFF, {1, 0x40, 0xFF, 0x6E, 0x00, 0x04, 0x01, 0x9D}, startUs + 6300));
    frames.push_back(Frame(TransportKey::kTpDataTransfer, kWs, 0xFF, {2, 0x00, 0x03, 0x01}, startUs + 10300));
    return frames;
}

TEST_F(UploadWatch, OtherConnectionsOfTheWorkingSetDoNotReachTheUploadsChecker)
{
    struct Case {
        const char* what;
        SessionPlan upload;
        bool breakIt;  // the upload's fifth packet carries a wrong sequence number
        const char* result;
    };
    SessionPlan tp;
    tp.size = 200;
    tp.window = 8;
    SessionPlan etp;  // within one slice: 264 frames
    etp.extended = true;
    etp.size = 1800;
    etp.gapUs = 500;
    const Case cases[] = {
        {"tp upload", tp, false, "S4 1.30 0 0 T414 | v100"},
        {"etp upload", etp, false, "S4 1.30 0 0 T414 | v100"},
        {"tp upload with a wrong sequence number", tp, true,
         "S4 1.19 0 0 T412 | 'Working Set' 'Virtual Terminal' 'Detected Error' p60417 | v128 v38 'TP: Wrong sequence number detected'"},
    };
    for (const Case& c : cases) {
        StartOver();
        auto upload = Segment(c.upload);
        if (c.breakIt) {
            auto packet = std::find_if(upload.begin(), upload.end(), [](const J1939Message& m) {
                return m.Key() == TransportKey::kTpDataTransfer && m.Data()[0] == 5;
            });
            ASSERT_NE(packet, upload.end());
            std::vector<std::uint8_t> d(packet->Data().begin(), packet->Data().end());
            d[0] = 6;
            packet->SetData(d);
        }
        Put(upload);
        Put(OtherConnections(kStartUs));
        RunMs(200);
        EXPECT_EQ(Only({"S4 1.30", "T414", "S4 1.19", "T412"}), c.result) << c.what << "\n" << Lines();
        EXPECT_EQ(watch->SessionNumber(), 1u) << c.what;
        if (!c.breakIt) {
            EXPECT_EQ(watch->WaitingTpFrames() + watch->WaitingEtpFrames(), 0u) << c.what << ": frames of other connections kept";
        }
    }
}

struct FaultCase {
    const char* what;
    SessionPlan plan;
    std::function<void(std::vector<J1939Message>&)> breakIt;
    const char* table412;
};

TEST_F(UploadWatch, AFlaggedSessionEndsTheWatchWithItsErrors)
{
    const J1939Message abort = Frame(TransportKey::kTpConnectionManagement, kVt, kWs, Control(255, {3}, kEcuToVtPgn), kStartUs + 3500);
    const FaultCase cases[] = {
        {"late eoma", SessionPlan{}, [](auto& f) { f.back().SetTimeStamp(f.back().TimeStamp() + 1300000); },
         "T412 | 'Working Set' 'Virtual Terminal' 'Detected Error' p60417 | v128 v38 'TP: Message timeout occured'"},
        {"abort with reason 3", SessionPlan{}, [&](auto& f) { f.resize(3); f.push_back(abort); },
         "T412 | 'Working Set' 'Virtual Terminal' 'Detected Error' p60417 | v128 v38 'TP: Abort message was sent' r60417:03 | "
         "- - 'TP: Not enough packages after Clear-To-Send message transfered'"},
        // The working set repeats its request, then aborts and tries its upload anew; the first packet of
        // that try tells the watch the aborted session was an object-pool upload.
        {"the same rts again, then the sender's abort with reason 4", SessionPlan{}, [](auto& f) {
             auto retry = f;
             for (auto& m : retry)
                 m.SetTimeStamp(m.TimeStamp() + 2000);
             f.resize(1);
             f.push_back(f[0]);
             f.back().SetTimeStamp(kStartUs + 500);
             f.push_back(Frame(TransportKey::kTpConnectionManagement, kWs, kVt, Control(255, {4}, kEcuToVtPgn), kStartUs + 1000));
             f.insert(f.end(), retry.begin(), retry.end());
         },
         "T412 | 'Working Set' 'Virtual Terminal' 'Detected Error' p60417 | v128 v38 'TP: Abort message was sent' r60417:04 | "
         "- - 'TP: Clear-To-Send message was skipped'"},
        {"etp padding", [] { SessionPlan p; p.extended = true; p.size = 1790; return p; }(),
         [](auto& f) { std::vector<std::uint8_t> d(f[f.size() - 2].Data().begin(), f[f.size() - 2].Data().end()); d[7] = 0; f[f.size() - 2].SetData(d); },
         "T412 | 'Working Set' 'Virtual Terminal' 'Detected Error' p60417 | v128 v38 'ETP: Unused last bytes not transmitted as 0xFF' 'Not Applicable'"},
    };
    for (const FaultCase& c : cases) {
        StartOver();
        auto frames = Segment(c.plan);
        c.breakIt(frames);
        Put(frames);
        RunMs(2000);
        EXPECT_EQ(watch->finished, kFinishedFailed) << c.what;
        EXPECT_EQ(Only({"S4 1.19", "T412"}), std::string("S4 1.19 0 0 ") + c.table412) << c.what << "\n" << Lines();
        EXPECT_NE(watch->SessionChecker(), nullptr) << "kept after 1.19";
        watch->Reset();
        EXPECT_EQ(watch->SessionChecker(), nullptr) << "freed by Reset";
    }
}

// The working set repeats its request to send before the session ends; the terminal acts on the newest
// request and abandons the earlier one without an abort, so the session goes on from it unflagged and is
// reported once.
TEST_F(UploadWatch, ASessionBegunAgainByTheSameRequestCompletes)
{
    // RTS, a CTS of 0 packets, the same RTS 0.5 ms after the first, another hold, and the CTS 700 ms later.
    auto againDuringHold = [](std::vector<J1939Message>& f) {
        const std::uint32_t t = f[0].TimeStamp();
        J1939Message hold = f[1];
        std::vector<std::uint8_t> d(hold.Data().begin(), hold.Data().end());
        d[1] = 0;
        hold.SetData(d);
        std::vector<J1939Message> more{hold, f[0], hold};
        for (std::size_t i = 0; i < more.size(); ++i)
            more[i].SetTimeStamp(t + 300 + 250 * static_cast<std::uint32_t>(i));
        f.insert(f.begin() + 1, more.begin(), more.end());
        for (std::size_t i = 4; i < f.size(); ++i)
            f[i].SetTimeStamp(f[i].TimeStamp() + 700000);
    };
    SessionPlan tp;  // as the working set that repeated its request uploads: 1624 bytes, 16 packets a CTS
    tp.size = 1624;
    tp.window = 16;
    tp.maxPerCts = 16;
    tp.gapUs = 500;
    SessionPlan etp;
    etp.extended = true;
    etp.size = 2000;
    etp.gapUs = 500;
    SessionPlan small;
    small.size = 100;
    struct Case {
        const char* what;
        SessionPlan plan;
        std::function<void(std::vector<J1939Message>&)> change;
    } const cases[] = {
        {"tp: rts again while the cts is held", tp, againDuringHold},
        {"etp: rts again while the cts is held", etp, againDuringHold},
        {"tp: rts again among the packets, then the whole session", small, [](auto& f) {
             auto again = f;
             for (auto& m : again)
                 m.SetTimeStamp(m.TimeStamp() + 5000);
             f.resize(5);  // RTS, CTS, three packets
             f.insert(f.end(), again.begin(), again.end());
         }},
        // Another working set's request to the terminal is no part of this session.
        {"tp: another working set's rts while the cts is held", tp, [](auto& f) {
             J1939Message other = f[0];
             other.SetSource(0x81);
             other.SetTimeStamp(f[0].TimeStamp() + 500);
             f.insert(f.begin() + 1, other);
         }},
    };
    for (const Case& c : cases) {
        StartOver();
        auto frames = Segment(c.plan);
        c.change(frames);
        Put(frames);
        RunMs(1500);
        EXPECT_EQ(Only({"S4 1.19", "T412", "S4 1.30", "T414"}), "S4 1.30 0 0 T414 | v100") << c.what << "\n" << Lines();
        EXPECT_EQ(Only({"S4 1.29"}), "S4 1.29 0 0") << c.what;
        EXPECT_EQ(watch->SessionNumber(), 1u) << c.what;
        EXPECT_EQ(watch->finished, 0u) << c.what;
    }
}

// A flag raised in the run in which the slice ends is reported by the next "1.18", though no frame follows
// the abort that raised it.
TEST_F(UploadWatch, AFlagAtTheEndOfASliceIsStillReported)
{
    auto frames = Segment(SessionPlan{});
    frames.resize(3);  // RTS, CTS, the first packet; "1.18" marks millisecond 4 and its slice ends at 305
    frames.push_back(Frame(TransportKey::kTpConnectionManagement, kVt, kWs, Control(255, {3}, kEcuToVtPgn), kStartUs + 305000));
    Put(frames);
    RunMs(2000);
    EXPECT_EQ(Only({"S4 1.1", "S4 1.3", "S4 1.22", "T414"}),
              "S4 1.17 3 -1 S4 1.18 0 0 S4 1.30 0 0 T414 | v35 S4 1.22 0 0 S4 1.18 0 0 S4 1.19 0 0");
    EXPECT_EQ(watch->finished, kFinishedFailed);
}

// After the End of Object Pool: a status with the parsing bit clear moves "1.24" and "1.35" on at once
// (both look at the stored statuses), "1.36" finds no response yet, "1.37" takes it and goes back to
// "1.35", and "1.36" judges it.
TEST_F(UploadWatch, AResponseWithoutErrorsPassesTheUpload)
{
    Put(Segment(SessionPlan{}));
    Put(EndOfObjectPool(kStartUs + 30000));
    Put(VtStatus(0x10, kStartUs + 40000));
    Put(VtStatus(0x00, kStartUs + 340000));
    Put(Response(0, 0, kStartUs + 345000));
    Put(VtStatus(0x00, kStartUs + 1340000));
    RunMs(2000);
    EXPECT_EQ(Only({"S4 1.24", "S4 1.35", "S4 1.36", "S4 1.37", "S4 1.39", "T410"}),
              "S4 1.24 3 -1 S4 1.35 3 -1 S4 1.36 3 -1 S4 1.37 3 -1 S4 1.35 3 -1 S4 1.36 3 -1 S4 1.39 0 0 "
              "T410 | 'WSMaster Address' 'VT Address' | v128 v38")
        << Lines();
    EXPECT_EQ(watch->finished, kFinishedRegular);
}

TEST_F(UploadWatch, ResponseErrorsOrThreeStatusesWithoutOneFailTheUpload)
{
    struct Case {
        const char* what;
        std::uint8_t errors;
        std::uint8_t poolErrors;
        bool respond;
    } const cases[] = {{"error codes", 0x01, 0, true}, {"object pool error codes", 0, 0x02, true}, {"no response", 0, 0, false}};
    for (const Case& c : cases) {
        StartOver();
        Put(EndOfObjectPool(kStartUs + 1000));
        for (std::uint32_t s = 0; s < 6; ++s)
            Put(VtStatus(0x00, kStartUs + 10000 + s * 1000000));
        if (c.respond)
            Put(Response(c.errors, c.poolErrors, kStartUs + 310000));
        RunMs(7000);
        EXPECT_EQ(watch->finished, kFinishedFailed) << c.what;
        EXPECT_EQ(Only({"S4 1.38", "T411"}), "S4 1.38 0 0 T411 | 'WSMaster Address' 'VT Address' | v128 v38") << c.what << "\n" << Lines();
    }
}

// "1.37" with more than two statuses counted and a response in the same run: the response wins.
TEST_F(UploadWatch, AResponseInTheRunThatCountsTheThirdStatusStillWins)
{
    Put(EndOfObjectPool(kStartUs + 1000));
    Put(VtStatus(0x00, kStartUs + 10000));
    RunMs(20);
    ASSERT_EQ(Only({"S4 1.37"}), "S4 1.37 3 -1") << Lines();
    // Three statuses in one run, then the response with a fourth in the next: the count is above 2 when
    // the response is taken.
    for (int i = 0; i < 3; ++i)
        Put(VtStatus(0x00, NowUs() + 500));
    RunMs(1);
    EXPECT_EQ(watch->StatusCount(), 3u);
    Put(VtStatus(0x00, NowUs() + 500));
    Put(Response(0, 0, NowUs() + 600));
    RunMs(1);
    EXPECT_EQ(Only({"S4 1.38"}), "");
    Put(VtStatus(0x00, NowUs() + 2000));
    RunMs(6);
    EXPECT_EQ(watch->finished, kFinishedRegular) << Lines();
    EXPECT_EQ(Only({"S4 1.3"}), "S4 1.35 3 -1 S4 1.36 3 -1 S4 1.37 3 -1 S4 1.35 3 -1 S4 1.36 3 -1 S4 1.39 0 0");
}

TEST_F(UploadWatch, AWorkingSetWithoutItsTerminalEndsTheWatchSilently)
{
    Put(Segment(SessionPlan{}));
    RunMs(3);
    const std::size_t before = lines.size();
    ws.virtualTerminal = nullptr;  // the archive clears it when the working set deletes its pool
    EXPECT_FALSE(watch->Offer(VtStatus(0, NowUs())));
    RunMs(1);
    EXPECT_EQ(watch->finished, kFinishedFailed);
    EXPECT_EQ(lines.size(), before);
}

// Frames pile up while the watch is switched off; the lists are bounded like the message store.
TEST_F(UploadWatch, CollectedFramesAreBounded)
{
    const auto frames = Segment(SessionPlan{});
    for (std::size_t i = 0; i < CSubWorkflow::kMaxStoredMessagesPerKey + 10; ++i)
        watch->Offer(frames[2]);
    EXPECT_EQ(watch->WaitingTpFrames(), CSubWorkflow::kMaxStoredMessagesPerKey);
}

TEST(EndOfObjectPoolResponse, FieldsAndBits)
{
    const std::vector<std::uint8_t> d{0x12, 0x13, 0x34, 0x12, 0x78, 0x56, 0x0A, 0xFF};
    const EndOfObjectPoolResponse r = DecodeEndOfObjectPoolResponse(d);
    EXPECT_EQ(r.errorCodes, 0x13);
    EXPECT_TRUE(r.hasErrors && r.outOfMemory && r.otherError);
    EXPECT_EQ(r.parentObjectId, 0x1234);
    EXPECT_EQ(r.objectId, 0x5678);
    EXPECT_EQ(r.objectPoolErrorCodes, 0x0A);
    EXPECT_TRUE(!r.methodOrAttributeNotSupported && r.unknownObjectReference && !r.anyOtherObjectPoolError && r.objectPoolDeleted);
    const EndOfObjectPoolResponse shortOne = DecodeEndOfObjectPoolResponse(std::vector<std::uint8_t>{0x12});
    EXPECT_EQ(shortOne.errorCodes, 0);
}

} // namespace
