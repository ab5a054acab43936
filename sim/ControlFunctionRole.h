// A built-in behaviour of a scripted control function: what a tractor ECU, a virtual terminal or a
// working-set master does on its own, beyond the fixed answers of its reply rules. Reply rules of the
// scenario come first; a role sees the requests and messages that no rule took.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "sim/J1939Message.h"
#include "sim/J1939Node.h"
#include "sim/Scenario.h"
#include "sim/TransportCommon.h"

namespace Jov::Sim {

class ControlFunctionRole {
public:
    virtual ~ControlFunctionRole() = default;
    // Every time the control function has (again) an address of its own.
    virtual void OnClaimed() {}
    // A request for `pgn`; true when the role answered it.
    virtual bool OnRequest(std::uint32_t pgn, const J1939Message& request)
    {
        (void)pgn;
        (void)request;
        return false;
    }
    // Any other message to the control function or to all.
    virtual void OnMessage(const J1939Message& message) { (void)message; }
    virtual std::optional<TransferDecision> OnTransferOffer(const TransferOffer& offer)
    {
        (void)offer;
        return std::nullopt;
    }
};

// The role a control function of the scenario plays, or nothing for Role::None.
std::unique_ptr<ControlFunctionRole> MakeRole(const ControlFunctionSpec& spec, const Scenario& scenario, J1939Node& node);

} // namespace Jov::Sim
