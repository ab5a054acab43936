// The result codes of a network check for the exceptions that reach an action entry or a callback of
// the observer's requests: binding CXmlException 192, Xerces XMLException 193, Xerces DOMException 194,
// other binding Exception 195, binding Error 196, any other standard exception 197, anything else 198.
// The binding's derived classes are tested before their base.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace NetworkCheckExceptionCodes {
inline constexpr std::int32_t kXmlException = 192;
inline constexpr std::int32_t kXercesXmlException = 193;
inline constexpr std::int32_t kXercesDomException = 194;
inline constexpr std::int32_t kBindingException = 195;
inline constexpr std::int32_t kBindingError = 196;
inline constexpr std::int32_t kStandardException = 197;
inline constexpr std::int32_t kUnknownException = 198;
} // namespace NetworkCheckExceptionCodes

// The code of the exception; its message text into *message when given ("Unknown exception" for one
// that carries none).
std::int32_t NetworkCheckExceptionCode(std::exception_ptr error, std::u16string* message);
