/*
 * Turns the gateway variable and the scenario's gateway spec into one choice, then starts a
 * socketcand gateway on the bus with it. A port from the variable replaces only the scenario's
 * port and keeps its other fields. A malformed variable turns the gateway off and carries an error
 * instead.
 */
#include "maker/j2534/BusGateway.h"

#include <charconv>
#include <cstdio>
#include <string_view>

namespace Jov::Maker::PassThru {

namespace {

// GetLastError hands out 79 characters: a long bad value is shown cut short.
constexpr std::size_t kShownValueLength = 16;

} // namespace

GatewayChoice ChooseGateway(const char* variable, const std::optional<Sim::GatewaySpec>& fromScenario)
{
    GatewayChoice choice;
    choice.spec = fromScenario;
    if (!variable || !*variable)
        return choice;
    std::string_view text(variable);
    std::uint32_t port = 0;
    // from_chars takes only decimal digits, and they must fill the whole text: "+80", " 80" and
    // "80x" all fail, and a value past 32 bits fails as out of range.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port, 10);
    if (ec != std::errc() || end != text.data() + text.size() || port > 65535) {
        std::string shown(text.substr(0, kShownValueLength));
        if (text.size() > kShownValueLength)
            shown += "...";
        choice.spec.reset();
        choice.error = std::string(kGatewayVariable) + " \"" + shown + "\" is not a port (0 to 65535)";
        return choice;
    }
    if (!choice.spec)
        choice.spec.emplace();
    choice.spec->port = static_cast<std::uint16_t>(port);
    return choice;
}

std::unique_ptr<Sim::SocketcandGateway> ServeBus(Sim::SimCanBus& bus, const Sim::GatewaySpec& spec, std::string& error)
{
    auto gateway = std::make_unique<Sim::SocketcandGateway>(bus, spec.channel);
    std::string reason;
    if (!gateway->Start(spec.port, &reason)) {
        error = "bus gateway on port " + std::to_string(spec.port) + ": " + reason;
        return nullptr;
    }
    // Port() is printed rather than spec.port, because with port 0 the system chooses the port.
    std::fprintf(stderr, "jov: simulated bus served on 127.0.0.1:%u channel %s\n", static_cast<unsigned>(gateway->Port()),
                 spec.channel.c_str());
    std::fflush(stderr);
    return gateway;
}

} // namespace Jov::Maker::PassThru
