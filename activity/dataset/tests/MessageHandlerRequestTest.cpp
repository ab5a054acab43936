// The callbacks of the observer's requests: which messages end a wait, how the item ends (answered,
// refused, timed out, asked again) and which event says so; an answer or refusal from another control
// function, or a refusal to another requester, ends no wait, and a NAME that leaves the address asked
// ends its request's wait; what an item that was never asked leaves in the data set.
#include "DecodingTestSupport.h"
#include "ObserverTestSupport.h"

#include "activity/dataset/ControlFunctionIdentity.h"
#include "activity/dataset/ExceptionCodes.h"
#include "activity/dataset/xmlbinding/Exceptions.h"
#include "activity/dataset/xmlbinding/XercesPlatform.h"
#include "activity/frame/Settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <unistd.h>

#include <xercesc/dom/DOMException.hpp>
#include <xercesc/util/PlatformUtils.hpp>

using namespace ObserverTest;

namespace {

constexpr std::uint8_t kEcu = 0x80;
constexpr std::uint8_t kOther = 0x81;

// The request the sink got for a group (key form) or, for terminal and file-server items, for a
// function code.
J1939Request& GroupRequest(ObserverFixture& f, std::uint32_t key)
{
    for (J1939Request& r : f.sink.requests) {
        const auto& d = r.Message().InlineData();
        if (r.Message().PduFormat() == 0xEA && (std::uint32_t{d[0]} << 16 | std::uint32_t{d[1]} << 8) == key)
            return r;
    }
    throw std::runtime_error("no request for that group");
}

J1939Request& FunctionRequest(ObserverFixture& f, std::uint8_t pf, std::uint8_t function)
{
    for (J1939Request& r : f.sink.requests)
        if (r.Message().PduFormat() == pf && r.Message().InlineData()[0] == function)
            return r;
    throw std::runtime_error("no request for that function");
}

// The request as the queue sends it when its turn comes: addressed then.
J1939Request& Sent(J1939Request& request)
{
    if (!request.Address())
        throw std::runtime_error("the request has nowhere to go");
    return request;
}

struct MatchCase {
    const char* what;
    std::uint32_t requestKey;
    J1939Message message;
    bool matches;
    std::uint32_t item;
    std::uint32_t pendingAfter, failedAfter, answeredAfter; // of `item`
    std::vector<LoggedEvent> events;
};

std::vector<MatchCase> MatchCases()
{
    const std::uint32_t sw = RequestedItem::kSoftwareIdentification;
    const std::uint32_t cc = RequestedItem::kComplianceCertification;
    const std::uint32_t lang = RequestedItem::kLanguage;
    return {
        {"refusal names the group", 0xDAFE00, Nack(kEcu, 0xDAFE00), true, sw, 0, sw, 0, {{562, 0, " @ 128"}}},
        {"access denied", 0xDAFE00, Nack(kEcu, 0xDAFE00, 2), true, sw, 0, sw, 0, {{562, 0, " @ 128"}}},
        {"cannot respond: asked once more", 0xDAFE00, Nack(kEcu, 0xDAFE00, 3), true, sw, sw, 0, 0, {}},
        {"refusal to another requester", 0xDAFE00, Nack(kEcu, 0xDAFE00, 1, 8, 0x6C), false, sw, sw, 0, 0, {}},
        {"access denied to another requester", 0xDAFE00, Nack(kEcu, 0xDAFE00, 2, 8, 0x6C), false, sw, sw, 0, 0, {}},
        {"cannot respond to another requester", 0xDAFE00, Nack(kEcu, 0xDAFE00, 3, 8, 0x6C), false, sw, sw, 0, 0, {}},
        {"positive acknowledgement", 0xDAFE00, Nack(kEcu, 0xDAFE00, 0), false, sw, sw, 0, 0, {}},
        {"control byte 4", 0xDAFE00, Nack(kEcu, 0xDAFE00, 4), false, sw, sw, 0, 0, {}},
        {"refusal of 7 bytes", 0xDAFE00, Nack(kEcu, 0xDAFE00, 1, 7), false, sw, sw, 0, 0, {}},
        {"refusal from another address", 0xDAFE00, Nack(kOther, 0xDAFE00), false, sw, sw, 0, 0, {}},
        {"refusal of another group", 0xDAFE00, Nack(kEcu, 0xC5FD00), false, sw, sw, 0, 0, {{561, 0, " @ 128"}}},
        {"answer", 0xDAFE00, Broadcast(0xFEDA, kEcu, {1, 'A', '*'}), true, sw, 0, 0, sw, {}},
        {"answer from another address", 0xDAFE00, Broadcast(0xFEDA, kOther, {1, 'A', '*'}), false, sw, sw, 0, 0, {}},
        {"refusal of certification", 0x42FD00, Nack(kEcu, 0x42FD00), true, cc, 0, cc, 0, {{567, 0, " @ 128"}}},
        {"time and date is not certification", 0x42FD00, Broadcast(0xFEE6, kEcu, {1, 2, 3, 4, 5, 6, 7, 8}), false, cc, cc, 0, 0, {}},
        {"language by process data", 0x0FFE00, Message(0xCB00, kEcu, 0xF9, {0x13, 'e', 'n'}), true, lang, 0, 0, lang, {}},
        {"language as its own group", 0x0FFE00, Broadcast(0xFE0F, kEcu, {'e', 'n', 0x40, 0, 0, 0, 0xFF, 0xFF}), true, lang, 0, 0, lang, {}},
        {"language of another address", 0x0FFE00, Broadcast(0xFE0F, kOther, {'e', 'n'}), false, lang, lang, 0, 0, {}},
        {"refusal of language", 0x0FFE00, Nack(kEcu, 0x0FFE00), true, lang, 0, lang, 0, {{568, 0, " @ 128"}}},
    };
}

} // namespace

