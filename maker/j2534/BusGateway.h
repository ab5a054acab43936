// The library's simulated bus served to other processes through the socketcand gateway on 127.0.0.1,
// so that outside stacks (python-can and the like) join the network as peers of the channels. Whether
// and on which port: JOV_J2534_GATEWAY=<port> wins over the scenario's "gateway" field (0: any free
// port); the channel name comes from the scenario, else "simcan0". The gateway starts and stops with
// the network, and names its address on standard error, since a port chosen by the system is known
// nowhere else.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sim/Scenario.h"
#include "sim/SimCanBus.h"
#include "sim/SocketcandGateway.h"

namespace Jov::Maker::PassThru {

inline constexpr const char* kGatewayVariable = "JOV_J2534_GATEWAY";

struct GatewayChoice {
    std::optional<Sim::GatewaySpec> spec; // none: the bus stays private
    std::string error;                    // set when the variable holds no port number
};

// `variable` is the variable's value; null or empty counts as not set.
GatewayChoice ChooseGateway(const char* variable, const std::optional<Sim::GatewaySpec>& fromScenario);

// A running gateway, its address named on standard error; null, with the reason, when the port cannot
// be served.
std::unique_ptr<Sim::SocketcandGateway> ServeBus(Sim::SimCanBus& bus, const Sim::GatewaySpec& spec, std::string& error);

} // namespace Jov::Maker::PassThru
