// The TP and ETP checkers on sessions laid out frame by frame, each case breaking one thing.
#include "activity/checking/tests/TransportFrames.h"
#include "platform/Environment.h"
#include "sim/CandumpLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <functional>
#include <memory>
#include <string>

using namespace CheckingSequences;
using namespace TransportTest;

namespace {

using Frames = std::vector<J1939Message>;

struct CheckerCase {
    const char* what;
    SessionPlan plan;
    std::function<void(Frames&)> breakIt;  // may be empty
    std::uint32_t flags;
    std::uint32_t state;
};

SessionPlan Tp(std::uint32_t size) { SessionPlan p; p.size = size; return p; }
SessionPlan Etp(std::uint32_t size, std::uint8_t window = 255) { SessionPlan p; p.extended = true; p.size = size; p.window = window; return p; }

void SetByte(J1939Message& frame, std::size_t index, std::uint8_t value)
{
    std::vector<std::uint8_t> d(frame.Data().begin(), frame.Data().end());
    d[index] = value;
    frame.SetData(d);
}

// Moves every frame from `from` on later by `us`.
void Delay(Frames& frames, std::size_t from, std::uint32_t us)
{
    for (std::size_t i = from; i < frames.size(); ++i)
        frames[i].SetTimeStamp(frames[i].TimeStamp() + us);
}

J1939Message Copy(const J1939Message& m) { return m; }

// The sender's request to send once more while the receiver holds the connection: RTS, CTS of 0 packets,
// the same RTS 0.5 ms after the first, another hold, and the CTS with packets 700 ms later.
void RequestAgainDuringHold(Frames& f)
{
    const std::uint32_t t = f[0].TimeStamp();
    J1939Message hold = Copy(f[1]);
    SetByte(hold, 1, 0);
    hold.SetTimeStamp(t + 300);
    J1939Message again = Copy(f[0]);
    again.SetTimeStamp(t + 500);
    J1939Message secondHold = Copy(hold);
    secondHold.SetTimeStamp(t + 800);
    f.insert(f.begin() + 1, {hold, again, secondHold});
    Delay(f, 4, 700000);
}

// The first `n` frames of the session, then the sender's same request and the whole session again.
std::function<void(Frames&)> AgainAfter(std::size_t n)
{
    return [n](Frames& f) {
        Frames again = f;
        f.resize(n);
        for (J1939Message& m : again)
            m.SetTimeStamp(m.TimeStamp() + static_cast<std::uint32_t>(n) * 1000);
        f.insert(f.end(), again.begin(), again.end());
    };
}

// A request to send like the session's first, with one byte changed.
std::function<void(Frames&)> OtherRequestAfterRts(std::function<void(J1939Message&)> change)
{
    return [change](Frames& f) {
        J1939Message other = Copy(f[0]);
        change(other);
        other.SetTimeStamp(f[0].TimeStamp() + 500);
        f.insert(f.begin() + 1, other);
    };
}

const CheckerCase kCases[] = {
    // A 20-byte TP session: RTS, CTS(3, 1), three packets (the last with one unused 0xFF), EoMA.
    {"tp 20 bytes", Tp(20), {}, 0, TpState::kComplete},
    {"tp largest", Tp(1785), {}, 0, TpState::kComplete},
    {"tp smallest, one packet per window", [] { auto p = Tp(9); p.window = 2; p.maxPerCts = 2; return p; }(), {}, 0, TpState::kComplete},
    {"tp unused byte 0x00", Tp(20), [](Frames& f) { SetByte(f[4], 7, 0x00); }, TpFlag::kPaddingNotFF, TpState::kComplete},
    {"tp rts of 8 bytes goes on", Tp(20), [](Frames& f) { SetByte(f[0], 1, 8); }, TpFlag::kRequestToSendInvalid | TpFlag::kPaddingNotFF | TpFlag::kEndOfMessageAcknowledgeInvalid, TpState::kComplete},
    {"tp rts with 1 packet per cts", [] { auto p = Tp(20); p.maxPerCts = 1; p.window = 1; return p; }(), {}, TpFlag::kRequestToSendInvalid, TpState::kComplete},
    // Total packets 0: the first packet finds none left and the 8-bit count goes on from 255, so the
    // session waits for another CTS where the EoMA comes.
    {"tp rts with 0 packets", Tp(20), [](Frames& f) { SetByte(f[0], 3, 0); }, TpFlag::kRequestToSendInvalid | TpFlag::kTooManyTotalBytes | TpFlag::kClearToSendSkipped, TpState::kWaitForClearToSend},
    {"tp first frame not rts", Tp(20), [](Frames& f) { f.erase(f.begin()); }, TpFlag::kRequestToSendSkipped, TpState::kWaitForRequestToSend},
    {"tp cts of another pgn", Tp(20), [](Frames& f) { SetByte(f[1], 6, 0xE6); }, TpFlag::kClearToSendInvalid, TpState::kComplete},
    {"tp cts above the rts's limit", [] { auto p = Tp(30); p.maxPerCts = 4; p.window = 5; return p; }(), {}, TpFlag::kClearToSendInvalid, TpState::kComplete},
    {"tp wrong sequence number", Tp(20), [](Frames& f) { SetByte(f[3], 0, 3); }, TpFlag::kWrongSequenceNumber, TpState::kComplete},
    {"tp packet after the last", Tp(20), [](Frames& f) { f.insert(f.begin() + 5, Copy(f[4])); Delay(f, 5, 1000); }, TpFlag::kEndOfMessageAcknowledgeSkipped, TpState::kComplete},
    // CTS(2, 0) leaves the counter at 255; its next value is 0 (8 bits), so a packet numbered 0 fits.
    {"tp counter wraps to 0", Tp(9), [](Frames& f) { SetByte(f[1], 2, 0); SetByte(f[2], 0, 0); }, TpFlag::kClearToSendInvalid | TpFlag::kWrongSequenceNumber, TpState::kComplete},
    {"tp eoma of another size", Tp(20), [](Frames& f) { SetByte(f[5], 1, 21); }, TpFlag::kEndOfMessageAcknowledgeInvalid, TpState::kComplete},
    {"tp eoma skipped", Tp(20), [](Frames& f) { f[5] = Copy(f[1]); }, TpFlag::kEndOfMessageAcknowledgeSkipped, TpState::kWaitForEndOfMessageAcknowledge},
    {"tp packet late in the block", Tp(20), [](Frames& f) { Delay(f, 3, 250000); }, TpFlag::kTimeout, TpState::kComplete},
    {"tp packet just in time", Tp(20), [](Frames& f) { Delay(f, 3, 249000); }, 0, TpState::kComplete},
    {"tp cts late after rts", Tp(20), [](Frames& f) { Delay(f, 1, 1250000); }, TpFlag::kTimeout, TpState::kComplete},
    // A CTS of 0 packets holds the session: the next CTS is due within 1,050,000 µs.
    {"tp hold within", Tp(20), [](Frames& f) {
         J1939Message hold = Copy(f[1]);
         SetByte(hold, 1, 0);
         f.insert(f.begin() + 1, hold);
         Delay(f, 2, 1049000);
     }, 0, TpState::kComplete},
    {"tp hold past", Tp(20), [](Frames& f) {
         J1939Message hold = Copy(f[1]);
         SetByte(hold, 1, 0);
         f.insert(f.begin() + 1, hold);
         Delay(f, 2, 1050001);
     }, TpFlag::kTimeout, TpState::kComplete},
    {"tp abort while waiting for cts", Tp(20), [](Frames& f) {
         f.resize(1);
         f.push_back(Frame(TransportKey::kTpConnectionManagement, 0x26, 0x80, Control(255, {3}, kEcuToVtPgn), 1001000));
     }, TpFlag::kAbort | TpFlag::kClearToSendSkipped, TpState::kWaitForClearToSend},
    // The sender may repeat its request before the session ends; the receiver acts on the newest one and
    // abandons the others without an abort, so the session begins again from it with no flag.
    {"tp rts again while the cts is held", Tp(1624), RequestAgainDuringHold, 0, TpState::kComplete},
    {"tp rts again among the packets", Tp(20), AgainAfter(3), 0, TpState::kComplete},
    {"tp rts again before the eoma", Tp(20), AgainAfter(5), 0, TpState::kComplete},
    // Begun again, the session waits for a CTS before any packet.
    {"tp rts again, then packets without a cts", Tp(20), [](Frames& f) { AgainAfter(3)(f); f.erase(f.begin() + 4); },
     TpFlag::kClearToSendSkipped, TpState::kWaitForClearToSend},
    {"tp rts for another pgn", Tp(20), OtherRequestAfterRts([](J1939Message& m) { SetByte(m, 6, 0xE6); }),
     TpFlag::kClearToSendSkipped, TpState::kComplete},
    {"tp rts from another sender", Tp(20), OtherRequestAfterRts([](J1939Message& m) { m.SetSource(0x81); }),
     TpFlag::kClearToSendSkipped, TpState::kComplete},
    // The abort where a CTS is due is flagged as it is without the repeated request.
    {"tp rts again, then the sender's abort", Tp(20), [](Frames& f) {
         f.resize(1);
         f.push_back(Copy(f[0]));
         f.back().SetTimeStamp(1000500);
         f.push_back(Frame(TransportKey::kTpConnectionManagement, 0x80, 0x26, Control(255, {4}, kEcuToVtPgn), 1001000));
     }, TpFlag::kAbort | TpFlag::kClearToSendSkipped, TpState::kWaitForClearToSend},
    {"tp abort while receiving", Tp(20), [](Frames& f) {
         f.resize(3);
         f.push_back(Frame(TransportKey::kTpConnectionManagement, 0x26, 0x80, Control(255, {3}, kEcuToVtPgn), 1003000));
     }, TpFlag::kAbort | TpFlag::kNotEnoughPackets, TpState::kReceivingPackets},
    // The µs stamps wrap every 71.6 minutes; a session across the wrap is on time.
    {"tp across the wrap", [] { auto p = Tp(1785); p.startUs = 0xFFFFFFFFu - 100000; return p; }(), {}, 0, TpState::kComplete},
    {"tp late across the wrap", [] { auto p = Tp(20); p.startUs = 0xFFFFFFFFu - 100000; return p; }(), [](Frames& f) { Delay(f, 3, 300000); }, TpFlag::kTimeout, TpState::kComplete},
    // A deadline that falls on 0xFFFFFFFF is a deadline like any other: the RTS's, then a packet's.
    {"tp cts late, deadline at 0xFFFFFFFF", [] { auto p = Tp(20); p.startUs = 0xFFFFFFFFu - TransportDeadline::kControlUs; return p; }(), [](Frames& f) { Delay(f, 1, 1250000); }, TpFlag::kTimeout, TpState::kComplete},
    {"tp packet late, deadline at 0xFFFFFFFF", [] { auto p = Tp(20); p.startUs = 0xFFFFFFFFu - TransportDeadline::kPacketUs - 2000; return p; }(), [](Frames& f) { Delay(f, 3, 250000); }, TpFlag::kTimeout, TpState::kComplete},

    {"etp 2000 bytes in two windows", Etp(2000), {}, 0, EtpState::kComplete},
    {"etp 6000 bytes in windows of 16", Etp(6000, 16), {}, 0, EtpState::kComplete},
    {"etp rts of 1785 bytes", Etp(1785), {}, EtpFlag::kRequestToSendInvalid, EtpState::kComplete},
    {"etp rts above 0x7000000", Etp(2000), [](Frames& f) { SetByte(f[0], 4, 0x07); SetByte(f[0], 1, 1); }, EtpFlag::kRequestToSendInvalid | EtpFlag::kClearToSendSkipped, EtpState::kWaitForClearToSend},
    {"etp dpo offset mismatch", Etp(2000), [](Frames& f) { SetByte(f[2], 2, 1); }, EtpFlag::kDataPacketOffsetInvalid, EtpState::kComplete},
    {"etp dpo above the cts", Etp(2000), [](Frames& f) { SetByte(f[1], 1, 254); }, EtpFlag::kDataPacketOffsetInvalid, EtpState::kComplete},
    // A DPO of 0 packets: the first packet finds none left and the 8-bit count goes on from 255, so
    // after the block's 255 packets the checker still wants one more and takes the next CTS for it.
    {"etp dpo of 0 packets", Etp(2000), [](Frames& f) { SetByte(f[2], 1, 0); },
     EtpFlag::kTooManyPackets | EtpFlag::kNotEnoughPackets | EtpFlag::kWrongSequenceNumber | EtpFlag::kClearToSendSkipped, EtpState::kWaitForClearToSend},
    {"etp dpo skipped", Etp(2000), [](Frames& f) { f.erase(f.begin() + 2); }, EtpFlag::kDataPacketOffsetSkipped | EtpFlag::kDataPacketOffsetInvalid | EtpFlag::kClearToSendSkipped, EtpState::kWaitForClearToSend},
    {"etp cts of next packet 0", Etp(2000), [](Frames& f) { SetByte(f[1], 2, 0); SetByte(f[2], 2, 0xFF); SetByte(f[2], 3, 0xFF); SetByte(f[2], 4, 0xFF); }, EtpFlag::kClearToSendInvalid | EtpFlag::kDataPacketOffsetInvalid, EtpState::kComplete},
    {"etp wrong sequence number", Etp(2000), [](Frames& f) { SetByte(f[5], 0, 9); }, EtpFlag::kWrongSequenceNumber, EtpState::kComplete},
    {"etp unused byte 0x00", Etp(2000), [](Frames& f) { SetByte(f[f.size() - 2], 7, 0); }, EtpFlag::kPaddingNotFF, EtpState::kComplete},
    {"etp packet late", Etp(2000), [](Frames& f) { Delay(f, 10, 260000); }, EtpFlag::kTimeout, EtpState::kComplete},
    {"etp eoma of another pgn", Etp(2000), [](Frames& f) { SetByte(f.back(), 5, 0x01); }, EtpFlag::kEndOfMessageAcknowledgeInvalid, EtpState::kComplete},
    {"etp abort while receiving", Etp(2000), [](Frames& f) {
         f.resize(10);
         f.push_back(Frame(TransportKey::kEtpConnectionManagement, 0x26, 0x80, Control(255, {3}, kEcuToVtPgn), 1010000));
     }, EtpFlag::kAbort | EtpFlag::kNotEnoughPackets, EtpState::kReceivingPackets},
    {"etp rts again while the cts is held", Etp(2000), RequestAgainDuringHold, 0, EtpState::kComplete},
    {"etp rts again before the dpo", Etp(2000), AgainAfter(2), 0, EtpState::kComplete},
    {"etp rts again among the packets", Etp(2000), AgainAfter(10), 0, EtpState::kComplete},
    {"etp rts again before the eoma", Etp(2000), [](Frames& f) { AgainAfter(f.size() - 1)(f); }, 0, EtpState::kComplete},
    {"etp across the wrap", [] { auto p = Etp(6000, 64); p.startUs = 0xFFFFFFFFu - 200000; return p; }(), {}, 0, EtpState::kComplete},
    {"etp packet late, deadline at 0xFFFFFFFF", [] { auto p = Etp(2000); p.startUs = 0xFFFFFFFFu - TransportDeadline::kPacketUs - 3000; return p; }(), [](Frames& f) { Delay(f, 4, 260000); }, EtpFlag::kTimeout, EtpState::kComplete},
};

std::unique_ptr<CTransferSession> Checker(bool extended)
{
    if (extended)
        return std::make_unique<CExtendedTransportProtocolSession>();
    return std::make_unique<CTransportProtocolSession>();
}

std::string Texts(std::uint32_t flags, bool extended)
{
    std::vector<std::u16string> texts;
    if (extended)
        AppendEtpErrorTexts(flags, texts);
    else
        AppendTpErrorTexts(flags, texts);
    std::string out;
    for (const auto& t : texts) {
        out += out.empty() ? "" : " / ";
        for (char16_t c : t)
            out += static_cast<char>(c);
    }
    return out;
}

} // namespace

