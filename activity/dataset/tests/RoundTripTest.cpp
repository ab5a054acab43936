// Every attribute and text member of every type of the schema: set a value, save, load, read the same
// value. The table of cases is generated from the schema description with the binding itself.
#include "ISO11783_DataSet/Binding.h"

#include <gtest/gtest.h>
#include <xercesc/dom/DOM.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace ISO11783_DataSet {
namespace {

struct RoundTripCase {
    int typeIndex;
    const char* className;
    int memberCount;
    void (*set)(xercesc::DOMNode*);
    void (*check)(xercesc::DOMNode*);
};

template <class T>
void ExpectSame(const T& actual, const T& expected, const char* label)
{
    EXPECT_EQ(actual, expected) << label;
}

void ExpectSame(double actual, double expected, const char* label)
{
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(actual)) << label;
    else
        EXPECT_EQ(actual, expected) << label;
}

void ExpectSame(const std::u16string& actual, const std::u16string& expected, const char* label)
{
    EXPECT_EQ(actual, expected) << label;
}

#include "ISO11783_DataSet/RoundTripCases.inc"

// Every case on a child element of its own under the root, so that one document carries them all.
TEST(RoundTrip, EveryAttributeAndTextMemberOfEveryType)
{
    IsoBusDataSet doc = IsoBusDataSet::CreateDocument();
    xercesc::DOMNode* root = doc.DataSet.Append().GetNode();
    xercesc::DOMDocument* dom = root->getOwnerDocument();
    int members = 0;
    for (const RoundTripCase& c : kRoundTripCases) {
        xercesc::DOMElement* element = dom->createElementNS(kNamespaceUri, u"Case");
        root->appendChild(element);
        c.set(element);
        members += c.memberCount;
    }

    for (bool pretty : {true, false}) {
        IsoBusDataSet loaded = IsoBusDataSet::LoadFromBuffer(doc.SaveToBuffer(pretty, pretty ? "UTF-8" : "UTF-16BE"));
        xercesc::DOMNode* node = loaded.DataSet.At(0).GetNode()->getFirstChild();
        for (const RoundTripCase& c : kRoundTripCases) {
            while (node && node->getNodeType() != xercesc::DOMNode::ELEMENT_NODE)
                node = node->getNextSibling();
            ASSERT_NE(node, nullptr) << c.className;
            SCOPED_TRACE(c.className);
            c.check(node);
            node = node->getNextSibling();
        }
    }

    // Each attribute row of each type, and each text row, is one member here (hidden ones included).
    int expected = 0;
    for (const Jov::XmlBinding::MemberInfo& row : kMemberTable) {
        const Jov::XmlBinding::TypeInfo& owner = kTypeTable[row.ownerType];
        bool complexOwner = owner.format == Jov::XmlBinding::ValueFormat::None && owner.namespaceIndex == 0;
        if (row.kind == Jov::XmlBinding::MemberKind::Attribute && row.ownerType != IsoBusDataSet::kTypeIndex)
            ++expected;
        else if (row.kind == Jov::XmlBinding::MemberKind::Text)
            ++expected;
        else if (row.kind == Jov::XmlBinding::MemberKind::Element && complexOwner &&
                 kTypeTable[row.memberType].format != Jov::XmlBinding::ValueFormat::None)
            ++expected; // an element with simple content, set through its owner
        else if (row.kind == Jov::XmlBinding::MemberKind::Element &&
                 std::u16string_view(kTypeTable[row.memberType].localName) == u"anyType")
            ++expected;
    }
    EXPECT_EQ(members, expected);
}

} // namespace
} // namespace ISO11783_DataSet
