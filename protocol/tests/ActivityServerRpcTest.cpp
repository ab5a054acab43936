// IActivityServer on the wire: every procedure's request and reply bytes against the examples written
// in protocol/LocalRpc.md (the document is read here, so it cannot drift from the code), and the client
// stub against the server dispatch over a real socket.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "platform/LocalRpc.h"
#include "protocol/ActivityServerRpc.h"
#include "protocol/ProtocolCodes.h"

namespace {

using namespace ActivityServerRpc;
using Jov::Platform::RpcError;
using Bytes = std::vector<std::uint8_t>;

// The frames of the document's "```frame <name>" blocks: hex bytes, "|" ignored, "NN*count" repeated.
std::map<std::string, Bytes> DocumentExamples()
{
    // If the document cannot be opened, the map stays empty and the size assertion in the test
    // fails.
    std::ifstream in(LOCAL_RPC_DOCUMENT);
    std::map<std::string, Bytes> examples;
    std::string line, name;
    while (std::getline(in, line)) {
        // "```frame " is nine characters, so substr(9) is the block name. Indexing the map creates
        // the entry even if the block turns out empty.
        if (line.rfind("```frame ", 0) == 0) {
            name = line.substr(9);
            examples[name];
            continue;
        }
        // Any other fence line closes the current block. Clearing the name makes the prose lines
        // between blocks be skipped.
        if (line.rfind("```", 0) == 0) {
            name.clear();
            continue;
        }
        if (name.empty())
            continue;
        std::istringstream tokens(line);
        for (std::string t; tokens >> t;) {
            if (t == "|")
                continue;
            // Example: "00*4" appends 0x00 four times, while "ab" has no star and appends 0xab
            // once. A token that is not hex makes stoul throw.
            const auto star = t.find('*');
            const auto byte = static_cast<std::uint8_t>(std::stoul(t.substr(0, star), nullptr, 16));
            const std::size_t count = star == std::string::npos ? 1 : std::stoul(t.substr(star + 1));
            examples[name].insert(examples[name].end(), count, byte);
        }
    }
    return examples;
}

// Answers as the document's examples do and keeps what it was given.
struct RecordingHandler : IActivityServerHandler {
    // Each handler call is appended here; the malformed-body test relies on it staying empty.
    std::vector<std::string> calls;
    StartActionCall lastAction;
    std::u16string lastErrorText;
    std::u16string loadedPath;
    std::uint32_t lastIndex = 0, lastTimeout = 0, lastCapacity = 0;
    // When false, GetStatus returns 10 and writes nothing, which is the case the documented empty
    // reply is checked against.
    bool recordQueued = true;
    bool shutdown = false;

    std::uint32_t Connect(std::uint32_t type, std::uint32_t* index) override
    {
        calls.push_back("Connect " + std::to_string(type));
        *index = 3;
        return 0;
    }
    std::uint32_t Disconnect(std::uint32_t index) override { return Note("Disconnect", index); }
    std::uint32_t AbortAction(std::uint32_t index) override { return Note("AbortAction", index); }
    std::uint32_t StartAction(const StartActionCall& call) override
    {
        lastAction = call;
        return Note("StartAction", call.index);
    }
    std::uint32_t StartActionErrorText(const StartActionCall& call, char16_t* errorText) override
    {
        lastAction = call;
        // All kErrorTextUnits units are copied, zeros included, so the test can compare the whole
        // array.
        lastErrorText.assign(errorText, kErrorTextUnits);
        // The client test checks that this write does not show up in its own array.
        errorText[0] = u'X'; // must not travel back
        Note("StartActionErrorText", call.index);
        return 5;
    }
    std::uint32_t GetStatus(std::uint32_t index, std::uint32_t timeoutMs, std::uint32_t* length,
                            std::uint8_t* buffer) override
    {
        lastIndex = index;
        lastTimeout = timeoutMs;
        // On entry *length holds the capacity that the request carried.
        lastCapacity = *length;
        calls.push_back("GetStatus");
        if (!recordQueued)
            return 10;
        const std::uint8_t record[] = {0xde, 0xad, 0xbe, 0xef};
        std::copy(std::begin(record), std::end(record), buffer);
        *length = 4;
        return 0;
    }
    std::uint32_t LoadActivity(const std::u16string& path) override
    {
        loadedPath = path;
        calls.push_back("LoadActivity");
        return 0;
    }
    void Shutdown() override { shutdown = true; }