TEST(TransferSession, FlagsAndStateOfEachCase)
{
    for (const CheckerCase& c : kCases) {
        Frames frames = Segment(c.plan);
        if (c.breakIt)
            c.breakIt(frames);
        auto checker = Checker(c.plan.extended);
        for (const J1939Message& f : frames)
            checker->Feed(f);
        EXPECT_EQ(checker->flags, c.flags) << c.what << ": " << Texts(checker->flags, c.plan.extended);
        EXPECT_EQ(checker->state, c.state) << c.what;
        if (c.flags == 0) {
            EXPECT_EQ(checker->bytesLeft, 0u) << c.what;
        }
    }
}

TEST(TransferSession, AnAbortFrameIsKeptAsItCame)
{
    Frames frames = Segment(Tp(20));
    frames.resize(1);
    frames.push_back(Frame(TransportKey::kTpConnectionManagement, 0x26, 0x80, Control(255, {3}, kEcuToVtPgn), 1001000));
    CTransportProtocolSession checker;
    for (const J1939Message& f : frames)
        checker.Feed(f);
    ASSERT_EQ(checker.abortMessages.size(), 1u);
    EXPECT_EQ(checker.abortMessages[0].Source(), 0x26);
    EXPECT_EQ(checker.abortMessages[0].Data()[1], 3);
    EXPECT_EQ(checker.abortMessages[0].TimeStamp(), 1001000u);
}

