/*
 * Turns a JSON scenario into a Scenario that holds bus and gateway settings and the control
 * functions, each with its name, role, reply rules, transfer faults, periodic messages and timed
 * events. ParseScenario refuses zero bytes and deep nesting, then ParseRoot walks the tree from
 * the top down. Each Parse helper checks the allowed keys, types and ranges before it reads a
 * value and raises a ScenarioError through Fail, with a dotted path such as controlFunctions[0]
 * (label).replies[1].action. LoadScenarioFile limits and reads a file and puts the path before
 * every error; DefaultScenario parses a built-in text once and keeps the result.
 */
#include "sim/Scenario.h"

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "sim/IsoName.h"
#include "sim/VirtualTerminalProtocol.h"

namespace Jov::Sim {

namespace {

using Json = nlohmann::json;

// 16 MiB; checked against the file size before anything is read, so a larger file is never loaded
// into memory.
constexpr std::uintmax_t kMaxScenarioFileBytes = 16u * 1024u * 1024u;
// No data, text or match field may exceed what ETP can carry as one message.
constexpr std::uint64_t kMaxDataBytes = kEtpMaxSize;
// A scenario nests six levels deep; anything much deeper is not a scenario and only costs memory.
constexpr int kMaxNestingDepth = 32;
// Upper bound on the length of workingSet.queries, checked before any entry is parsed.
constexpr std::size_t kMaxQueries = 64;

// Every error message has the form "where: what", where "where" is the path built up by the
// callers.
[[noreturn]] void Fail(const std::string& where, const std::string& what)
{
    throw ScenarioError(where + ": " + what);
}

// Refuses a non-object and any key not in the list, so a misspelt key fails instead of being
// ignored; absent keys are allowed, and each caller decides which ones are required.
void CheckKeys(const Json& object, const std::string& where, std::initializer_list<const char*> known)
{
    if (!object.is_object())
        Fail(where, "must be an object");
    for (const auto& [key, value] : object.items()) {
        bool found = false;
        for (const char* k : known)
            found = found || key == k;
        if (!found)
            Fail(where, "unknown entry \"" + key + "\"");
    }
}

// Accepts a JSON integer that is not negative, or a decimal or 0x-prefixed hex string: "31" and
// "0x1F" both give 31. Floats, booleans and null fail with "must be a number", and every accepted
// form is then checked against max.
std::uint64_t ParseUnsigned(const Json& value, const std::string& where, std::uint64_t max)
{
    std::uint64_t result = 0;
    if (value.is_number_unsigned()) {
        result = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        // A non-negative JSON integer is read as unsigned, so only negative values reach this
        // branch.
        Fail(where, "must not be negative");
    } else if (value.is_string()) {
        std::string text = value.get<std::string>();
        int base = 10;
        std::size_t start = 0;
        // The prefix counts only when at least one digit follows; "0x" on its own stays decimal
        // and fails at the x.
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            start = 2;
        }
        const char* first = text.data() + start;
        const char* last = text.data() + text.size();
        // For an unsigned target, from_chars refuses a sign, and a value beyond 64 bits gives
        // result_out_of_range; either case fails here, as do trailing characters and an empty
        // string.
        auto [end, ec] = std::from_chars(first, last, result, base);
        if (ec != std::errc() || end != last || first == last)
            Fail(where, "\"" + text + "\" is not a number");
    } else {
        Fail(where, "must be a number");
    }
    if (result > max)
        Fail(where, "must be at most " + std::to_string(max));
    return result;
}

// The text under `key`, or the default when the key is absent; anything but a string is refused.
std::string TextOr(const Json& object, const char* key, const char* fallback, const std::string& where)
{
    if (!object.contains(key))
        return fallback;
    const Json& value = object[key];
    if (!value.is_string())
        Fail(where + "." + key, "must be a text");
    return value.get<std::string>();
}

// Also accepts 0 or 1, as a number or a string; 2 fails the range check in ParseUnsigned.
bool ParseBool(const Json& value, const std::string& where)
{
    if (value.is_boolean())
        return value.get<bool>();
    return ParseUnsigned(value, where, 1) != 0;
}

// Splits the text on whitespace. A one-digit token is one byte, and longer tokens are read two
// digits at a time: "0A ff 1 0203" gives 0A FF 01 02 03.
std::vector<std::uint8_t> ParseHexBytes(const std::string& text, const std::string& where)
{
    std::vector<std::uint8_t> bytes;
    std::istringstream tokens(text);
    std::string token;
    while (tokens >> token) {
        if (token.size() > 2 && token.size() % 2 != 0)
            Fail(where, "hex bytes \"" + token + "\" have an odd number of digits");
        for (std::size_t i = 0; i < token.size(); i += 2) {
            // Only a token of length 1 is read as one digit; any longer token has an even length
            // by now, so the pairs come out exactly.
            std::size_t n = token.size() == 1 ? 1 : 2;
            unsigned value = 0;
            auto [end, ec] = std::from_chars(token.data() + i, token.data() + i + n, value, 16);
            // from_chars must use up both digits, so a non-hex character, a sign or a 0x prefix
            // ("0x" reads only the 0) makes the token fail.
            if (ec != std::errc() || end != token.data() + i + n)
                Fail(where, "\"" + token + "\" is not a hex byte");
            bytes.push_back(static_cast<std::uint8_t>(value));
        }
    }
    return bytes;
}

// "data" (hex string or array of numbers) or "text"; nothing when neither is given.
std::vector<std::uint8_t> ParseData(const Json& object, const std::string& where)
{
    std::vector<std::uint8_t> bytes;
    bool hasData = object.contains("data");
    bool hasText = object.contains("text");
    if (hasData && hasText)
        Fail(where, "give either \"data\" or \"text\"");
    if (hasData) {
        const Json& data = object["data"];
        if (data.is_string()) {
            bytes = ParseHexBytes(data.get<std::string>(), where + ".data");
        } else if (data.is_array()) {
            // Each array entry can be a number or a numeric string, from 0 to 255.
            for (std::size_t i = 0; i < data.size(); ++i)
                bytes.push_back(static_cast<std::uint8_t>(ParseUnsigned(data[i], where + ".data[" + std::to_string(i) + "]", 0xFF)));
        } else {
            Fail(where + ".data", "must be a string of hex bytes or an array of numbers");
        }
    } else if (hasText) {
        if (!object["text"].is_string())
            Fail(where + ".text", "must be a string");
        std::string text = object["text"].get<std::string>();
        // The bytes of the string are taken as they are, with no terminating zero.
        bytes.assign(text.begin(), text.end());
    }
    // The length check covers all three forms: hex string, array and text.
    if (bytes.size() > kMaxDataBytes)
        Fail(where, "data longer than the extended transport protocol carries");
    return bytes;
}

// A name is either one 64-bit number or an object of fields. Absent fields are 0, and each maximum
// is the largest value of that field's bit width (7 for 3 bits, 2047 for 11 bits), so every field
// passed to PackIsoName is within its range.
std::uint64_t ParseName(const Json& value, const std::string& where)
{
    if (!value.is_object())
        return ParseUnsigned(value, where, UINT64_MAX);
    CheckKeys(value, where, {"selfConfigurableAddress", "industryGroup", "deviceClassInstance", "deviceClass", "function",
                             "functionInstance", "ecuInstance", "manufacturerCode", "identityNumber"});
    IsoNameFields f;
    auto field = [&](const char* key, std::uint64_t max) -> std::uint64_t {
        return value.contains(key) ? ParseUnsigned(value[key], where + "." + key, max) : 0;
    };
    f.selfConfigurableAddress = value.contains("selfConfigurableAddress") &&
                                ParseBool(value["selfConfigurableAddress"], where + ".selfConfigurableAddress");
    f.industryGroup = static_cast<std::uint8_t>(field("industryGroup", 7));
    f.deviceClassInstance = static_cast<std::uint8_t>(field("deviceClassInstance", 15));
    f.deviceClass = static_cast<std::uint8_t>(field("deviceClass", 127));
    f.function = static_cast<std::uint8_t>(field("function", 255));
    f.functionInstance = static_cast<std::uint8_t>(field("functionInstance", 31));
    f.ecuInstance = static_cast<std::uint8_t>(field("ecuInstance", 7));
    f.manufacturerCode = static_cast<std::uint16_t>(field("manufacturerCode", 2047));
    f.identityNumber = static_cast<std::uint32_t>(field("identityNumber", 0x1FFFFF));
    return PackIsoName(f);
}

// A PGN has 18 bits, so 0x3FFFF is the largest accepted value.
std::uint32_t ParsePgn(const Json& value, const std::string& where)
{
    return static_cast<std::uint32_t>(ParseUnsigned(value, where, 0x3FFFF));
}

// An absent key yields one shared static empty array, so the callers' loops run zero times; a
// present key that is not an array fails.
const Json& ArrayOf(const Json& object, const char* key, const std::string& where)
{
    static const Json empty = Json::array();
    if (!object.contains(key))
        return empty;
    const Json& array = object[key];
    if (!array.is_array())
        Fail(where + "." + key, "must be an array");
    return array;
}

// A version label of Load Version and Store Version: seven printable ASCII characters.
std::string ParseVersionLabel(const Json& value, const std::string& where)
{
    if (!value.is_string())
        Fail(where, "must be a string of 7 characters");
    std::string label = value.get<std::string>();
    // kVersionLabelLength is the seven characters named in the message; each must lie from space
    // to tilde.
    if (label.size() != kVersionLabelLength)
        Fail(where, "must be a string of 7 characters");
    for (char c : label)
        if (c < 0x20 || c > 0x7E)
            Fail(where, "must be printable ASCII");
    return label;
}

// A rule fires either on a Request for a PGN or on a received message of a PGN. The action
// defaults to answer, and an answer must carry data; data given with nack or silent is still
// parsed and stored.
ReplyRule ParseReply(const Json& j, const std::string& where)
{
    CheckKeys(j, where, {"request", "message", "match", "action", "answerPgn", "priority", "data", "text", "delayMs"});
    ReplyRule rule;
    bool isRequest = j.contains("request");
    // This one comparison rejects both keys given and neither given: both yields true == true,
    // neither yields false == false.
    if (isRequest == j.contains("message"))
        Fail(where, "give either \"request\" or \"message\"");
    rule.trigger = isRequest ? ReplyTrigger::Request : ReplyTrigger::Message;
    rule.pgn = ParsePgn(isRequest ? j["request"] : j["message"], where + (isRequest ? ".request" : ".message"));
    // match gives the leading bytes a message must start with, so it has no meaning for a request
    // trigger.
    if (j.contains("match")) {
        if (isRequest)
            Fail(where + ".match", "applies to messages only");
        if (!j["match"].is_string())
            Fail(where + ".match", "must be a string of hex bytes");
        rule.leadingBytes = ParseHexBytes(j["match"].get<std::string>(), where + ".match");
    }
    std::string action = TextOr(j, "action", "answer", where);
    if (action == "answer")
        rule.action = ReplyAction::Answer;
    else if (action == "nack")
        rule.action = ReplyAction::Nack;
    else if (action == "silent")
        rule.action = ReplyAction::Silent;
    else
        Fail(where + ".action", "must be answer, nack or silent");
    if (j.contains("answerPgn"))
        rule.answerPgn = ParsePgn(j["answerPgn"], where + ".answerPgn");
    if (j.contains("priority"))
        rule.priority = static_cast<std::uint8_t>(ParseUnsigned(j["priority"], where + ".priority", 7));
    if (j.contains("delayMs"))
        rule.delayMs = static_cast<std::uint32_t>(ParseUnsigned(j["delayMs"], where + ".delayMs", 3600000));
    rule.data = ParseData(j, where);
    if (rule.action == ReplyAction::Answer && rule.data.empty())
        Fail(where, "an answer needs \"data\" or \"text\"");
    return rule;
}

// abort is the only action accepted. pgn, reason and afterBytes keep the TransferRule defaults
// when absent.
TransferRule ParseTransfer(const Json& j, const std::string& where)
{
    CheckKeys(j, where, {"pgn", "action", "reason", "afterBytes"});
    TransferRule rule;
    if (j.contains("pgn"))
        rule.pgn = ParsePgn(j["pgn"], where + ".pgn");
    if (TextOr(j, "action", "abort", where) != "abort")
        Fail(where + ".action", "must be abort");
    // Any byte value is accepted as an abort reason and cast without checking it against the named
    // reasons.
    if (j.contains("reason"))
        rule.reason = static_cast<AbortReason>(ParseUnsigned(j["reason"], where + ".reason", 255));
    if (j.contains("afterBytes"))
        rule.afterBytes = static_cast<std::uint32_t>(ParseUnsigned(j["afterBytes"], where + ".afterBytes", kEtpMaxSize));
    return rule;
}

// Fields read through number() become 0 when absent, not the TransferFaults defaults; only pgn,
// padding and abortReason keep their defaults unless given.
TransferFaults ParseTransferFaults(const Json& j, const std::string& where)
{
    CheckKeys(j, where, {"pgn", "wrongSequenceAtPacket", "delayBeforePacket", "delayMs", "padding", "abortAfterBytes",
                         "abortReason", "maxPacketsPerCts", "wrongOffsetAtWindow", "skipOffsetAtWindow", "ctsHoldMs"});
    TransferFaults f;
    auto number = [&](const char* key, std::uint64_t max) -> std::uint32_t {
        return j.contains(key) ? static_cast<std::uint32_t>(ParseUnsigned(j[key], where + "." + key, max)) : 0;
    };
    if (j.contains("pgn"))
        f.pgn = ParsePgn(j["pgn"], where + ".pgn");
    f.wrongSequenceAtPacket = number("wrongSequenceAtPacket", kEtpMaxSize);
    f.delayBeforePacket = number("delayBeforePacket", kEtpMaxSize);
    f.delayMs = number("delayMs", 3600000);
    // Giving padding at all turns on padUnusedBytes, and its value becomes the fill byte.
    if (j.contains("padding")) {
        f.padUnusedBytes = true;
        f.padding = static_cast<std::uint8_t>(number("padding", 255));
    }
    f.abortAfterBytes = number("abortAfterBytes", kEtpMaxSize);
    if (j.contains("abortReason"))
        f.abortReason = static_cast<AbortReason>(number("abortReason", 255));
    // Limited to 255 because the field holds one byte.
    f.maxPacketsPerClearToSend = static_cast<std::uint8_t>(number("maxPacketsPerCts", 255));
    f.wrongOffsetAtWindow = number("wrongOffsetAtWindow", kEtpMaxSize);
    f.skipOffsetAtWindow = number("skipOffsetAtWindow", kEtpMaxSize);
    f.clearToSendHoldMs = number("ctsHoldMs", 3600000);
    return f;
}

// Runs no CheckKeys of its own: ParsePeriodic and ParseEvent check keys against their own wider
// lists, which include these fields.
MessageSpec ParseMessage(const Json& j, const std::string& where)
{
    MessageSpec message;
    if (!j.contains("pgn"))
        Fail(where, "needs \"pgn\"");
    message.pgn = ParsePgn(j["pgn"], where + ".pgn");
    if (j.contains("priority"))
        message.priority = static_cast<std::uint8_t>(ParseUnsigned(j["priority"], where + ".priority", 7));
    if (j.contains("destination"))
        message.destination = static_cast<std::uint8_t>(ParseUnsigned(j["destination"], where + ".destination", 255));
    message.data = ParseData(j, where);
    return message;
}

PeriodicMessage ParsePeriodic(const Json& j, const std::string& where)
{
    CheckKeys(j, where, {"pgn", "priority", "destination", "data", "text", "periodMs", "offsetMs"});
    PeriodicMessage periodic;
    periodic.message = ParseMessage(j, where);
    if (j.contains("periodMs"))
        periodic.periodMs = static_cast<std::uint32_t>(ParseUnsigned(j["periodMs"], where + ".periodMs", 3600000));
    // Runs whether or not periodMs was given, so no periodic message is ever left with a zero
    // period.
    if (periodic.periodMs == 0)
        Fail(where + ".periodMs", "must be at least 1");
    if (j.contains("offsetMs"))
        periodic.offsetMs = static_cast<std::uint32_t>(ParseUnsigned(j["offsetMs"], where + ".offsetMs", 3600000));
    return periodic;
}

// The action defaults to send. Only send reads pgn, priority, destination and data; the other
// actions accept those keys but ignore them.
TimedEvent ParseEvent(const Json& j, const std::string& where)
{
    CheckKeys(j, where, {"atMs", "action", "pgn", "priority", "destination", "data", "text", "address", "busyCodes"});
    TimedEvent event;
    if (!j.contains("atMs"))
        Fail(where, "needs \"atMs\"");
    event.atMs = static_cast<std::uint32_t>(ParseUnsigned(j["atMs"], where + ".atMs", 0xFFFFFFFFu));
    std::string action = TextOr(j, "action", "send", where);
    if (action == "send") {
        event.action = EventAction::Send;
        event.message = ParseMessage(j, where);
    } else if (action == "silent") {
        event.action = EventAction::Silent;
    } else if (action == "resume") {
        event.action = EventAction::Resume;
    } else if (action == "reclaim") {
        event.action = EventAction::Reclaim;
        // Optional for reclaim; when given it must be 0 to 253, a unicast address below the null
        // address 0xFE and the global address 0xFF.
        if (j.contains("address"))
            event.address = static_cast<std::uint8_t>(ParseUnsigned(j["address"], where + ".address", 253));
    } else if (action == "busy") {
        event.action = EventAction::Busy;
        if (j.contains("busyCodes"))
            event.busyCodes = static_cast<std::uint8_t>(ParseUnsigned(j["busyCodes"], where + ".busyCodes", 255));
    } else if (action == "restartSession") {
        event.action = EventAction::RestartSession;
    } else if (action == "moveToTerminal") {
        event.action = EventAction::MoveToTerminal;
        if (!j.contains("address"))
            Fail(where, "moveToTerminal needs \"address\"");
        event.address = static_cast<std::uint8_t>(ParseUnsigned(j["address"], where + ".address", 253));
    } else {
        Fail(where + ".action", "must be send, silent, resume, reclaim, busy, restartSession or moveToTerminal");
    }
    return event;
}

ControlFunctionSpec ParseControlFunction(const Json& j, const std::string& where)
{
    CheckKeys(j, where, {"label", "name", "preferredAddress", "startDelayMs", "claimAnswerDelayMs", "role", "tractor", "terminal",
                         "workingSet", "replies", "transfers", "uploadFaults", "periodic", "events"});
    ControlFunctionSpec cf;
    // The label is read first, so every later error path carries it, for example
    // "controlFunctions[2] (Sprayer).name".
    if (!j.contains("label") || !j["label"].is_string() || j["label"].get<std::string>().empty())
        Fail(where + ".label", "needs a non-empty text");
    cf.label = j["label"].get<std::string>();
    std::string at = where + " (" + cf.label + ")";
    if (!j.contains("name"))
        Fail(at, "needs \"name\"");
    cf.name = ParseName(j["name"], at + ".name");
    if (j.contains("preferredAddress"))
        cf.preferredAddress = static_cast<std::uint8_t>(ParseUnsigned(j["preferredAddress"], at + ".preferredAddress", 253));
    if (j.contains("startDelayMs"))
        cf.startDelayMs = static_cast<std::uint32_t>(ParseUnsigned(j["startDelayMs"], at + ".startDelayMs", 3600000));
    if (j.contains("claimAnswerDelayMs"))
        cf.claimAnswerDelayMs =
            static_cast<std::uint32_t>(ParseUnsigned(j["claimAnswerDelayMs"], at + ".claimAnswerDelayMs", 3600000));

    std::string role = TextOr(j, "role", "none", at);
    if (role == "none")
        cf.role = Role::None;
    else if (role == "tractorEcu")
        cf.role = Role::TractorEcu;
    else if (role == "virtualTerminal")
        cf.role = Role::VirtualTerminal;
    else if (role == "workingSetMaster")
        cf.role = Role::WorkingSetMaster;
    else
        Fail(at + ".role", "must be none, tractorEcu, virtualTerminal or workingSetMaster");

    if (j.contains("tractor")) {
        const Json& t = j["tractor"];
        CheckKeys(t, at + ".tractor", {"speedKmh"});
        if (t.contains("speedKmh")) {
            // Checked with is_number before get<double>, so unlike the integer fields this one
            // accepts fractions such as 12.5.
            if (!t["speedKmh"].is_number() || t["speedKmh"].get<double>() < 0 || t["speedKmh"].get<double>() > 250)
                Fail(at + ".tractor.speedKmh", "must be a number from 0 to 250");
            cf.tractor.speedKmh = t["speedKmh"].get<double>();
        }
    }
    if (j.contains("terminal")) {
        const Json& t = j["terminal"];
        CheckKeys(t, at + ".terminal",
                  {"version", "memoryBytes", "parseMs", "endOfObjectPoolResponse", "busyCodes", "nackMaintenance", "storedVersions"});
        if (t.contains("version"))
            cf.terminal.version = static_cast<std::uint8_t>(ParseUnsigned(t["version"], at + ".terminal.version", 255));
        if (t.contains("memoryBytes"))
            cf.terminal.memoryBytes = static_cast<std::uint32_t>(ParseUnsigned(t["memoryBytes"], at + ".terminal.memoryBytes", 0xFFFFFFFFu));
        if (t.contains("parseMs"))
            cf.terminal.parseMs = static_cast<std::uint32_t>(ParseUnsigned(t["parseMs"], at + ".terminal.parseMs", 3600000));
        if (t.contains("endOfObjectPoolResponse")) {
            const Json& r = t["endOfObjectPoolResponse"];
            const std::string rw = at + ".terminal.endOfObjectPoolResponse";
            // The string "none" turns off the answer; an object keeps the answer and sets its two
            // error code bytes, and any other value fails.
            if (r.is_string() && r.get<std::string>() == "none") {
                cf.terminal.answerEndOfObjectPool = false;
            } else if (r.is_object()) {
                CheckKeys(r, rw, {"errorCodes", "objectPoolErrorCodes"});
                if (r.contains("errorCodes"))
                    cf.terminal.endOfObjectPoolErrorCodes = static_cast<std::uint8_t>(ParseUnsigned(r["errorCodes"], rw + ".errorCodes", 255));
                if (r.contains("objectPoolErrorCodes"))
                    cf.terminal.endOfObjectPoolPoolErrorCodes =
                        static_cast<std::uint8_t>(ParseUnsigned(r["objectPoolErrorCodes"], rw + ".objectPoolErrorCodes", 255));
            } else {
                Fail(rw, "must be \"none\" or an object");
            }
        }
        if (t.contains("busyCodes"))
            cf.terminal.busyCodes = static_cast<std::uint8_t>(ParseUnsigned(t["busyCodes"], at + ".terminal.busyCodes", 255));
        if (t.contains("nackMaintenance"))
            cf.terminal.nackMaintenance =
                static_cast<std::uint32_t>(ParseUnsigned(t["nackMaintenance"], at + ".terminal.nackMaintenance", 0xFFFFFFFFu));
        // Each stored version must be a valid seven-character label; the error path names the
        // list, not the index.
        for (const Json& label : ArrayOf(t, "storedVersions", at + ".terminal"))
            cf.terminal.storedVersions.push_back(ParseVersionLabel(label, at + ".terminal.storedVersions"));
    }
    if (j.contains("workingSet")) {
        const Json& w = j["workingSet"];
        CheckKeys(w, at + ".workingSet", {"members", "objectPoolSize", "vtVersion", "maintenancePeriodMs", "languageRequest",
                                          "queries", "queryGapMs", "loadVersion"});
        for (const Json& m : ArrayOf(w, "members", at + ".workingSet")) {
            if (!m.is_string())
                Fail(at + ".workingSet.members", "must hold labels");
            cf.workingSet.members.push_back(m.get<std::string>());
        }
        if (w.contains("objectPoolSize"))
            cf.workingSet.objectPoolSize = static_cast<std::uint32_t>(
                ParseUnsigned(w["objectPoolSize"], at + ".workingSet.objectPoolSize", kEtpMaxSize - 1));
        if (w.contains("vtVersion"))
            cf.workingSet.vtVersion = static_cast<std::uint8_t>(ParseUnsigned(w["vtVersion"], at + ".workingSet.vtVersion", 255));
        if (w.contains("maintenancePeriodMs"))
            cf.workingSet.maintenancePeriodMs = static_cast<std::uint32_t>(
                ParseUnsigned(w["maintenancePeriodMs"], at + ".workingSet.maintenancePeriodMs", 3600000));
        // Like periodMs, checked even when the key is absent.
        if (cf.workingSet.maintenancePeriodMs == 0)
            Fail(at + ".workingSet.maintenancePeriodMs", "must be at least 1");
        // "none" and an absent key both leave the default language request unchanged.
        const std::string language = TextOr(w, "languageRequest", "none", at + ".workingSet");
        if (language == "terminal")
            cf.workingSet.languageRequest = LanguageRequest::ToTerminal;
        else if (language == "all")
            cf.workingSet.languageRequest = LanguageRequest::ToAll;
        else if (language != "none")
            Fail(at + ".workingSet.languageRequest", "must be terminal, all or none");
        const Json& queries = ArrayOf(w, "queries", at + ".workingSet");
        // The count is checked before any entry is read, so an oversized list fails as a whole.
        if (queries.size() > kMaxQueries)
            Fail(at + ".workingSet.queries", "more than " + std::to_string(kMaxQueries) + " queries");
        for (const Json& q : queries)
            cf.workingSet.queries.push_back(static_cast<std::uint8_t>(ParseUnsigned(q, at + ".workingSet.queries", 255)));
        if (w.contains("queryGapMs"))
            cf.workingSet.queryGapMs =
                static_cast<std::uint32_t>(ParseUnsigned(w["queryGapMs"], at + ".workingSet.queryGapMs", 3600000));
        if (w.contains("loadVersion"))
            cf.workingSet.loadVersion = ParseVersionLabel(w["loadVersion"], at + ".workingSet.loadVersion");
    }

    // The index of each entry goes into its error path, for example "controlFunctions[0]
    // (Tractor).replies[3]".
    const Json& replies = ArrayOf(j, "replies", at);
    for (std::size_t i = 0; i < replies.size(); ++i)
        cf.replies.push_back(ParseReply(replies[i], at + ".replies[" + std::to_string(i) + "]"));
    const Json& transfers = ArrayOf(j, "transfers", at);
    for (std::size_t i = 0; i < transfers.size(); ++i)
        cf.transfers.push_back(ParseTransfer(transfers[i], at + ".transfers[" + std::to_string(i) + "]"));
    if (j.contains("uploadFaults"))
        cf.uploadFaults = ParseTransferFaults(j["uploadFaults"], at + ".uploadFaults");
    const Json& periodic = ArrayOf(j, "periodic", at);
    for (std::size_t i = 0; i < periodic.size(); ++i)
        cf.periodic.push_back(ParsePeriodic(periodic[i], at + ".periodic[" + std::to_string(i) + "]"));
    const Json& events = ArrayOf(j, "events", at);
    for (std::size_t i = 0; i < events.size(); ++i)
        cf.events.push_back(ParseEvent(events[i], at + ".events[" + std::to_string(i) + "]"));
    return cf;
}

GatewaySpec ParseGateway(const Json& j)
{
    CheckKeys(j, "gateway", {"port", "channel"});
    GatewaySpec gateway;
    if (!j.contains("port"))
        Fail("gateway", "needs \"port\" (0: any free port)");
    // Port 0 is allowed and means any free port, as the message for a missing port says.
    gateway.port = static_cast<std::uint16_t>(ParseUnsigned(j["port"], "gateway.port", 65535));
    if (j.contains("channel")) {
        if (!j["channel"].is_string() || !IsValidGatewayChannel(j["channel"].get<std::string>()))
            Fail("gateway.channel", "must be one word of at most " + std::to_string(kMaxGatewayChannelLength) +
                                        " characters without spaces or angle brackets");
        gateway.channel = j["channel"].get<std::string>();
    }
    return gateway;
}

// Parses the root object. Labels must be unique across all control functions, and every
// working-set member must name one of them.
Scenario ParseRoot(const Json& root)
{
    CheckKeys(root, "scenario", {"bitRate", "unlimitedRate", "interface", "gateway", "controlFunctions", "claimRequests"});
    Scenario scenario;
    if (root.contains("bitRate")) {
        // The range is 10000 to 1000000; the lower bound is checked separately, after
        // ParseUnsigned has applied the upper one.
        scenario.bitRate = static_cast<std::uint32_t>(ParseUnsigned(root["bitRate"], "bitRate", 1000000));
        if (scenario.bitRate < 10000)
            Fail("bitRate", "must be at least 10000");
    }
    if (root.contains("unlimitedRate"))
        scenario.unlimitedRate = ParseBool(root["unlimitedRate"], "unlimitedRate");
    if (root.contains("claimRequests"))
        scenario.claimRequests = ParseBool(root["claimRequests"], "claimRequests");
    if (root.contains("interface")) {
        const Json& i = root["interface"];
        CheckKeys(i, "interface", {"serialNumber", "firmwareVersion"});
        if (i.contains("serialNumber"))
            scenario.interface.serialNumber = ParseUnsigned(i["serialNumber"], "interface.serialNumber", UINT64_MAX);
        if (i.contains("firmwareVersion")) {
            // Longer texts fail; the limit is fewer than 80 characters.
            if (!i["firmwareVersion"].is_string() || i["firmwareVersion"].get<std::string>().size() >= 80)
                Fail("interface.firmwareVersion", "must be a text of fewer than 80 characters");
            scenario.interface.firmwareVersion = i["firmwareVersion"].get<std::string>();
        }
    }
    if (root.contains("gateway"))
        scenario.gateway = ParseGateway(root["gateway"]);
    const Json& cfs = ArrayOf(root, "controlFunctions", "scenario");
    std::set<std::string> labels;
    for (std::size_t i = 0; i < cfs.size(); ++i) {
        auto cf = ParseControlFunction(cfs[i], "controlFunctions[" + std::to_string(i) + "]");
        // insert reports false for a label already present, which is how a duplicate is found.
        if (!labels.insert(cf.label).second)
            Fail("controlFunctions[" + std::to_string(i) + "]", "label \"" + cf.label + "\" is used twice");
        scenario.controlFunctions.push_back(std::move(cf));
    }
    // Members are resolved only after every control function has been parsed, so a master may list
    // a member that appears later in the array.
    for (const auto& cf : scenario.controlFunctions)
        for (const auto& member : cf.workingSet.members)
            if (!labels.count(member))
                Fail(cf.label + ".workingSet.members", "no control function is labelled \"" + member + "\"");
    return scenario;
}

// The built-in scenario text comes from an included file as one string literal; it goes through
// the same parser as any file.
constexpr char kDefaultScenarioJson[] =
#include "sim/DefaultScenario.inc"
    ;

} // namespace