    std::uint32_t Note(const std::string& what, std::uint32_t index)
    {
        calls.push_back(what + " " + std::to_string(index));
        return 0;
    }
};

// Requests carry the IActivityServer interface identifier. flags defaults to 0; the one-way
// Shutdown case passes kRpcFlagOneWay.
Bytes Frame(std::uint16_t proc, const Bytes& body, std::uint16_t flags = 0)
{
    return Jov::Platform::EncodeRpcRequest(Interface(), proc, flags, body);
}

// What the server sends back for a request frame.
Bytes Serve(IActivityServerHandler& handler, const Bytes& request)
{
    // Only the first kRpcRequestHeaderSize bytes are decoded as the header, and the remainder is
    // the procedure's body.
    const auto header = Jov::Platform::DecodeRpcRequestHeader(
        std::span<const std::uint8_t, Jov::Platform::kRpcRequestHeaderSize>(request.data(), Jov::Platform::kRpcRequestHeaderSize));
    EXPECT_TRUE(header);
    const auto reply = Dispatch(handler, header->proc, std::span(request).subspan(Jov::Platform::kRpcRequestHeaderSize));
    // The dispatch result is encoded again as a whole reply frame, so it can be compared byte for
    // byte with the document.
    return Jov::Platform::EncodeRpcReply(reply.status, reply.body);
}

} // namespace