TEST(MessageHandlerRequests, GroupMatchersSettleTheirItem)
{
    for (const MatchCase& c : MatchCases()) {
        SCOPED_TRACE(c.what);
        ObserverFixture f;
        f.Dispatch(Claim(Name(SampleName()), kEcu));
        J1939Request& request = Sent(GroupRequest(f, c.requestKey));
        EXPECT_EQ(request.Matches(c.message), c.matches);
        const ControlFunctionRecord& r = f.Record(0);
        EXPECT_EQ(r.pendingItems & c.item, c.pendingAfter);
        EXPECT_EQ(r.failedItems & c.item, c.failedAfter);
        EXPECT_EQ(r.answeredItems & c.item, c.answeredAfter);
        EXPECT_EQ(f.logger.Events(), c.events);
        // A time-out after the item ended says nothing; one while it is pending fails it.
        f.logger.Clear();
        request.OnTimeout();
        EXPECT_EQ(f.logger.Events().size(), c.pendingAfter ? 1u : 0u);
        EXPECT_FALSE(request.NeedsSending());
    }
}

TEST(MessageHandlerRequests, RefusalOutsideAWaitFailsTheItemAndLaterTimeOutIsSilent)
{
    ObserverFixture f;
    f.Dispatch(Claim(Name(SampleName()), kEcu));
    f.Dispatch(Nack(kEcu, 0x08FE00));
    EXPECT_EQ(f.logger.Events(), (std::vector<LoggedEvent>{{564, 0, " @ 128"}}));
    EXPECT_EQ(f.Record(0).failedItems, RequestedItem::kRequiredTractorFacilities);
    EXPECT_FALSE(f.Record(0).IsPending(RequestedItem::kRequiredTractorFacilities));
    J1939Request& request = GroupRequest(f, 0x08FE00);
    EXPECT_FALSE(request.NeedsSending());
    request.OnTimeout();
    EXPECT_EQ(f.logger.Events().size(), 1u);
}

TEST(MessageHandlerRequests, TimeOutsOfTheElevenGroupsInQueueOrder)
{
    ObserverFixture f;
    f.Dispatch(Claim(Name(SampleName()), kEcu));
    for (J1939Request& r : f.sink.requests)
        Sent(r).OnTimeout();
    const std::vector<std::int32_t> expected{612, 613, 614, 615, 616, 608, 609, 610, 611, 617, 618};
    EXPECT_EQ(f.logger.Codes(), expected);
    for (const LoggedEvent& e : f.logger.Events())
        EXPECT_EQ(e.text, " @ 128");
    EXPECT_EQ(f.Record(0).failedItems, 0x181FFu);
    EXPECT_EQ(f.Record(0).pendingItems, 0u);
    EXPECT_FALSE(NoRequestOpen(f.records));
}

TEST(MessageHandlerRequests, TerminalItemsOncePerRecordAnsweredOnlyByTheirFunctionFromTheTerminal)
{
    ObserverFixture f;
    f.Dispatch(Claim(Name(SampleName()), kEcu));
    const std::size_t groups = f.sink.requests.size();
    f.Dispatch(Message(0xE600, kEcu, 255, {0xFE, 0x26, 0, 0, 0, 0, 0x10, 0xD1}));
    EXPECT_EQ(f.logger.Events(), (std::vector<LoggedEvent>{{544, 0, " @ 128"}}));
    ASSERT_EQ(f.sink.requests.size(), groups + 4);
    const std::uint8_t functions[] = {0xC0, 0xC2, 0xC3, 0xC7};
    for (std::size_t i = 0; i < 4; ++i) {
        const J1939Message& m = f.sink.requests[groups + i].Message();
        EXPECT_EQ(m.Header(), 0x0600E700u);
        EXPECT_EQ(m.Destination(), kEcu);
        EXPECT_EQ(std::vector<std::uint8_t>(m.Data().begin(), m.Data().end()),
                  (std::vector<std::uint8_t>{functions[i], 0, 0, 0, 0, 0, 0, 0}));
    }
    EXPECT_EQ(f.Record(0).vtBusyCodes, 0x10);
    EXPECT_EQ(f.Record(0).vtFunctionCode, 0xD1);

    // A terminal that is also a task controller changes type at each status, but is reported and
    // asked once.
    f.Dispatch(Message(0xCB00, kEcu, 255, {0xFE, 0xFF, 0xFF, 0xFF, 0, 0x80, 0, 0xFF}));
    EXPECT_EQ(f.Record(0).type, ControlFunctionType::kTaskController);
    f.Dispatch(Message(0xE600, kEcu, 255, {0xFE, 0x26, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(f.Record(0).type, ControlFunctionType::kVirtualTerminal);
    EXPECT_EQ(f.sink.requests.size(), groups + 4);
    EXPECT_EQ(f.logger.Codes(), std::vector<std::int32_t>{544});

    J1939Request& memory = Sent(FunctionRequest(f, 0xE7, 0xC0));
    EXPECT_FALSE(memory.Matches(Nack(kEcu, 0xE700))) << "refusals end no terminal wait";
    EXPECT_FALSE(memory.Matches(Message(0xE600, kOther, kEcu, {0xC0, 4, 0, 0, 0x40, 0, 0, 0})));
    EXPECT_FALSE(memory.Matches(Message(0xE600, kEcu, 0xF9, {0xC2, 4, 0, 0, 0x40, 0, 0, 0})));
    EXPECT_TRUE(f.Record(0).IsPending(RequestedItem::kVtGetMemory));
    EXPECT_TRUE(memory.Matches(Message(0xE600, kEcu, 0xF9, {0xC0, 4, 0, 0, 0x40, 0, 0, 0})));
    EXPECT_EQ(f.Record(0).vtVersion, 4);
    EXPECT_TRUE((f.Record(0).answeredItems & RequestedItem::kVtGetMemory) != 0);

    // A request goes to the address the terminal has when it is sent, and its time-out names that one.
    f.logger.Clear();
    J1939Request hardware = Sent(FunctionRequest(f, 0xE7, 0xC7));
    hardware.OnTimeout();
    f.Dispatch(Claim(Name(SampleName()), 0x90));
    J1939Request fonts = Sent(FunctionRequest(f, 0xE7, 0xC3));
    EXPECT_EQ(fonts.Message().Destination(), 0x90);
    fonts.OnTimeout();
    EXPECT_EQ(f.logger.Events(), (std::vector<LoggedEvent>{{612, 0, " @ 128"}, {612, 0, " @ 144"}}));
}

// A control function left without answering and another NAME claimed its address: what comes from the
// address answers the newcomer, not the requests of the one that left. Those requests are over (their
// NAME is no longer where they went) with no time-out, and so are not sent those whose turn comes after
// it left; all of their items stay pending until its NAME claims again, and are asked there.
TEST(MessageHandlerRequests, RequestsOfAControlFunctionWhoseAddressAnotherNameTookAreNotAnsweredByIt)
{
    ObserverFixture f;
    f.Dispatch(Claim(Name(SampleName(1000)), kEcu));
    f.Dispatch(Message(0xE600, kEcu, 255, {0xFE, 0x26, 0, 0, 0, 0, 0, 0}));
    // Copies: the newcomer's requests grow the list.
    J1939Request software = Sent(GroupRequest(f, 0xDAFE00));
    J1939Request memory = Sent(FunctionRequest(f, 0xE7, 0xC0));
    f.Dispatch(Claim(Name(SampleName(1000, 131)), kEcu));
    ASSERT_EQ(f.records.size(), 2u);
    EXPECT_TRUE(software.Matches(Broadcast(0xFEDA, kEcu, {1, 'N', '*'}))) << "its NAME left: the wait is over";
    EXPECT_TRUE(memory.Matches(Message(0xE600, kEcu, 0xF9, {0xC0, 4, 0, 0, 0x40, 0, 0, 0})));
    const std::uint32_t asked = RequestedItem::kSoftwareIdentification | RequestedItem::kVtGetMemory;
    EXPECT_EQ(f.Record(0).answeredItems, 0u);
    EXPECT_EQ(f.Record(0).pendingItems & asked, asked);
    EXPECT_EQ(f.Record(1).answeredItems, asked);
    f.logger.Clear();
    software.OnTimeout();
    memory.OnTimeout();
    EXPECT_EQ(f.logger.Events(), std::vector<LoggedEvent>{});
    EXPECT_EQ(f.Record(0).failedItems & asked, 0u);

    J1939Request hardware = FunctionRequest(f, 0xE7, 0xC7);
    EXPECT_TRUE(hardware.NeedsSending());
    EXPECT_FALSE(hardware.Address()) << "it has nowhere to go";
    EXPECT_TRUE(f.Record(0).IsPending(RequestedItem::kVtGetHardware));
    const std::size_t queued = f.sink.requests.size();
    f.Dispatch(Claim(Name(SampleName(1000)), 0x83));
    ASSERT_EQ(f.sink.requests.size(), queued + 3) << "each asked again, once";
    std::vector<std::pair<std::uint8_t, std::uint8_t>> again; // first data byte, destination
    for (std::size_t i = queued; i < f.sink.requests.size(); ++i) {
        J1939Request& r = Sent(f.sink.requests[i]);
        again.emplace_back(r.Message().InlineData()[0], r.Message().Destination());
    }
    // The group (PGN 0xFEDA, lowest byte first) first, then the terminal's items in their order.
    EXPECT_EQ(again, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0xDA, 0x83}, {0xC0, 0x83}, {0xC7, 0x83}}));
    EXPECT_EQ(f.logger.Events(), std::vector<LoggedEvent>{});
}