TEST(TransferSession, ErrorTextsInBitOrder)
{
    EXPECT_EQ(Texts(0x1001, false), "TP: Abort message was sent / TP: Message timeout occured");
    EXPECT_EQ(Texts(0x210, false), "TP: To many total bytes were transfered / TP: To many packages transfered");
    EXPECT_EQ(Texts(0x180, true),
              "ETP: Not enough packages after Clear-To-Send message transfered / ETP: To many packages transfered");
    EXPECT_EQ(Texts(0x3000, true),
              "ETP: Data-Packet-Offset message was skipped / ETP: Contents of Data-Packet-Offset message invalid");
    // Bits without a text are skipped.
    std::vector<std::u16string> texts;
    AppendTpErrorTexts(0xFFFFFFFF, texts);
    EXPECT_EQ(texts.size(), 13u);
    texts.clear();
    AppendEtpErrorTexts(0xFFFFFFFF, texts);
    EXPECT_EQ(texts.size(), 14u);
}

namespace {

// A frame of a candump log as the raw-CAN channel hands it on.
J1939Message FromLog(const Jov::Sim::CandumpEntry& entry)
{
    PASSTHRU_MSG msg{};
    msg.ProtocolID = CAN_CH1;
    msg.Timestamp = static_cast<std::uint32_t>(entry.timeUs);
    const std::uint32_t id = entry.frame.id;
    const std::uint8_t head[4] = {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                                  static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    std::copy(std::begin(head), std::end(head), msg.Data);
    std::copy_n(entry.frame.data.begin(), entry.frame.length, msg.Data + 4);
    msg.DataSize = 4u + entry.frame.length;
    J1939Message m;
    EXPECT_TRUE(J1939Message::FromPassThruMsg(m, msg));
    return m;
}

} // namespace

// Sessions segmented by an independent python-can script: the good ones complete with no flag, each
// broken one gives its bit.
TEST(TransferSession, SessionsLoggedByPythonCan)
{
    const auto folder = Jov::Platform::StateRoot() / "sessions";
    const std::string command = "/usr/bin/python3 " TRANSPORT_SESSIONS_SCRIPT " " + folder.string();
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256];
    std::string written;
    while (std::fgets(line, sizeof line, pipe) != nullptr)
        written += line;
    ASSERT_EQ(::pclose(pipe), 0) << written;