// Non-empty, at most kMaxGatewayChannelLength bytes, and every byte is printable ASCII other than
// space, '<' or '>'. Reading bytes as unsigned char makes bytes from 0x80 upward compare as large,
// so they are refused.
bool IsValidGatewayChannel(std::string_view channel)
{
    if (channel.empty() || channel.size() > kMaxGatewayChannelLength)
        return false;
    for (unsigned char c : channel)
        if (c <= ' ' || c >= 0x7F || c == '<' || c == '>')
            return false;
    return true;
}

// A linear search that returns the first match or nullptr; ParseRoot keeps labels unique, so at
// most one can match.
const ControlFunctionSpec* Scenario::Find(std::string_view label) const
{
    for (const auto& cf : controlFunctions)
        if (cf.label == label)
            return &cf;
    return nullptr;
}

Scenario ParseScenario(std::string_view text)
{
    // The JSON reader takes a zero byte for the end of its input and would accept what follows unseen.
    if (text.find('\0') != std::string_view::npos)
        throw ScenarioError("scenario is not valid JSON: it holds a zero byte");
    Json root;
    try {
        // Trailing bytes after the object are refused (strict parse); so is nesting past the limit.
        const Json::parser_callback_t depthLimit = [](int depth, Json::parse_event_t, Json&) {
            if (depth > kMaxNestingDepth)
                throw ScenarioError("scenario nests deeper than " + std::to_string(kMaxNestingDepth) + " levels");
            return true;
        };
        root = Json::parse(text.begin(), text.end(), depthLimit);
    } catch (const Json::exception& e) {
        // Syntax errors, and numbers beyond what a double holds (1e400).
        throw ScenarioError(std::string("scenario is not valid JSON: ") + e.what());
    }
    try {
        // ParseRoot throws ScenarioError itself; a nlohmann exception that escapes it is turned
        // into one below.
        return ParseRoot(root);
    } catch (const Json::exception& e) {
        // Every type is checked before it is read; this is the net under that rule, not a path in use.
        throw ScenarioError(std::string("scenario has an entry of the wrong kind: ") + e.what());
    }
}

