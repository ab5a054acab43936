// What the block targets do with what the code under test hands out: every byte of a view is read, so
// that AddressSanitizer reports a view that reaches outside its block, and every value is kept, so
// that no read is optimised away.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace Jov::Fuzz {

inline void Keep(std::uint64_t value)
{
    static volatile std::uint64_t sink = 0;
    sink = sink + value;
}

inline void Touch(std::span<const std::uint8_t> bytes)
{
    std::uint64_t sum = 0;
    for (const std::uint8_t b : bytes)
        sum = sum * 31 + b;
    Keep(sum);
}

inline void Touch(std::string_view text) { Touch({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); }

// A block alone in an allocation of exactly `size` bytes (word-aligned, as a mapping is): the input's
// first bytes, zeros behind them.
struct ExactBlock {
    ExactBlock(std::span<const std::uint8_t> input, std::size_t size) : bytes(new std::uint8_t[size ? size : 1]()), size(size)
    {
        for (std::size_t i = 0; i < size && i < input.size(); ++i)
            bytes[i] = input[i];
    }
    std::span<std::uint8_t> Span() const { return {bytes.get(), size}; }

    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size;
};

} // namespace Jov::Fuzz
