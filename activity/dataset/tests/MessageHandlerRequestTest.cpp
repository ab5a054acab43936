// The callbacks of the observer's requests: which messages end a wait, how the item ends (answered,
// refused, timed out, asked again) and which event says so; an answer or refusal from another control
// function, or a refusal to another requester, ends no wait, and a NAME that leaves the address asked
// ends its request's wait; what an item that was never asked leaves in the data set.
#include "ObserverTestSupport.h"

#include "activity/dataset/ExceptionCodes.h"
#include "activity/dataset/xmlbinding/Exceptions.h"
#include "activity/dataset/xmlbinding/XercesPlatform.h"
#include "activity/frame/Settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

