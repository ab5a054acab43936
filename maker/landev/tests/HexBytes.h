// Hand-written byte vectors in tests: hex text ("03 00 01 00 ...") as bytes.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace Jov::Sim::LanDev::Support {

// Hex text ("03 00 01 00 ...") as bytes, for the hand-written vectors.
inline std::vector<std::uint8_t> Hex(const std::string& text)
{
    std::vector<std::uint8_t> bytes;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
    return bytes;
}

} // namespace Jov::Sim::LanDev::Support
