/*
 * Implements the DOM routines: each public routine takes a node and a member row (local name plus
 * namespace URI) and walks the Xerces tree directly, raising InvalidOperationException when handed
 * no node. The helpers in the anonymous namespace check the kind of node and convert between
 * string views and the null-terminated strings Xerces expects. Namespace handling walks from a
 * node up through its ancestors: LookupPrefix finds xmlns:prefix declarations and DefaultNamespace
 * finds the default namespace in scope. AppendElement and SetXsiType add declarations as they go.
 * No state is kept between calls.
 */
#include "activity/dataset/xmlbinding/DomRoutines.h"

#include "activity/dataset/xmlbinding/Exceptions.h"

#include <xercesc/dom/DOM.hpp>

namespace Jov::XmlBinding::Dom {
namespace {

using xercesc::DOMAttr;
using xercesc::DOMDocument;
using xercesc::DOMElement;
using xercesc::DOMNamedNodeMap;
using xercesc::DOMNode;

// A null Xerces string becomes an empty view, so a missing namespace URI or local name compares
// equal to an empty one everywhere below.
std::u16string_view View(const XMLCh* text)
{
    return text ? std::u16string_view(text) : std::u16string_view();
}

// Null-terminated copy for Xerces calls.
std::u16string Z(std::u16string_view text) { return std::u16string(text); }

// Xerces takes a null URI as "no namespace", so an empty namespace is passed as null rather than
// as an empty string.
const XMLCh* NullIfEmpty(const char16_t* text) { return (text && *text) ? text : nullptr; }

// Two outcomes are kept apart: no node at all raises, while a node of another kind yields null.
// Attribute readers can then report absence on non-elements yet still fail on a missing node.
const DOMElement* AsElement(const DOMNode* node)
{
    if (node == nullptr)
        throw InvalidOperationException("The object refers to no node.");
    return node->getNodeType() == DOMNode::ELEMENT_NODE ? static_cast<const DOMElement*>(node) : nullptr;
}

// Casting away const is sound here because the argument was non-const to begin with.
DOMElement* AsWritableElement(DOMNode* node)
{
    if (AsElement(node) == nullptr)
        throw InvalidOperationException("Attributes can only be set on an element.");
    return static_cast<DOMElement*>(node);
}

const DOMNode* CheckedParent(const DOMNode* parent)
{
    if (parent == nullptr)
        throw InvalidOperationException("The object refers to no node.");
    return parent;
}

// The default namespace in scope at node (empty when none is declared).
std::u16string DefaultNamespace(const DOMNode* node)
{
    // Non-element nodes such as the document node are skipped, and the walk ends at the document's
    // null parent.
    for (const DOMNode* n = node; n; n = n->getParentNode()) {
        if (n->getNodeType() != DOMNode::ELEMENT_NODE)
            continue;
        auto* element = static_cast<const DOMElement*>(n);
        if (const DOMAttr* attr = element->getAttributeNodeNS(kXmlnsNamespace.data(), u"xmlns"))
            return std::u16string(View(attr->getValue()));
        // An element created in a namespace without prefix stands in for its own declaration.
        if (element->getPrefix() == nullptr && element->getNamespaceURI() != nullptr)
            return std::u16string(View(element->getNamespaceURI()));
    }
    return {};
}

// Used by SetXsiType to find a generated prefix that no declaration on the node or its ancestors
// already uses.
bool PrefixDeclared(const DOMNode* node, std::u16string_view prefix)
{
    std::u16string name(prefix);
    for (const DOMNode* n = node; n; n = n->getParentNode())
        if (n->getNodeType() == DOMNode::ELEMENT_NODE &&
            static_cast<const DOMElement*>(n)->getAttributeNodeNS(kXmlnsNamespace.data(), name.c_str()))
            return true;
    return false;
}

} // namespace

// Because of View, a row with an empty namespace URI matches elements in no namespace.
bool Matches(const DOMNode* child, const MemberInfo& row)
{
    return child->getNodeType() == DOMNode::ELEMENT_NODE && View(child->getLocalName()) == View(row.localName) &&
           View(child->getNamespaceURI()) == View(row.namespaceUri);
}

DOMDocument* OwnerDocument(const DOMNode* node)
{
    if (node == nullptr)
        throw InvalidOperationException("The object refers to no node.");
    if (node->getNodeType() == DOMNode::DOCUMENT_NODE)
        return const_cast<DOMDocument*>(static_cast<const DOMDocument*>(node));
    return node->getOwnerDocument();
}

// The lookup uses a null namespace, so a prefixed attribute with the same local name is not seen.
bool HasAttribute(const DOMNode* node, const MemberInfo& row)
{
    const DOMElement* element = AsElement(node);
    return element && element->getAttributeNodeNS(nullptr, row.localName) != nullptr;
}

std::optional<std::u16string> FindAttribute(const DOMNode* node, const MemberInfo& row)
{
    const DOMElement* element = AsElement(node);
    const DOMAttr* attr = element ? element->getAttributeNodeNS(nullptr, row.localName) : nullptr;
    if (attr == nullptr)
        return std::nullopt;
    return std::u16string(View(attr->getValue()));
}

std::u16string GetAttribute(const DOMNode* node, const MemberInfo& row)
{
    std::optional<std::u16string> value = FindAttribute(node, row);
    if (!value)
        throw InvalidOperationException("Cannot read value of non-existent attribute.");
    return std::move(*value);
}

void SetAttribute(DOMNode* node, const MemberInfo& row, std::u16string_view text)
{
    AsWritableElement(node)->setAttributeNS(nullptr, row.localName, Z(text).c_str());
}

void RemoveAttribute(DOMNode* node, const MemberInfo& row)
{
    const DOMElement* element = AsElement(node);
    // Removes the attribute only after checking it is present, so removing one that is absent does
    // nothing.
    if (element && element->getAttributeNodeNS(nullptr, row.localName))
        static_cast<DOMElement*>(node)->removeAttributeNS(nullptr, row.localName);
}

std::size_t CountElements(const DOMNode* parent, const MemberInfo& row)
{
    std::size_t count = 0;
    for (const DOMNode* child = CheckedParent(parent)->getFirstChild(); child; child = child->getNextSibling())
        if (Matches(child, row))
            ++count;
    return count;
}

DOMElement* FirstElement(const DOMNode* parent, const MemberInfo& row)
{
    for (DOMNode* child = CheckedParent(parent)->getFirstChild(); child; child = child->getNextSibling())
        if (Matches(child, row))
            return static_cast<DOMElement*>(child);
    return nullptr;
}

DOMElement* NextElement(const DOMNode* element, const MemberInfo& row)
{
    for (DOMNode* sibling = CheckedParent(element)->getNextSibling(); sibling; sibling = sibling->getNextSibling())
        if (Matches(sibling, row))
            return static_cast<DOMElement*>(sibling);
    return nullptr;
}

DOMElement* ElementAt(const DOMNode* parent, const MemberInfo& row, std::size_t index)
{
    std::size_t seen = 0;
    for (DOMNode* child = CheckedParent(parent)->getFirstChild(); child; child = child->getNextSibling())
        if (Matches(child, row) && seen++ == index)
            return static_cast<DOMElement*>(child);
    throw InvalidOperationException("Index out of range.");
}

DOMElement* LastElement(const DOMNode* parent, const MemberInfo& row)
{
    // Walks backwards from the last child, so the search stops at the final match without scanning
    // the whole list.
    for (DOMNode* child = CheckedParent(parent)->getLastChild(); child; child = child->getPreviousSibling())
        if (Matches(child, row))
            return static_cast<DOMElement*>(child);
    throw InvalidOperationException("Index out of range.");
}

DOMElement* AppendElement(DOMNode* parent, const MemberInfo& row)
{
    DOMDocument* document = OwnerDocument(parent);
    const std::u16string uri(View(row.namespaceUri));
    // Example: with xmlns:p="urn:a" in scope at parent and a row in urn:a, the element is named
    // "p:local" and needs no declaration of its own.
    std::optional<std::u16string> prefix = uri.empty() ? std::nullopt : LookupPrefix(parent, uri);
    std::u16string qualifiedName = prefix ? *prefix + u":" + row.localName : std::u16string(row.localName);
    DOMElement* element = document->createElementNS(NullIfEmpty(uri.c_str()), qualifiedName.c_str());
    // Example: a row with no namespace under a parent whose default namespace is urn:b gets
    // xmlns="". An unprefixed element in urn:a under the same parent gets xmlns="urn:a".
    if (!prefix && DefaultNamespace(parent) != uri)
        element->setAttributeNS(kXmlnsNamespace.data(), u"xmlns", uri.c_str());
    parent->appendChild(element);
    return element;
}

std::u16string GetText(const DOMNode* node)
{
    // Called only for its check. A non-element node returns null, which is ignored, so attribute
    // nodes still reach getTextContent.
    AsElement(node); // raises on a missing node
    return std::u16string(View(node->getTextContent()));
}

void SetText(DOMNode* node, std::u16string_view text)
{
    DOMElement* element = AsWritableElement(node);
    // Each child is detached and then released, so its memory returns to the document before the
    // single text node is added.
    while (DOMNode* child = element->getFirstChild())
        element->removeChild(child)->release();
    element->appendChild(OwnerDocument(node)->createTextNode(Z(text).c_str()));
}

std::optional<std::u16string> LookupPrefix(const DOMNode* node, std::u16string_view uri)
{
    // The xml prefix is bound implicitly and never declared, so no walk could find it.
    if (uri == kXmlNamespace)
        return u"xml";
    for (const DOMNode* n = node; n; n = n->getParentNode()) {
        if (n->getNodeType() != DOMNode::ELEMENT_NODE)
            continue;
        const DOMNamedNodeMap* attributes = n->getAttributes();
        for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
            const DOMNode* attr = attributes->item(i);
            // Only xmlns:prefix declarations match; a default xmlns declaration has no prefix, so
            // a namespace bound only as the default yields nullopt.
            if (View(attr->getNamespaceURI()) == kXmlnsNamespace && View(attr->getPrefix()) == u"xmlns" &&
                View(attr->getNodeValue()) == uri)
                return std::u16string(View(attr->getLocalName()));
        }
    }
    return std::nullopt;
}

