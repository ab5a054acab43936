/*
 * Resolves a node path against a Xerces DOM document by walking from the root element one step at
 * a time. DataSetNodePath splits the path at '/' and each step at ':'. A name step goes through
 * SelectChild, with its index parsed by NodePathIndex, and an '@' step goes through
 * SelectAttribute. Any exception during the walk becomes the reader's result code, with no node.
 */
#include "activity/dataset/DataSetNodePath.h"

#include "activity/dataset/DataSetReaderQueries.h"
#include "activity/frame/Helpers.h"
#include "platform/Text.h"

#include <xercesc/dom/DOM.hpp>

#include <algorithm>
#include <limits>
#include <string>

namespace {

bool SameNameIgnoringCase(const XMLCh* nodeName, std::u16string_view name)
{
    // A missing node name is compared as empty, so it never matches the non-empty names that
    // SelectChild compares.
    const std::u16string_view actual = nodeName ? std::u16string_view(nodeName) : std::u16string_view();
    return Jov::Platform::AsciiLower(actual) == Jov::Platform::AsciiLower(name);
}

// The element child that a name step selects, or none.
xercesc::DOMNode* SelectChild(const xercesc::DOMNode* parent, std::u16string_view name, std::int32_t index)
{
    for (xercesc::DOMNode* child = parent->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
        if (child->getNodeType() != xercesc::DOMNode::ELEMENT_NODE)
            continue;
        if (!name.empty() && !SameNameIgnoringCase(child->getNodeName(), name))
            continue;
        // The index counts only matching elements, and a negative index acts as 0: "ECU:2" skips
        // two ECU children and returns the third.
        if (index <= 0)
            return child;
        --index;
    }
    return nullptr;
}

xercesc::DOMNode* SelectAttribute(const xercesc::DOMNode* element, std::u16string_view name)
{
    const xercesc::DOMNamedNodeMap* attributes = element->getAttributes();
    if (attributes == nullptr)
        return nullptr;
    // Attribute names match exactly, unlike element names; the copy supplies the NUL-terminated
    // string getNamedItem needs.
    const std::u16string exact(name);
    return attributes->getNamedItem(exact.c_str());
}

} // namespace

std::int32_t NodePathIndex(std::u16string_view text)
{
    std::size_t i = 0;
    // White space is a space or any character from TAB to CR.
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    constexpr std::int64_t kLimit = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        value = std::min<std::int64_t>(value * 10 + (text[i] - u'0'), kLimit);
    if (negative)
        return static_cast<std::int32_t>(-value);
    return static_cast<std::int32_t>(std::min<std::int64_t>(value, kLimit - 1));
}

NodePathResult DataSetNodePath(const xercesc::DOMDocument* document, std::u16string_view path)
{
    if (document == nullptr)
        return {};
    try {
        xercesc::DOMNode* current = document->getDocumentElement();
        for (const std::u16string& step : SplitWideText(u'/', path)) {
            // A step that found nothing ends the walk with code 0 and no node.
            if (current == nullptr)
                return {};
            const std::vector<std::u16string> parts = SplitWideText(u':', step);
            if (parts.empty())
                break;
            const std::u16string_view name = parts[0];
            if (!name.empty() && name.front() == u'@') {
                current = SelectAttribute(current, name.substr(1));
                // An attribute ends the walk; any steps after it are ignored.
                break;
            }
            current = SelectChild(current, name, parts.size() > 1 ? NodePathIndex(parts[1]) : 0);
        }
        return {ReaderResult::kOk, current};
    } catch (...) {
        return {ReaderResultOfCurrentException(), nullptr};
    }
}