    struct LogCase {
        const char* name;
        std::uint32_t flags;
    } const cases[] = {
        {"tp_good_20", 0},
        {"tp_good_1785", 0},
        {"etp_good_2000", 0},
        {"etp_good_6000", 0},
        {"tp_wrong_sequence", TpFlag::kWrongSequenceNumber},
        {"tp_late_packet", TpFlag::kTimeout},
        {"tp_bad_padding", TpFlag::kPaddingNotFF},
        {"tp_abort", TpFlag::kAbort | TpFlag::kNotEnoughPackets},
        {"tp_cts_hold_past", TpFlag::kTimeout},
        {"etp_dpo_offset", EtpFlag::kDataPacketOffsetInvalid},
        {"etp_skipped_dpo", EtpFlag::kDataPacketOffsetSkipped},
        {"etp_rts_1785", EtpFlag::kRequestToSendInvalid},
        {"etp_bad_padding", EtpFlag::kPaddingNotFF},
    };
    for (const LogCase& c : cases) {
        std::ifstream in(folder / (std::string(c.name) + ".log"));
        ASSERT_TRUE(in) << c.name;
        const auto entries = Jov::Sim::ReadCandumpLog(in);
        ASSERT_FALSE(entries.empty()) << c.name;
        const bool extended = std::string(c.name).rfind("etp", 0) == 0;
        auto checker = Checker(extended);
        std::uint32_t firstFlags = 0;
        for (const auto& entry : entries) {
            checker->Feed(FromLog(entry));
            // The watch stops at the first flag; the bit that frame set is the one to name.
            if (firstFlags == 0)
                firstFlags = checker->flags;
        }
        EXPECT_EQ(firstFlags, c.flags) << c.name << ": " << Texts(firstFlags, extended);
        if (c.flags == 0) {
            EXPECT_EQ(checker->state, checker->CompleteState()) << c.name;
        }
    }
}