TEST(MessageHandlerRequests, FileServerItemsAfterTheFirstStatusTimeOutWith612)
{
    ObserverFixture f;
    f.Dispatch(Claim(Name(SampleName()), kEcu));
    const std::size_t groups = f.sink.requests.size();
    f.Dispatch(Message(0xAB00, kEcu, 255, {0x00, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    f.Dispatch(Message(0xAB00, kEcu, 255, {0x00, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(f.sink.requests.size(), groups + 2);
    for (std::size_t i = 0; i < 2; ++i) {
        const J1939Message& m = f.sink.requests[groups + i].Message();
        EXPECT_EQ(m.Header(), 0x0600AA00u);
        EXPECT_EQ(m.Destination(), kEcu);
        EXPECT_EQ(m.InlineData()[0], i == 0 ? 0x01 : 0x10);
        Sent(f.sink.requests[groups + i]).OnTimeout();
    }
    EXPECT_EQ(f.logger.Events(), (std::vector<LoggedEvent>{{612, 0, " @ 128"}, {612, 0, " @ 128"}}));
    EXPECT_EQ(f.Record(0).failedItems, RequestedItem::kFsGetProperties | RequestedItem::kFsGetCurrentDirectory);
}

TEST(MessageHandlerRequests, SettingsAreReadOnceByTheConstructor)
{
    const auto path = std::filesystem::temp_directory_path() / ("observer-settings-" + std::to_string(::getpid()) + ".ini");
    std::ofstream(path) << "[Config]\r\nIsoBusResponseTimeout=250\r\nUseBlockingMessageTasks=0\r\n";
    SetSettingsFilePathForTesting(ToWideString(path.string()));
    ObserverFixture f;
    std::filesystem::remove(path);
    f.Dispatch(Claim(Name(SampleName()), kEcu));
    ASSERT_FALSE(f.sink.requests.empty());
    EXPECT_EQ(f.sink.requests[0].TimeoutMs(), 250);
    EXPECT_FALSE(f.sink.requests[0].IsBlocking());
}

namespace {

// Throws what it is told to from the time-and-date handler, which a matcher reaches through Dispatch.
class ThrowingHandler final : public MessageHandler {
public:
    using MessageHandler::MessageHandler;
    std::function<void()> thrower;
    void OnTimeDate(const J1939Message& message) override
    {
        MessageHandler::OnTimeDate(message);
        thrower();
    }
};

struct ExceptionCase {
    std::function<void()> thrower;
    std::int32_t code;
    std::string text;
};

} // namespace

TEST(MessageHandlerRequests, AnExceptionInACallbackIsLoggedWithItsCodeAndTheWaitStillEnds)
{
    const ExceptionCase cases[] = {
        {[] { throw Jov::XmlBinding::CXmlException("xml"); }, 192, "xml"},
        {[] { throw xercesc::DOMException(xercesc::DOMException::NOT_FOUND_ERR); }, 194, ""},
        {[] { throw Jov::XmlBinding::InvalidOperationException("missing"); }, 195, "missing"},
        {[] { throw Jov::XmlBinding::Error("internal"); }, 196, "internal"},
        {[] { throw std::out_of_range("range"); }, 197, "range"},
        {[] { throw 42; }, 198, "Unknown exception"},
    };
    for (const ExceptionCase& c : cases) {
        SCOPED_TRACE(c.code);
        ObserverFixture f;
        ThrowingHandler handler(f.logger, &f.sink, f.bus, f.records, f.lock);
        handler.thrower = c.thrower;
        {
            std::lock_guard guard(f.lock);
            handler.Dispatch(Claim(Name(SampleName()), kEcu));
        }
        J1939Request& request = Sent(GroupRequest(f, 0xE6FE00));
        EXPECT_TRUE(request.Matches(Broadcast(0xFEE6, kEcu, {1, 2, 3, 4, 5, 6, 7, 8})));
        const auto events = f.logger.Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].code, c.code);
        if (!c.text.empty()) {
            EXPECT_EQ(events[0].text, c.text);
        }
        EXPECT_TRUE((f.Record(0).answeredItems & RequestedItem::kTimeDate) != 0);
    }
}

TEST(MessageHandlerRequests, XercesXmlExceptionMapsTo193)
{
    Jov::XmlBinding::XercesPlatform platform;
    try {
        throw xercesc::XMLPlatformUtilsException(__FILE__, __LINE__, xercesc::XMLExcepts::CPtr_PointerIsZero);
    } catch (...) {
        EXPECT_EQ(NetworkCheckExceptionCode(std::current_exception(), nullptr), 193);
    }
}

namespace {

// NAMEs as their claim frames carry them (lowest byte first): manufacturer code 1100, 1101, 1111,
// 1112 and 1191, each a self-configurable control function of its own entry.
const std::string kN1100 = "BC15818900800CA0", kN1101 = "BD15A18900800CA0", kN1111 = "C715E18A00800CA0",
                  kN1112 = "C815018B00800CA0", kN1191 = "1716E19400800CA0";

std::uint64_t NameOf(const std::string& claimData)
{
    return NameInData(Frame("18EEFFFE#" + claimData));
}

// The request queue's part, played step by step on the requests the sink got (copies: a callback may
// queue more). Each frame read is stamped 1 ms after the one before. Each step is one of:
//   "18EEFF51#..."  the check's worker hands the frame on to the observer (with more than 8 data bytes:
//                   the whole message of a transfer, as the library hands it on);
//   "own claim", "own claim FA" the check's library claims (at that address), as its echo shows;
//   "own lost"      the check's library finds its claim lost (a write failed);
//   "ask FEDA"      the oldest request not yet taken for that group is sent, as its turn has come;
//   "> 18EEFF51#..." the waiting request's matcher gets the frame the wait read, then the wait asks
//                   whether the request is still wanted;
//   "poll"          the wait, having read nothing, asks whether the request is still wanted;
//   "timeout"       the waiting request times out;
//   "rest", "rest FEDA" every request not yet taken (for that group) is sent in queue order, none
//                   waited for.
// What went over the bus and how each wait ended is written down in `lines`.
class QueuePlay {
public:
    explicit QueuePlay(ObserverFixture& f) : m_f(f) {}

    void Run(const std::vector<std::string>& steps)
    {
        for (const std::string& step : steps)
            Step(step);
    }

    void Step(const std::string& step)
    {
        if (step.starts_with("ask ")) {
            Take(Next(step.substr(4)), true);
        } else if (step.starts_with("> ")) {
            if (!m_waiting)
                lines.push_back("nothing waits");
            else if (m_waiting->Matches(Read(step.substr(2))))
                End("wait ends");
            else
                Poll();
        } else if (step == "poll") {
            Poll();
        } else if (step == "timeout") {
            if (m_waiting)
                m_waiting->OnTimeout();
            End("timed out");
        } else if (step.starts_with("rest")) {
            const std::string group = step.size() > 5 ? step.substr(5) : "";
            for (std::optional<std::size_t> i; (i = Next(group));)
                Take(*i, false);
        } else if (step.starts_with("own claim")) {
            if (step.size() > 10)
                m_f.sink.ownAddress = static_cast<std::uint8_t>(std::stoul(step.substr(10), nullptr, 16));
            m_f.sink.ownClaimStamp = m_stamp += kStampStep;
        } else if (step == "own lost") {
            m_f.sink.ownAddress.reset();
        } else {
            m_f.Dispatch(Read(step));
        }
    }

    std::vector<std::string> lines;

private:
    static constexpr std::uint32_t kStampStep = 1000;
    J1939Message Read(const std::string& frame)
    {
        J1939Message message = Frame(frame, true);
        message.SetTimeStamp(m_stamp += kStampStep);
        return message;
    }
    static std::string GroupOf(const J1939Request& r)
    {
        const auto& d = r.Message().InlineData();
        char text[8];
        std::snprintf(text, sizeof text, "%02X%02X", d[1], d[0]);
        return text;
    }
    std::optional<std::size_t> Next(const std::string& group)
    {
        for (std::size_t i = 0; i < m_f.sink.requests.size(); ++i)
            if (!m_taken.count(i) && (group.empty() || GroupOf(m_f.sink.requests[i]) == group))
                return i;
        return std::nullopt;
    }
    void Take(std::optional<std::size_t> index, bool wait)
    {
        if (!index)
            return;
        m_taken.insert(*index);
        J1939Request request = m_f.sink.requests[*index];
        if (!request.NeedsSending() || !request.Address()) {
            lines.push_back(GroupOf(request) + " not sent");
            return;
        }
        char text[24];
        std::snprintf(text, sizeof text, "%s to 0x%02X", GroupOf(request).c_str(), request.Message().Destination());
        lines.push_back(text);
        if (wait)
            m_waiting = request;
    }
    void Poll()
    {
        if (m_waiting && !m_waiting->NeedsSending())
            End("wait ends, no longer wanted");
    }
    void End(const std::string& how)
    {
        lines.push_back(how);
        m_waiting.reset();
    }

    ObserverFixture& m_f;
    std::uint32_t m_stamp = 0;
    std::set<std::size_t> m_taken;
    std::optional<J1939Request> m_waiting;
};

// "FEDA to 0x51" for each group.
std::vector<std::string> To(std::uint8_t address, const std::vector<std::string>& groups)
{
    std::vector<std::string> lines;
    for (const std::string& g : groups) {
        char text[24];
        std::snprintf(text, sizeof text, "%s to 0x%02X", g.c_str(), address);
        lines.push_back(text);
    }
    return lines;
}

std::vector<std::string> Joined(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The eleven groups in queue order, and the ten besides software identification.
const std::vector<std::string> kGroups{"FE08", "FE09", "FEE6", "FD42", "FE0F", "FEEC", "FDC5", "FEDA", "FD32", "FC8E", "FC8D"};
const std::vector<std::string> kOtherGroups{"FE08", "FE09", "FEE6", "FD42", "FE0F", "FEEC", "FDC5", "FD32", "FC8E", "FC8D"};

std::string ItemState(const ControlFunctionRecord& r, std::uint32_t item)
{
    if ((r.answeredItems & item) && (r.failedItems & item))
        return "answered and failed";
    if (r.answeredItems & item)
        return "answered";
    if (r.failedItems & item)
        return "failed";
    return r.IsPending(item) ? "pending" : "never queued";
}

// Plays `steps` on the fixture's fresh observer: what went over the bus and the events must be these.
void ExpectPlay(ObserverFixture& f, const std::vector<std::string>& steps, const std::vector<std::string>& lines,
                const std::vector<LoggedEvent>& events)
{
    QueuePlay play(f);
    play.Run(steps);
    EXPECT_EQ(play.lines, lines);
    EXPECT_EQ(f.logger.Events(), events);
}

// The record of the NAME in that claim data, or null.
ControlFunctionRecord* RecordNamed(ObserverFixture& f, const std::string& claimData)
{
    for (const auto& r : f.records)
        if (r->name == NameOf(claimData))
            return r.get();
    return nullptr;
}

} // namespace

// Frames a real network carries while the check asks, each row from a fresh observer: a control
// function that leaves the address asked while its request waits, and acknowledgements of software
// identification sent to the check and to another tool at 0x6C. "software" is the end of the software
// identification item of the NAME named by `subject`.
TEST(MessageHandlerRequests, AWaitEndsWhenItsNameLeavesAndAnAcknowledgementCountsOnlyForTheRequesterItNames)
{
    const std::string n1101At50 = "18EEFF50#" + kN1101, n1191At6D = "18EEFF6D#" + kN1191;
    const std::string answerAt51 = "18FEDA51#014E313130312A", answerAt6D = "18FEDA6D#014E313139312A"; // "\1N1101*", "\1N1191*"
    const std::string cannotRespondToCheck = "18E8FF6D#03FFFFFFF9DAFE00";
    struct Case {
        const char* what;
        std::vector<std::string> steps;
        std::string subject;
        std::vector<std::string> lines;
        std::vector<LoggedEvent> events;
        std::string software;
    } const cases[] = {
        {"N1101 claims 0x51 half a millisecond after it was asked at 0x50",
         {n1101At50, "ask FEDA", "> 18EEFF51#" + kN1101, "ask FEDA", "> " + answerAt51, "rest"},
         kN1101, Joined({{"FEDA to 0x50", "wait ends", "FEDA to 0x51", "wait ends"}, To(0x51, kOtherGroups)}), {}, "answered"},
        {"N1100 takes 0x50 while N1101 is asked there, and N1101 moves to 0x51",
         {n1101At50, "ask FEDA", "> 18EEFF50#" + kN1100, "18EEFF51#" + kN1101, "rest FEDA", "18FEDA50#014E313130302A", answerAt51},
         kN1101, {"FEDA to 0x50", "wait ends", "FEDA to 0x50", "FEDA to 0x51"}, {}, "answered"},
        {"N1101 sends Cannot Claim while asked, and claims 0x52 later",
         {n1101At50, "ask FEDA", "> 18EEFFFE#" + kN1101, "rest FEDA", "18EEFF52#" + kN1101, "rest FEDA", "18FEDA52#014E313130312A"},
         kN1101, {"FEDA to 0x50", "wait ends", "FEDA to 0x52"}, {}, "answered"},
        {"the check's worker hands on N1101's claim of 0x51 just after the request left",
         {n1101At50, "ask FEDA", "18EEFF51#" + kN1101, "poll", "rest FEDA", answerAt51},
         kN1101, {"FEDA to 0x50", "wait ends, no longer wanted", "FEDA to 0x51"}, {}, "answered"},
        {"the request times out after N1101 moved",
         {n1101At50, "ask FEDA", "18EEFF51#" + kN1101, "timeout", "rest FEDA", answerAt51},
         kN1101, {"FEDA to 0x50", "timed out", "FEDA to 0x51"}, {}, "answered"},
        {"an answer from the address N1101 left is N1100's",
         {n1101At50, "ask FEDA", "> 18EEFF50#" + kN1100, "18FEDA50#014E313130302A", "rest FEDA"},
         kN1101, {"FEDA to 0x50", "wait ends", "FEDA not sent"}, {}, "pending"},
        {"another tool at 0x6C is told Cannot Respond before the check asks",
         {n1191At6D, "18E8FF6D#03FFFFFF6CDAFE00", "ask FEDA", "> " + answerAt6D, "rest FEDA"},
         kN1191, {"FEDA to 0x6D", "wait ends"}, {}, "answered"},
        {"another tool at 0x6C is denied access while the check's request waits",
         {n1191At6D, "ask FEDA", "> 18E8FF6D#02FFFFFF6CDAFE00", "> " + answerAt6D},
         kN1191, {"FEDA to 0x6D", "wait ends"}, {}, "answered"},
        {"Cannot Respond to the check asks once more, after the NAME's other items",
         {n1191At6D, "ask FEDA", "> " + cannotRespondToCheck, "rest", answerAt6D},
         kN1191, Joined({{"FEDA to 0x6D", "wait ends"}, To(0x6D, kOtherGroups), {"FEDA to 0x6D"}}), {}, "answered"},
        {"a second Cannot Respond to the check refuses",
         {n1191At6D, "ask FEDA", "> " + cannotRespondToCheck, "ask FEDA", "> " + cannotRespondToCheck, "rest FEDA"},
         kN1191, {"FEDA to 0x6D", "wait ends", "FEDA to 0x6D", "wait ends"}, {{562, 0, " @ 109"}}, "failed"},
        {"a refusal to the check refuses at once",
         {n1191At6D, "ask FEDA", "> 18E8FF6D#01FFFFFFF9DAFE00", "rest FEDA"},
         kN1191, {"FEDA to 0x6D", "wait ends"}, {{562, 0, " @ 109"}}, "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ObserverFixture f;
        ExpectPlay(f, c.steps, c.lines, c.events);
        ControlFunctionRecord* subject = RecordNamed(f, c.subject);
        ASSERT_NE(subject, nullptr);
        EXPECT_EQ(ItemState(*subject, RequestedItem::kSoftwareIdentification), c.software);
    }
}

// At the end of a check each item keeps the status that tells how it ended: "OK" answered,
// "NotAvailable" asked and not answered (or refused), "NotCollected" queued and never sent; an item
// never queued keeps the skeleton's status.
TEST(MessageHandlerRequests, AnItemQueuedAndNeverSentIsNotCollected)
{
    const std::vector<std::string> part12 = {"ISO11783Part12", "ecuSoftwareIdentificaton"};
    const std::vector<std::string> part7 = {"ISO11783Part7", "TimeDate"};
    const std::vector<std::string> fsProperties = {"ISO11783Part13", "FileServerInformation", "FSProperties"};
    const std::string fsStatus = "18ABFF6F#0000FFFFFFFFFFFF";
    struct Case {
        const char* what;
        std::vector<std::string> steps;
        std::string subject;
        std::string software, timeDate, fs; // Status of each; "-" where the section is not there
    } const cases[] = {
        {"N1111 left for good before its turn: N1112 took 0x60",
         {"18EEFF60#" + kN1111, "18EEFF60#" + kN1112, "rest"}, kN1111, "NotCollected", "NotCollected", "-"},
        {"the one that took its address was asked and answered nothing", {"18EEFF60#" + kN1111, "18EEFF60#" + kN1112, "rest"},
         kN1112, "NotAvailable", "NotAvailable", "-"},
        {"N1111 lost its address to N1112 while asked, and sent Cannot Claim",
         {"18EEFF60#" + kN1111, "ask FEDA", "> 18EEFF60#" + kN1112, "18EEFFFE#" + kN1111, "rest"},
         kN1111, "NotAvailable", "NotCollected", "-"},
        {"the check ended before N1111's turn", {"18EEFF60#" + kN1111}, kN1111, "NotCollected", "NotCollected", "-"},
        {"N1111 answered one item, was asked another, and ended before the rest",
         {"18EEFF60#" + kN1111, "ask FEDA", "> 18FEDA60#014E313131312A", "ask FEE6", "timeout"},
         kN1111, "OK", "NotAvailable", "-"},
        {"a file server whose items were queued and never sent",
         {"18EEFF6F#" + kN1191, fsStatus}, kN1191, "NotCollected", "NotCollected", "NotCollected"},
        {"a file server asked for its properties", {"18EEFF6F#" + kN1191, fsStatus, "rest"}, kN1191, "NotAvailable",
         "NotAvailable", "NotAvailable"},
        {"N1111 only ever sent Cannot Claim: nothing was queued", {"18EEFFFE#" + kN1111}, kN1111, "NotAvailable",
         "NotAvailable", "-"},
        // NAMEs that differ in the identity number only share one entry.
        {"N1111 was asked, and a NAME of its entry claimed too late to be asked",
         {"18EEFF60#" + kN1111, "rest", "18EEFF61#C815E18A00800CA0"}, kN1111, "NotAvailable", "NotAvailable", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ObserverFixture f;
        QueuePlay play(f);
        play.Run(c.steps);
        f.observer->MarkUnsentItemsNotCollected();
        const auto entry = FindEntry(f.bus, NameOf(c.subject));
        ASSERT_TRUE(entry);
        const auto status = [&](const std::vector<std::string>& path) {
            const auto* element = Path(entry->GetNode(), path);
            return element ? AttributeText(element, "Status") : "-";
        };
        EXPECT_EQ(status(part12), c.software);
        EXPECT_EQ(status(part7), c.timeDate);
        EXPECT_EQ(status(fsProperties), c.fs);
    }
}


namespace {

// NAMEs of manufacturer codes 1637, 1638, 1643 and 1645 (a lower code outranks a higher one).
const std::string kN1637 = "BC15A1CC00800CA0", kN1638 = "BC15C1CC00800CA0", kN1643 = "BC1561CD00800CA0",
                  kN1645 = "BC15A1CD00800CA0";

// Software identification of one field, "<text>*", from `source` (a whole message when it is longer than
// 8 bytes).
std::string SoftwareFrom(std::uint8_t source, const std::string& text)
{
    char head[16];
    std::snprintf(head, sizeof head, "18FEDA%02X#01", source);
    std::string frame = head;
    for (char c : text + "*") {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(c));
        frame += hex;
    }
    return frame;
}

std::string SoftwareText(const ISO11783_DataSet::ISO11783Part2& bus, const std::string& name)
{
    const auto entry = FindEntry(bus, NameOf(name));
    if (!entry)
        return "no entry";
    const auto* software = Path(entry->GetNode(), {"ISO11783Part12", "ecuSoftwareIdentificaton"});
    const std::string text = software ? AttributeText(software, "ecuSoftwareIdentification") : "<missing attribute>";
    return text == "<missing attribute>" ? "-" : text;
}

} // namespace

// Frames a real network carries while the check asks, each row from a fresh observer: a transfer (RTS
// to the check, or BAM) whose sender's address another NAME claims before or after the message is
// whole, the check's own address taken by another tool and claimed again, acknowledgements of the
// older layout (no requester in byte 4), and a control function that keeps moving while it is asked.
// For each NAME named: how its software identification item ended, and what its entry holds.
// A file server's answer is a function of the answer group, so its matcher must tell whose the message is
// before the dispatch takes the announcement.
TEST(MessageHandlerRequests, AFileServerAnswerWhoseSendersAddressChangedHandsAnswersNothing)
{
    ObserverFixture f;
    // N1643 at 0x30 answers Get Current Directory (14 bytes) by RTS; N1191 claims 0x30 and N1643 takes it
    // back before the rest of the first answer comes.
    const std::string directory = "18ABF930#10000000FF0400" "2F6162632F";
    ExpectPlay(f,
               {"18EEFF30#" + kN1643, "18ABFF30#00000000FFFFFFFF", "ask 0010", "> 1CECF930#100E0002FF00AB00",
                "> 18EEFF30#" + kN1191, "18EEFF30#" + kN1643, "ask 0010", "> " + directory, "timeout"},
               {"0010 to 0x30", "wait ends", "0010 to 0x30", "timed out"}, {{612, 0, " @ 48"}});
    const ControlFunctionRecord* record = RecordNamed(f, kN1643);
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->answeredItems & RequestedItem::kFsGetCurrentDirectory);
}

TEST(MessageHandlerRequests, ATransferIsItsAnnouncersAndTheChecksAddressCountsWhileItsClaimStands)
{
    const std::string n1643At2D = "18EEFF2D#" + kN1643, n1638At2D = "18EEFF2D#" + kN1638;
    const std::string n1645At2F = "18EEFF2F#" + kN1645, n1637At2F = "18EEFF2F#" + kN1637;
    // 20 bytes in three packets, announced to the check (RTS) and to everyone (BAM).
    const std::string rts = "1CECF92D#10140003FFDAFE00", bam = "1CECFF2F#20140003FFDAFE00";
    const std::string sw1643 = SoftwareFrom(0x2D, "N1643 SW 7.7.7.7.7"), sw1645 = SoftwareFrom(0x2F, "N1645 SW 7.7.7.7.7");
    const std::string sw1643At2E = SoftwareFrom(0x2E, "N1643 AT 2E"), sw1638 = SoftwareFrom(0x2D, "N1638 SW 1.0");
    const std::string sw1637 = SoftwareFrom(0x2F, "N1637 SW 1.0");
    const std::string n1191At6D = "18EEFF6D#" + kN1191, answerAt6D = "18FEDA6D#014E313139312A"; // "\1N1191*"
    struct Item {
        std::string name, state, software;
    };
    struct Case {
        const char* what;
        std::vector<std::string> steps;
        std::vector<std::string> lines;
        std::vector<LoggedEvent> events;
        std::vector<Item> items;
    } const cases[] = {
        {"RTS/CTS: N1638 claims 0x2D after the second packet; N1643 sends the rest and claims 0x2E",
         {n1643At2D, "ask FEDA", "> " + rts, "> " + n1638At2D, sw1643, "18EEFF2E#" + kN1643, "rest FEDA", sw1643At2E,
          "rest FEDA", sw1638},
         {"FEDA to 0x2D", "wait ends", "FEDA to 0x2D", "FEDA to 0x2E"}, {},
         {{kN1643, "answered", "N1643 AT 2E*"}, {kN1638, "answered", "N1638 SW 1.0*"}}},
        {"RTS/CTS: the whole message comes while the request waits, just after N1638's claim",
         {n1643At2D, "ask FEDA", "> " + rts, "18EEFF2D#" + kN1638, "> " + sw1643, "rest FEDA"},
         {"FEDA to 0x2D", "wait ends", "FEDA to 0x2D"}, {},
         {{kN1643, "pending", "-"}, {kN1638, "pending", "-"}}},
        {"RTS/CTS: N1638 claims 0x2D after the last packet",
         {n1643At2D, "ask FEDA", "> " + rts, "> " + sw1643, n1638At2D, "rest FEDA"},
         {"FEDA to 0x2D", "wait ends", "FEDA to 0x2D"}, {},
         {{kN1643, "answered", "N1643 SW 7.7.7.7.7*"}, {kN1638, "pending", "-"}}},
        {"BAM: N1637 claims 0x2F after the first packet",
         {n1645At2F, "ask FEDA", "> " + bam, "> " + n1637At2F, sw1645, "18EEFF30#" + kN1645, "rest FEDA"},
         {"FEDA to 0x2F", "wait ends", "FEDA to 0x2F", "FEDA to 0x30"}, {},
         {{kN1645, "pending", "-"}, {kN1637, "pending", "-"}}},
        {"BAM: N1637 claims 0x2F after the last packet, and answers by BAM itself",
         {n1645At2F, "ask FEDA", "> " + bam, "> " + sw1645, n1637At2F, "rest FEDA", bam, sw1637},
         {"FEDA to 0x2F", "wait ends", "FEDA to 0x2F"}, {},
         {{kN1645, "answered", "N1645 SW 7.7.7.7.7*"}, {kN1637, "answered", "N1637 SW 1.0*"}}},
        {"N1638 announces after its claim: the message is its own",
         {n1643At2D, n1638At2D, rts, sw1638}, {}, {}, {{kN1638, "answered", "N1638 SW 1.0*"}, {kN1643, "pending", "-"}}},
        {"N1643's RTS came to nothing; N1638 claims 0x2D and sends its own (14 bytes) by BAM",
         {n1643At2D, rts, n1638At2D, "1CECFF2D#200E0002FFDAFE00", sw1638}, {}, {},
         {{kN1638, "answered", "N1638 SW 1.0*"}, {kN1643, "pending", "-"}}},
        // One message must not take or overrule the announcement of another transfer of its sender.
        {"N1643 sends by BAM and by RTS at once; the BAM's message is its own, the RTS's, after N1638's claim, nobody's",
         {n1643At2D, "ask FEDA", "> 1CECFF2D#20130003FFDAFE00", "> 1CECF92D#10130003FFDAFE00",
          "> " + SoftwareFrom(0x2D, "N1643 BAM 1.1.1.1"), n1638At2D, SoftwareFrom(0x2D, "N1643 RTS 2.2.2.2"), "rest FEDA",
          sw1638},
         {"FEDA to 0x2D", "wait ends", "FEDA to 0x2D"}, {},
         {{kN1643, "answered", "N1643 BAM 1.1.1.1*"}, {kN1638, "answered", "N1638 SW 1.0*"}}},
        {"N1638 claims 0x2D amid N1643's RTS and announces a BAM of its own: N1643's message is still nobody's",
         {n1643At2D, "ask FEDA", "> " + rts, "> " + n1638At2D, "1CECFF2D#20090002FFDAFE00", sw1643, "rest FEDA", sw1638},
         {"FEDA to 0x2D", "wait ends", "FEDA to 0x2D"}, {},
         {{kN1638, "answered", "N1638 SW 1.0*"}, {kN1643, "pending", "-"}}},
        // The check's own address, 0xF9.
        {"another tool takes 0xF9 while the check asks; refusals naming 0xF9 count for nobody",
         {n1191At6D, "ask FEDA", "> 18EEFFF9#" + kN1100, "18E8FF6D#01FFFFFFF9DAFE00", "18E8FF6D#02FFFFFFF9DAFE00",
          "own claim FA", "rest FEDA", answerAt6D},
         {"FEDA to 0x6D", "wait ends", "FEDA to 0xF9", "FEDA to 0x6D"}, {}, {{kN1191, "answered", "N1191*"}}},
        {"the check's library defends 0xF9 against another tool, then a refusal to 0xF9 counts",
         {n1191At6D, "ask FEDA", "> 18EEFFF9#" + kN1100, "own claim", "18E8FF6D#01FFFFFFF9DAFE00"},
         {"FEDA to 0x6D", "wait ends"}, {{562, 0, " @ 109"}}, {{kN1191, "failed", "-"}}},
        {"a refusal to 0xF9 sent before the check's claim came back counts for nobody",
         {n1191At6D, "18EEFFF9#" + kN1100, "18E8FF6D#01FFFFFFF9DAFE00", "own claim FA", "18E8FF6D#01FFFFFFF9DAFE00",
          "ask FEDA", "> 18E8FF6D#01FFFFFFFADAFE00"},
         {"FEDA to 0x6D", "wait ends"}, {{562, 0, " @ 109"}}, {{kN1191, "failed", "-"}}},
        {"the library finds its claim lost: nothing counts till it claims again",
         {n1191At6D, "own lost", "18E8FF6D#01FFFFFFF9DAFE00", "own claim FA", "ask FEDA", "> " + answerAt6D},
         {"FEDA to 0x6D", "wait ends"}, {}, {{kN1191, "answered", "N1191*"}}},
        // Acknowledgements whose address byte is 0xFF.
        {"NACK of the older layout while the request waits",
         {n1191At6D, "ask FEDA", "> 18E8FF6D#01FFFFFFFFDAFE00", "rest FEDA"},
         {"FEDA to 0x6D", "wait ends"}, {{562, 0, " @ 109"}}, {{kN1191, "failed", "-"}}},
        {"Access Denied of the older layout while the request waits",
         {n1191At6D, "ask FEDA", "> 18E8FF6D#02FFFFFFFFDAFE00", "rest FEDA"},
         {"FEDA to 0x6D", "wait ends"}, {{562, 0, " @ 109"}}, {{kN1191, "failed", "-"}}},
        {"Cannot Respond of the older layout asks once more",
         {n1191At6D, "ask FEDA", "> 18E8FF73#03FFFFFFFFDAFE00", "> 18E8FF6D#03FFFFFFFFDAFE00", "ask FEDA", "> " + answerAt6D},
         {"FEDA to 0x6D", "wait ends", "FEDA to 0x6D", "wait ends"}, {}, {{kN1191, "answered", "N1191*"}}},
        {"a NACK of the older layout while no request waits, or of another group, counts for nobody",
         {n1191At6D, "18E8FF6D#01FFFFFFFFDAFE00", "ask FEDA", "> 18E8FF6D#01FFFFFFFFC5FD00", "> " + answerAt6D},
         {"FEDA to 0x6D", "wait ends"}, {}, {{kN1191, "answered", "N1191*"}}},
        // A control function that switches between 0x14 and 0x15 whenever it is asked.
        {"an item that keeps being cut by moves ends failed after three asks again",
         {"18EEFF14#" + kN1643, "ask FEDA", "> 18EEFF15#" + kN1643, "ask FEDA", "> 18EEFF14#" + kN1643, "ask FEDA",
          "> 18EEFF15#" + kN1643, "ask FEDA", "> 18EEFF14#" + kN1643, "rest FEDA", SoftwareFrom(0x14, "LATE")},
         {"FEDA to 0x14", "wait ends", "FEDA to 0x15", "wait ends", "FEDA to 0x14", "wait ends", "FEDA to 0x15", "wait ends"},
         {{610, 0, " @ 21"}}, {{kN1643, "answered and failed", "LATE*"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ObserverFixture f;
        ExpectPlay(f, c.steps, c.lines, c.events);
        for (const Item& item : c.items) {
            SCOPED_TRACE(item.name);
            const ControlFunctionRecord* record = RecordNamed(f, item.name);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(ItemState(*record, RequestedItem::kSoftwareIdentification), item.state);
            EXPECT_EQ(SoftwareText(f.bus, item.name), item.software);
        }
    }
}
