// Value formatters and parsers with the XML Schema lexical forms. They never depend on the process
// locale (a decimal comma must not reach a data-set file). Formatting writes the value as given, even
// outside the declared type's range, so that nothing a caller hands over is lost; parsing applies the
// declared type's whitespace rule and range and raises Exception on a text that is no such value.
#pragma once

#include "activity/dataset/xmlbinding/SchemaTables.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace Jov::XmlBinding {

template <ValueFormat F>
struct FormatTraits;

#define JOV_XMLBINDING_FORMAT(F, V, A)                                                                   \
    template <>                                                                                          \
    struct FormatTraits<ValueFormat::F> {                                                                \
        using Value = V;                                                                                 \
        using Argument = A;                                                                              \
    };
JOV_XMLBINDING_FORMAT(String, std::u16string, std::u16string_view)
JOV_XMLBINDING_FORMAT(Boolean, bool, bool)
JOV_XMLBINDING_FORMAT(Byte, std::int32_t, std::int32_t)
JOV_XMLBINDING_FORMAT(Short, std::int32_t, std::int32_t)
JOV_XMLBINDING_FORMAT(Int, std::int32_t, std::int32_t)
JOV_XMLBINDING_FORMAT(Long, std::int64_t, std::int64_t)
JOV_XMLBINDING_FORMAT(Integer, std::int64_t, std::int64_t)
JOV_XMLBINDING_FORMAT(NonPositiveInteger, std::int64_t, std::int64_t)
JOV_XMLBINDING_FORMAT(NegativeInteger, std::int64_t, std::int64_t)
JOV_XMLBINDING_FORMAT(UnsignedByte, std::uint32_t, std::uint32_t)
JOV_XMLBINDING_FORMAT(UnsignedShort, std::uint32_t, std::uint32_t)
JOV_XMLBINDING_FORMAT(UnsignedInt, std::uint32_t, std::uint32_t)
JOV_XMLBINDING_FORMAT(UnsignedLong, std::uint64_t, std::uint64_t)
JOV_XMLBINDING_FORMAT(NonNegativeInteger, std::uint64_t, std::uint64_t)
JOV_XMLBINDING_FORMAT(PositiveInteger, std::uint64_t, std::uint64_t)
JOV_XMLBINDING_FORMAT(Float, double, double)
JOV_XMLBINDING_FORMAT(Double, double, double)
#undef JOV_XMLBINDING_FORMAT

// The XML Schema name of a format ("byte", "unsignedLong"), for messages.
std::string_view FormatName(ValueFormat format);
Whitespace FormatWhitespace(ValueFormat format);

std::u16string ApplyWhitespace(Whitespace rule, std::u16string_view text);

// Text as XML 1.0 can hold it: characters that no XML 1.0 document may contain (controls other than
// tab, line feed and carriage return, U+FFFE, U+FFFF, unpaired surrogates) become U+FFFD. Without this
// one stray byte from a device would make the whole document unsavable.
std::u16string ToXmlText(std::u16string_view text);

std::u16string FormatBoolean(bool value);
std::u16string FormatSigned(std::int64_t value);
std::u16string FormatUnsigned(std::uint64_t value);
// XML Schema double: "INF", "-INF", "NaN", else the shortest text that reads back as the same value.
std::u16string FormatDouble(double value);

// false for "false", "0" and the empty text (after whitespace collapse), true for any other text.
bool ParseBoolean(std::u16string_view text);
// Optional sign and decimal digits, within [min, max] of the format; raises Exception otherwise.
std::int64_t ParseSigned(std::u16string_view text, ValueFormat format);
std::uint64_t ParseUnsigned(std::u16string_view text, ValueFormat format);
// XML Schema double literal (decimal, exponent, "INF", "+INF", "-INF", "NaN"); raises otherwise.
// Magnitudes beyond double read as infinity, as XML Schema rounds them.
double ParseDouble(std::u16string_view text, ValueFormat format = ValueFormat::Double);

template <ValueFormat F>
typename FormatTraits<F>::Value Parse(std::u16string_view text)
{
    using V = typename FormatTraits<F>::Value;
    if constexpr (F == ValueFormat::String)
        return V(text);
    else if constexpr (F == ValueFormat::Boolean)
        return ParseBoolean(text);
    else if constexpr (F == ValueFormat::Float || F == ValueFormat::Double)
        return ParseDouble(text, F);
    else if constexpr (std::is_signed_v<V>)
        return static_cast<V>(ParseSigned(text, F));
    else
        return static_cast<V>(ParseUnsigned(text, F));
}

template <ValueFormat F>
std::u16string Format(typename FormatTraits<F>::Argument value)
{
    using V = typename FormatTraits<F>::Value;
    if constexpr (F == ValueFormat::String)
        return ToXmlText(value);
    else if constexpr (F == ValueFormat::Boolean)
        return FormatBoolean(value);
    else if constexpr (F == ValueFormat::Float || F == ValueFormat::Double)
        return FormatDouble(value);
    else if constexpr (std::is_signed_v<V>)
        return FormatSigned(value);
    else
        return FormatUnsigned(value);
}

} // namespace Jov::XmlBinding
