// The scenario loader on any text: a scenario or a ScenarioError, nothing else.
#include "sim/Scenario.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        (void)Jov::Sim::ParseScenario(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const Jov::Sim::ScenarioError&) {
    }
    return 0;
}