TEST(ActivityServerRpc, EveryProcedureMatchesTheDocumentedFrames)
{
    const auto examples = DocumentExamples();
    // A document that is missing or moved yields an empty map, and this stops the test before any
    // lookup.
    ASSERT_GE(examples.size(), 15u) << "examples not found in " LOCAL_RPC_DOCUMENT;
    const std::uint8_t block[] = {0xaa, 0xbb, 0xcc};
    const std::uint8_t second[] = {0x01, 0x02};
    // An all-zero array, so the request carries zeros; the check at the end of the test expects
    // exactly that.
    const char16_t errorText[kErrorTextUnits] = {};
    // get-status-request appears twice: with a queued record it is compared against
    // get-status-reply, without one against get-status-empty-reply. Entries that are only replies
    // just compare the encoded frames.
    const struct {
        const char* request;
        Bytes frame;
        const char* reply; // nullptr: one-way
        bool recordQueued;
    } cases[] = {
        {"connect-request", Frame(kConnect, ConnectRequest(2)), "connect-reply", true},
        {"disconnect-request", Frame(kDisconnect, IndexRequest(3)), "return-0-reply", true},
        {"start-action-request", Frame(kStartAction, StartActionRequest(3, 6, u"/x", 250000, 1, 7, 3, block, 2, second)),
         "return-0-reply", true},
        {"start-action-error-text-request",
         Frame(kStartActionErrorText, StartActionRequest(0, 1, u"", 0, 0, 5, 0, nullptr, 4, nullptr, errorText)),
         "return-5-reply", true},
        {"abort-action-request", Frame(kAbortAction, IndexRequest(3)), "return-0-reply", true},
        {"get-status-request", Frame(kGetStatus, GetStatusRequest(3, 0xFFFFFFFF, 4123)), "get-status-reply", true},
        {"get-status-request", Frame(kGetStatus, GetStatusRequest(3, 0xFFFFFFFF, 4123)), "get-status-empty-reply", false},
        {"load-activity-request", Frame(kLoadActivity, LoadActivityRequest(u"/a.so")), "return-0-reply", true},
        {"shutdown-request", Frame(kShutdown, {}, Jov::Platform::kRpcFlagOneWay), nullptr, true},
        {"no-such-procedure-reply", Jov::Platform::EncodeRpcReply(Jov::Platform::kRpcProcOutOfRange, {}), nullptr, true},
        {"unknown-interface-reply", Jov::Platform::EncodeRpcReply(Jov::Platform::kRpcUnknownInterface, {}), nullptr, true},
        {"malformed-reply", Jov::Platform::EncodeRpcReply(Jov::Platform::kRpcBadStubData, {}), nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(examples.count(c.request));
        // The locally encoded frame must match the document's bytes exactly.
        EXPECT_EQ(c.frame, examples.at(c.request));
        if (!c.reply)
            continue;
        // A new handler for each case, so recordQueued and the recorded calls do not carry over
        // between cases.
        RecordingHandler handler;
        handler.recordQueued = c.recordQueued;
        ASSERT_TRUE(examples.count(c.reply));
        EXPECT_EQ(Serve(handler, examples.at(c.request)), examples.at(c.reply)) << c.reply;
    }

    // What the server decoded from the documented StartAction frames.
    RecordingHandler handler;
    // Served from the document's bytes rather than the locally built frame, so the server's
    // decoding is checked on its own terms.
    Serve(handler, examples.at("start-action-request"));
    const StartActionCall& a = handler.lastAction;
    // The path arrives as the whole 260-unit field; c_str() cuts it at its first zero unit.
    EXPECT_EQ(a.path.size(), kPathUnits);
    EXPECT_EQ(std::u16string(a.path.c_str()), u"/x");
    EXPECT_EQ(a.value4, 250000u);
    EXPECT_EQ(a.value5, 1u);
    EXPECT_EQ(a.value6, 7u);
    EXPECT_EQ(a.data, Bytes(std::begin(block), std::end(block)));
    EXPECT_EQ(a.second, Bytes(std::begin(second), std::end(second)));
    Serve(handler, examples.at("start-action-error-text-request"));
    // Null block pointers arrive as absent values, while secondSize 4 still travels with the call.
    EXPECT_FALSE(handler.lastAction.data);
    EXPECT_FALSE(handler.lastAction.second);
    EXPECT_EQ(handler.lastAction.secondSize, 4u);
    EXPECT_EQ(handler.lastErrorText, std::u16string(kErrorTextUnits, u'\0'));
    Serve(handler, examples.at("load-activity-request"));
    EXPECT_EQ(handler.loadedPath, u"/a.so");
    // The same handler is reused here; each Serve overwrites the values recorded by the one before
    // it.
    Serve(handler, examples.at("get-status-request"));
    EXPECT_EQ(handler.lastIndex, 3u);
    EXPECT_EQ(handler.lastTimeout, 0xFFFFFFFFu);
    EXPECT_EQ(handler.lastCapacity, 4123u);
}

TEST(ActivityServerRpc, MalformedBodiesAreRefusedBeforeTheHandlerRuns)
{
    auto connect = ConnectRequest(2);
    auto action = StartActionRequest(3, 6, u"/x", 0, 0, 0, 3, "abc", 0, nullptr);
    auto countOff = action;
    // Going by the cases below, the byte at this offset is the data block's present byte, and the
    // next byte starts its count.
    countOff[4 + 4 + 520 + 16 + 1] = 4; // count 4 for an L1 of 3
    auto presentTwo = action;
    presentTwo[4 + 4 + 520 + 16] = 2;
    auto path = LoadActivityRequest(u"/a.so");
    auto noNul = path;
    // Overwrites the second-to-last body byte, the one the case below names as the string's
    // terminator.
    noNul[noNul.size() - 2] = 'x';
    auto countPastEnd = path;
    // A count byte of 0xff claims more units than the body holds.
    countPastEnd[0] = 0xff;
    // A string count of zero, with no units after it.
    Bytes emptyString = {0, 0, 0, 0};
    const struct {
        const char* what;
        std::uint16_t proc;
        Bytes body;
        std::uint32_t status;
    } cases[] = {
        {"short body", kConnect, {2, 0, 0}, Jov::Platform::kRpcBadStubData},
        {"bytes after the last parameter", kConnect, Bytes{2, 0, 0, 0, 0}, Jov::Platform::kRpcBadStubData},
        {"array count differs from its length", kStartAction, countOff, Jov::Platform::kRpcBadStubData},
        {"present byte 2", kStartAction, presentTwo, Jov::Platform::kRpcBadStubData},
        {"error-text array missing", kStartActionErrorText, action, Jov::Platform::kRpcBadStubData},
        {"string without its terminator", kLoadActivity, noNul, Jov::Platform::kRpcBadStubData},
        {"string count past the end", kLoadActivity, countPastEnd, Jov::Platform::kRpcBadStubData},
        {"string of no units", kLoadActivity, emptyString, Jov::Platform::kRpcBadStubData},
        {"capacity over the cap", kGetStatus, GetStatusRequest(0, 0, kMaxStatusCapacity + 1), Jov::Platform::kRpcBadStubData},
        {"shutdown with a body", kShutdown, {0}, Jov::Platform::kRpcBadStubData},
        {"procedure 6", 6, connect, Jov::Platform::kRpcProcOutOfRange},
        {"procedure 9", 9, connect, Jov::Platform::kRpcProcOutOfRange},
    };
    for (const auto& c : cases) {
        RecordingHandler handler;
        Jov::Platform::RpcServer::Reply reply;
        // Dispatch either returns a refusing status or throws RpcError. Both are turned into
        // reply.status, so each case is checked the same way.
        try {
            reply = Dispatch(handler, c.proc, c.body);
        } catch (const RpcError& e) {
            reply.status = e.status();
        }
        EXPECT_EQ(reply.status, c.status) << c.what;
        // No recorded call and no shutdown proves the refusal came before the handler ran.
        EXPECT_TRUE(handler.calls.empty() && !handler.shutdown) << c.what;
    }
}

TEST(ActivityServerRpc, ClientStubAgainstTheDispatchOverASocket)
{
    RecordingHandler handler;
    // The server listens on the path built from EndpointName(0x1234abcd) and routes every request
    // through Dispatch to the handler.
    Jov::Platform::RpcServer server(Jov::Platform::RpcEndpointPath(EndpointName(0x1234abcd)), Interface(),
                                    [&](std::uint16_t proc, std::span<const std::uint8_t> body) {
                                        return Dispatch(handler, proc, body);
                                    });
    server.Start();
    // The endpoint file name carries the identifier in upper-case hex.
    EXPECT_EQ(Jov::Platform::RpcEndpointPath(EndpointName(0x1234abcd)).filename(), "JOV_ACTIVITY_PROCID_1234ABCD");
    ActivityServerClient client(0x1234abcd, false, 30000);

    std::uint32_t index = 0;
    EXPECT_EQ(client.Connect(2, &index), 0u);
    EXPECT_EQ(index, 3u);
    std::uint8_t buffer[8] = {};
    std::uint32_t length = sizeof buffer;
    EXPECT_EQ(client.GetStatus(3, 100, &length, buffer), 0u);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0xde, 0xad, 0xbe, 0xef}));
    // The client sends the size of its buffer as the capacity.
    EXPECT_EQ(handler.lastCapacity, sizeof buffer);

    // The array is prefilled, so the test can check that the handler sees "kept" and the client's
    // copy is not changed by the handler's 'X'.
    char16_t errorText[kErrorTextUnits] = {u'k', u'e', u'p', u't'};
    EXPECT_EQ(client.StartActionErrorText(1, 2, u"/p", 3, 4, 5, 0, nullptr, 0, "", errorText), 5u);
    EXPECT_EQ(errorText[0], u'k');
    EXPECT_EQ(handler.lastErrorText.substr(0, 5), std::u16string(u"kept\0", 5));
    ASSERT_TRUE(handler.lastAction.second);
    // Passing "" sends a present block of no bytes, unlike nullptr, which arrives as absent.
    EXPECT_TRUE(handler.lastAction.second->empty()); // present and empty is not NULL
    EXPECT_EQ(client.LoadActivity(u"/lib/x.so"), 0u);
    EXPECT_EQ(handler.loadedPath, u"/lib/x.so");
    client.Shutdown();
    // Shutdown is one-way and gets no reply, so a later call on the same connection is still
    // answered.
    EXPECT_EQ(client.AbortAction(7), 0u); // served after the one-way call on the same connection
    EXPECT_TRUE(handler.shutdown);
}
