// A scenario: the control functions of a simulated ISOBUS network and how each behaves, read from a
// JSON file. The format, by example:
//
//   { "bitRate": 250000,
//     "unlimitedRate": false,                          benchmarks only: frames take no time on the wire
//     "interface": { "serialNumber": "0x00A1B2C3D4E5", "firmwareVersion": "2.4.1" },
//     "gateway": { "port": 0, "channel": "simcan0" },   the pass-thru library serves its bus on 127.0.0.1
//                                                       (port 0: any free one; channel default simcan0)
//     "controlFunctions": [ {
//       "label": "tecu",                       a name for logs and for references between entries
//       "name": { "selfConfigurableAddress": false, "industryGroup": 2, "deviceClass": 1,
//                 "deviceClassInstance": 0, "function": 134, "functionInstance": 0, "ecuInstance": 0,
//                 "manufacturerCode": 1007, "identityNumber": 4711 },   or "name": "0xA00286...",
//       "preferredAddress": 240, "startDelayMs": 0, "claimAnswerDelayMs": 0,
//       "role": "tractorEcu",                  tractorEcu, virtualTerminal, workingSetMaster or none
//       "replies": [
//         { "request": "0xFEDA", "text": "\u0002SW 1.0*BL 2.0*", "delayMs": 20 },
//         { "request": "0xFEEC", "action": "nack" },
//         { "request": "0xFD42", "action": "silent" },
//         { "message": "0xE700", "match": "C2", "answerPgn": "0xE600", "data": "C2 40 FF FF 50 3C 20 06" } ],
//       "transfers": [ { "pgn": "0xE700", "action": "abort", "reason": 2, "afterBytes": 1000 } ],
//       "uploadFaults": { "pgn": "0xE700", "wrongSequenceAtPacket": 3, "delayBeforePacket": 2, "delayMs": 300,
//                         "padding": 0, "abortAfterBytes": 70, "abortReason": 250, "maxPacketsPerCts": 1,
//                         "wrongOffsetAtWindow": 2, "skipOffsetAtWindow": 2, "ctsHoldMs": 500 },
//                                              deliberate faults of its transfers of that PGN (TransferFaults)
//       "terminal": { "endOfObjectPoolResponse": { "errorCodes": 1, "objectPoolErrorCodes": 0 } } or "none",
//       "periodic": [ { "pgn": "0xFECA", "periodMs": 1000, "offsetMs": 0, "priority": 6,
//                       "data": "00 FF 00 00 00 00 FF FF" } ],
//       "events": [ { "atMs": 5000, "action": "send", "pgn": "0xFEE6", "data": "..." },
//                   { "atMs": 8000, "action": "silent" }, { "atMs": 9000, "action": "resume" },
//                   { "atMs": 9500, "action": "reclaim", "address": 131 },
//                   { "atMs": 9800, "action": "busy", "busyCodes": 16 },          (a terminal's busy bits)
//                   { "atMs": 9900, "action": "restartSession" },                 (a working-set master's
//                   { "atMs": 9950, "action": "moveToTerminal", "address": 39 } ] } ],   session)
//       "terminal": { ..., "nackMaintenance": 1, "storedVersions": ["POOL001"] },
//       "workingSet": { "members": [], "objectPoolSize": 6000, "vtVersion": 4, "maintenancePeriodMs": 1000,
//                       "languageRequest": "terminal" (or "all", "none"), "queries": ["0xC7", "0xC3"],
//                       "queryGapMs": 100, "loadVersion": "POOL001" },
//     "claimRequests": true }                  false: no periodic or timed request for Address Claimed
//
// Numbers may be written as JSON numbers or as strings ("0x..." or decimal); data as a string of hex
// bytes, a JSON array of numbers, or "text" (bytes of the string). A request with no reply rule is
// answered with a NACK when it was sent to the control function alone and ignored when sent to all;
// "nack" rules likewise never answer a request sent to all, as J1939-21 demands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/TransportCommon.h"