Scenario LoadScenarioFile(const std::filesystem::path& path)
{
    std::error_code ec;
    // The size is read first so the file-size limit can be checked without opening the file.
    auto size = std::filesystem::file_size(path, ec);
    if (ec)
        throw ScenarioError(path.string() + ": " + ec.message());
    if (size > kMaxScenarioFileBytes)
        throw ScenarioError(path.string() + ": file too large for a scenario");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ScenarioError(path.string() + ": cannot be read");
    // The buffer is allocated at the expected size, and a short read (gcount below size) counts as
    // unreadable.
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    if (in.gcount() != static_cast<std::streamsize>(size))
        throw ScenarioError(path.string() + ": cannot be read");
    try {
        return ParseScenario(text);
    } catch (const ScenarioError& e) {
        // Errors from the parser get the file path added in front, after the path that
        // ParseScenario already gives inside the document.
        throw ScenarioError(path.string() + ": " + e.what());
    }
}

std::string_view DefaultScenarioText()
{
    // Returns a view of a static array, which stays valid for the whole run.
    return kDefaultScenarioJson;
}

const Scenario& DefaultScenario()
{
    // The static local is parsed once, on the first call. If parsing throws, the object is not
    // initialised, and the next call tries again.
    static const Scenario scenario = ParseScenario(DefaultScenarioText());
    return scenario;
}

} // namespace Jov::Sim
