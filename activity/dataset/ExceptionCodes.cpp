/*
 * Maps a stored exception to a network-check result code by rethrowing it and catching it in a
 * fixed order of types, the first matching clause deciding; the message, as UTF-16 text, goes to
 * an optional out-parameter.
 */
#include "activity/dataset/ExceptionCodes.h"

#include "activity/dataset/xmlbinding/Exceptions.h"
#include "activity/frame/Helpers.h"

#include <xercesc/dom/DOMException.hpp>
#include <xercesc/util/XMLException.hpp>

namespace {

// A null message pointer gives an empty string.
std::u16string XercesText(const XMLCh* text)
{
    return text ? std::u16string(text) : std::u16string();
}

} // namespace

std::int32_t NetworkCheckExceptionCode(std::exception_ptr error, std::u16string* message)
{
    using namespace NetworkCheckExceptionCodes;
    std::u16string text;
    std::int32_t code = kUnknownException;
    try {
        std::rethrow_exception(error);
    } catch (const Jov::XmlBinding::CXmlException& e) {
        code = kXmlException;
        text = ToWideString(e.what());
    } catch (const Jov::XmlBinding::Error& e) {
        code = kBindingError;
        text = ToWideString(e.what());
    } catch (const Jov::XmlBinding::Exception& e) {
        code = kBindingException;
        text = ToWideString(e.what());
    } catch (const xercesc::XMLException& e) {
        code = kXercesXmlException;
        text = XercesText(e.getMessage());
    } catch (const xercesc::DOMException& e) {
        code = kXercesDomException;
        text = XercesText(e.getMessage());
    } catch (const std::exception& e) {
        code = kStandardException;
        text = ToWideString(e.what());
    } catch (...) {
        code = kUnknownException;
        text = u"Unknown exception";
    }
    // A null message pointer is allowed: the code is returned either way and the text dropped.
    if (message)
        *message = std::move(text);
    return code;
}
