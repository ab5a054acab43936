/*
 * Renders the children of a DOM node as indented UTF-16 text so that two trees compare as plain
 * strings. Dump walks the children in document order and writes each element as
 * {namespace}localName with its attributes sorted. It writes non-blank text in quotes and recurses
 * two spaces deeper for each element level. Prefixes, namespace declarations and comments leave no
 * trace in the output.
 */
#include "DomDump.h"

#include <xercesc/dom/DOM.hpp>

#include <algorithm>
#include <vector>

namespace Jov::XmlBinding::TestSupport {
namespace {

// A null value, namespace or name becomes an empty string, so an element without a namespace
// prints as {}name.
std::u16string Text(const XMLCh* text) { return text ? std::u16string(text) : std::u16string(); }

// Empty text also counts as indentation and is dropped.
bool OnlyIndentation(const std::u16string& text)
{
    return std::all_of(text.begin(), text.end(), [](char16_t c) { return c == u' ' || c == u'\n' || c == u'\t' || c == u'\r'; });
}

void Dump(const xercesc::DOMNode* node, std::u16string& out, int depth)
{
    for (const xercesc::DOMNode* child = node->getFirstChild(); child; child = child->getNextSibling()) {
        if (child->getNodeType() == xercesc::DOMNode::TEXT_NODE ||
            child->getNodeType() == xercesc::DOMNode::CDATA_SECTION_NODE) {
            std::u16string text = Text(child->getNodeValue());
            if (!OnlyIndentation(text))
                out.append(static_cast<std::size_t>(depth) * 2, u' ').append(u"\"").append(text).append(u"\"\n");
            continue;
        }
        // Comments, processing instructions and any other node kind are skipped together with
        // whatever they hold.
        if (child->getNodeType() != xercesc::DOMNode::ELEMENT_NODE)
            continue;
        out.append(static_cast<std::size_t>(depth) * 2, u' ')
            .append(u"{")
            .append(Text(child->getNamespaceURI()))
            .append(u"}")
            .append(Text(child->getLocalName()));
        std::vector<std::u16string> attributes;
        const xercesc::DOMNamedNodeMap* map = child->getAttributes();
        for (XMLSize_t i = 0; i < map->getLength(); ++i) {
            const xercesc::DOMNode* a = map->item(i);
            if (Text(a->getNamespaceURI()) == u"http://www.w3.org/2000/xmlns/")
                continue; // declarations are the serialiser's business
            std::u16string attribute = u"{";
            attribute.append(Text(a->getNamespaceURI())).append(u"}").append(Text(a->getLocalName()));
            attribute.append(u"=\"").append(Text(a->getNodeValue())).append(u"\"");
            attributes.push_back(std::move(attribute));
        }
        // Each entry starts with {namespace}name, so the order is by namespace and then local
        // name, whatever order the DOM map returns.
        std::sort(attributes.begin(), attributes.end());
        for (const std::u16string& a : attributes)
            out.append(u" ").append(a);
        out.append(u"\n");
        Dump(child, out, depth + 1);
    }
}

} // namespace

// The given node itself is not printed; passing a document yields its root element at depth zero.
std::u16string DumpTree(const xercesc::DOMNode* node)
{
    std::u16string out;
    Dump(node, out, 0);
    return out;
}

} // namespace Jov::XmlBinding::TestSupport