namespace Jov::Sim {

class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct MessageSpec {
    std::uint32_t pgn = 0;
    std::uint8_t priority = 6;
    std::uint8_t destination = 0xFF;
    std::vector<std::uint8_t> data;
};

enum class ReplyTrigger {
    Request, // a Request (PGN 0xEA00) for the rule's PGN
    Message, // a message of the rule's PGN to this control function, starting with the rule's bytes
};

enum class ReplyAction {
    Answer,
    Nack,
    Silent,
};

struct ReplyRule {
    ReplyTrigger trigger = ReplyTrigger::Request;
    std::uint32_t pgn = 0;
    std::vector<std::uint8_t> leadingBytes;
    ReplyAction action = ReplyAction::Answer;
    std::optional<std::uint32_t> answerPgn; // default: the requested PGN, 0xE600 for 0xE700, 0xAB00 for 0xAA00
    std::uint8_t priority = 6;
    std::vector<std::uint8_t> data;
    std::uint32_t delayMs = 0;
};

struct TransferRule {
    std::optional<std::uint32_t> pgn; // none: every transfer offered to the control function
    AbortReason reason = AbortReason::SystemResourcesNeeded;
    std::uint32_t afterBytes = 0; // 0: refuse at once
};

struct PeriodicMessage {
    MessageSpec message;
    std::uint32_t periodMs = 1000;
    std::uint32_t offsetMs = 0; // after the address claim
};

enum class EventAction {
    Send,
    Silent,
    Resume,
    Reclaim,
    Busy, // a virtual terminal's scripted busy bits change
    RestartSession, // a working-set master starts its session with its terminal over
    MoveToTerminal, // a working-set master starts over with the terminal at `address`
};

struct TimedEvent {
    std::uint32_t atMs = 0; // after the network started
    EventAction action = EventAction::Send;
    MessageSpec message;
    std::optional<std::uint8_t> address; // reclaim: the new address (default: the current one);
                                         // moveToTerminal: the terminal's address
    std::uint8_t busyCodes = 0;          // busy: the terminal's scripted busy bits from now on
};

enum class Role {
    None,
    TractorEcu,
    VirtualTerminal,
    WorkingSetMaster,
};

struct TractorSettings {
    double speedKmh = 0.0;
};

struct VirtualTerminalSettings {
    std::uint8_t version = 4;
    std::uint32_t memoryBytes = 4u * 1024u * 1024u;
    std::uint32_t parseMs = 300; // how long the terminal is busy parsing an object pool
    // End of Object Pool response: sent (with these error codes, d1 and d6) or left out.
    bool answerEndOfObjectPool = true;
    std::uint8_t endOfObjectPoolErrorCodes = 0;
    std::uint8_t endOfObjectPoolPoolErrorCodes = 0;
    std::uint8_t busyCodes = 0;  // busy bits its status always shows, besides those of its own work
    std::uint32_t nackMaintenance = 0;        // the first n maintenance messages are refused with a NACK
    std::vector<std::string> storedVersions;  // 7-character labels that Load Version finds
};

// Where a working-set master sends its request for the language command, if at all.
enum class LanguageRequest {
    None,
    ToTerminal,
    ToAll,
};

struct WorkingSetSettings {
    std::vector<std::string> members; // labels of the member control functions
    std::uint32_t objectPoolSize = 6000;
    std::uint8_t vtVersion = 4;
    std::uint32_t maintenancePeriodMs = 1000;
    LanguageRequest languageRequest = LanguageRequest::None;
    std::vector<std::uint8_t> queries;  // VT functions (0xC3, 0xC7, ...) asked after the first maintenance
    std::uint32_t queryGapMs = 100;     // between the language request and the queries, one after another
    std::string loadVersion;            // 7-character label: loaded instead of uploading the pool; empty: upload
};

struct ControlFunctionSpec {
    std::string label;
    std::uint64_t name = 0;
    std::uint8_t preferredAddress = 0x80;
    std::uint32_t startDelayMs = 0;
    std::uint32_t claimAnswerDelayMs = 0; // before it answers a request for Address Claimed
    Role role = Role::None;
    TractorSettings tractor;
    VirtualTerminalSettings terminal;
    WorkingSetSettings workingSet;
    std::vector<ReplyRule> replies;
    std::vector<TransferRule> transfers;
    std::optional<TransferFaults> uploadFaults;
    std::vector<PeriodicMessage> periodic;
    std::vector<TimedEvent> events;
};

struct InterfaceSpec {
    std::optional<std::uint64_t> serialNumber;
    std::string firmwareVersion = "2.4.1";
};

// Where the pass-thru library serves its simulated bus to other processes (socketcand, loopback only).
inline constexpr const char* kDefaultGatewayChannel = "simcan0";
inline constexpr std::size_t kMaxGatewayChannelLength = 64;

struct GatewaySpec {
    std::uint16_t port = 0; // 0: any free port
    std::string channel = kDefaultGatewayChannel;
};

// A name that clients can open: a single word, without the protocol's angle brackets.
bool IsValidGatewayChannel(std::string_view channel);

struct Scenario {
    std::uint32_t bitRate = 250000;
    bool unlimitedRate = false;
    InterfaceSpec interface;
    std::optional<GatewaySpec> gateway;
    std::vector<ControlFunctionSpec> controlFunctions;
    // Off: periodic and timed requests for Address Claimed are not sent (a run that must see none).
    bool claimRequests = true;

    const ControlFunctionSpec* Find(std::string_view label) const;
};

// Throw ScenarioError with the offending entry named.
Scenario ParseScenario(std::string_view json);
Scenario LoadScenarioFile(const std::filesystem::path& path);
// The built-in network: tractor ECU, virtual terminal, task controller, file server and an implement
// working set (master and member) that uploads its object pool to the terminal.
const Scenario& DefaultScenario();
std::string_view DefaultScenarioText();

} // namespace Jov::Sim