void SetXsiType(DOMNode* node, std::u16string_view typeNamespace, std::u16string_view typeName)
{
    DOMElement* element = AsWritableElement(node);
    std::optional<std::u16string> prefix = LookupPrefix(node, typeNamespace);
    if (!prefix) {
        // Tries n0, n1, n2 and so on. If n0 is already declared on the node or an ancestor, n1 is
        // taken. Only finitely many declarations exist, so the loop ends.
        for (int k = 0;; ++k) {
            std::u16string candidate = u"n";
            for (char digit : std::to_string(k))
                candidate.push_back(static_cast<char16_t>(digit));
            if (!PrefixDeclared(node, candidate)) {
                prefix = candidate;
                break;
            }
        }
        // The declaration goes on the element itself so the prefix is in scope where the xsi:type
        // value uses it.
        element->setAttributeNS(kXmlnsNamespace.data(), (u"xmlns:" + *prefix).c_str(), Z(typeNamespace).c_str());
    }
    std::optional<std::u16string> xsi = LookupPrefix(node, kXsiNamespace);
    if (!xsi) {
        xsi = u"xsi";
        element->setAttributeNS(kXmlnsNamespace.data(), u"xmlns:xsi", kXsiNamespace.data());
    }
    // Example: with a generated prefix n0 and type name Foo, the result is xsi:type="n0:Foo".
    element->setAttributeNS(kXsiNamespace.data(), (*xsi + u":type").c_str(),
                            (*prefix + u":" + std::u16string(typeName)).c_str());
}

} // namespace Jov::XmlBinding::Dom
