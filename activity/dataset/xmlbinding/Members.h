// Member objects of the binding classes: one per attribute or child element of a schema type, each
// standing for one row of the member table. A member object refers to the object that owns it, so it
// can be neither copied nor assigned on its own; the binding classes re-create their member objects
// when they are copied (their copy constructors initialise none of them explicitly).
#pragma once

#include "activity/dataset/xmlbinding/DomRoutines.h"
#include "activity/dataset/xmlbinding/Lexical.h"
#include "activity/dataset/xmlbinding/Node.h"
#include "activity/dataset/xmlbinding/SchemaTables.h"

#include <cstddef>

namespace Jov::XmlBinding {

class MemberBase {
public:
    MemberBase(const Node& owner, const MemberInfo& row) noexcept : owner_(owner), row_(row) {}
    MemberBase(const MemberBase&) = delete;
    MemberBase& operator=(const MemberBase&) = delete;

    const MemberInfo& Info() const noexcept { return row_; }

protected:
    xercesc::DOMNode* OwnerNode() const noexcept { return owner_.GetNode(); }
    const MemberInfo& Row() const noexcept { return row_; }

private:
    const Node& owner_;
    const MemberInfo& row_;
};

// An attribute whose declared type has the lexical format F; values are FormatTraits<F>::Value.
template <ValueFormat F>
class Attribute : public MemberBase {
public:
    using Value = typename FormatTraits<F>::Value;
    using MemberBase::MemberBase;

    bool Exists() const { return Dom::HasAttribute(OwnerNode(), Row()); }
    // Raises InvalidOperationException when the attribute is missing, Exception when its text is no
    // value of the declared type.
    Value Get() const { return Parse<F>(Dom::GetAttribute(OwnerNode(), Row())); }
    void Set(typename FormatTraits<F>::Argument value) { Dom::SetAttribute(OwnerNode(), Row(), Format<F>(value)); }
    void Remove() { Dom::RemoveAttribute(OwnerNode(), Row()); }
};

// A child element whose binding class is C (constructible from a DOM node).
template <class C>
class Element : public MemberBase {
public:
    using MemberBase::MemberBase;

    std::size_t Count() const { return Dom::CountElements(OwnerNode(), Row()); }
    // Count() > 0, found at the first such child.
    bool Exists() const { return Dom::FirstElement(OwnerNode(), Row()) != nullptr; }
    // The index-th such child in document order, 0-based; raises InvalidOperationException past the last.
    C At(std::size_t index) const { return C(Dom::ElementAt(OwnerNode(), Row(), index)); }
    C Last() const { return C(Dom::LastElement(OwnerNode(), Row())); }
    C Append() { return C(Dom::AppendElement(OwnerNode(), Row())); }
    C GetOrAppend()
    {
        xercesc::DOMElement* first = Dom::FirstElement(OwnerNode(), Row());
        return first ? C(first) : Append();
    }
    // Hands each such child to visit in document order, until visit answers true; answers whether one
    // did. One walk over the children, where At in a loop walks from the first child at every index.
    template <class Visit>
    bool AnyOf(Visit&& visit) const
    {
        for (xercesc::DOMElement* e = Dom::FirstElement(OwnerNode(), Row()); e; e = Dom::NextElement(e, Row()))
            if (visit(C(e)))
                return true;
        return false;
    }
    template <class Visit>
    void ForEach(Visit&& visit) const
    {
        AnyOf([&visit](const C& child) {
            visit(child);
            return false;
        });
    }
};

// Base of the classes of simple-content types: the value is the element's text content.
template <ValueFormat F>
class SimpleContent : public Node {
public:
    using Value = typename FormatTraits<F>::Value;
    using Node::Node;

    Value Get() const { return Parse<F>(Dom::GetText(GetNode())); }
    void Set(typename FormatTraits<F>::Argument value) { Dom::SetText(GetNode(), Format<F>(value)); }
};

} // namespace Jov::XmlBinding
