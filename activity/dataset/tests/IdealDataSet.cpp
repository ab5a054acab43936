/*
 * Builds a fully populated data set from the generated schema tables alone. ComputeFinite first
 * finds the types that can be nested to a finite depth. Fill then walks a type's member rows in
 * table order, sets attributes and text from SampleText and appends element members, recursing
 * into each one. BuildIdealDataSet starts this at the DataSet root, and CanBeFinite exposes the
 * same result.
 */
#include "IdealDataSet.h"

#include "activity/dataset/xmlbinding/DomRoutines.h"
#include "activity/dataset/xmlbinding/Lexical.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace Jov::XmlBinding::TestSupport {
namespace {

using namespace ISO11783_DataSet;

// A type becomes finite once every element member with minOccurs above zero has a finite type, and
// passes repeat until one marks nothing new. Types without required element members are marked on
// the first pass; a type that requires itself, directly or through a cycle, never is.
std::vector<bool> ComputeFinite()
{
    std::vector<bool> finite(kTypeCount, false);
    for (bool changed = true; changed;) {
        changed = false;
        for (int t = 0; t < kTypeCount; ++t) {
            if (finite[static_cast<std::size_t>(t)])
                continue;
            bool ok = true;
            for (int r = kTypeTable[t].firstMember; r < kTypeTable[t].endMember; ++r) {
                const MemberInfo& row = kMemberTable[r];
                if (row.kind == MemberKind::Element && row.minOccurs > 0 && !finite[static_cast<std::size_t>(row.memberType)])
                    ok = false;
            }
            if (ok) {
                finite[static_cast<std::size_t>(t)] = true;
                changed = true;
            }
        }
    }
    return finite;
}

// A valid lexical value of a simple type: the first enumeration value, or one per format.
std::u16string SampleText(int type)
{
    const TypeInfo& info = kTypeTable[type];
    // Only the first facet is looked at; a type whose first facet is not an enumeration falls
    // through to its format.
    if (info.firstFacet != kNone && std::u16string_view(kFacetTable[info.firstFacet].name) == u"enumeration")
        return kFacetTable[info.firstFacet].value;
    switch (info.format) {
    case ValueFormat::Boolean:
        return u"true";
    // Numeric samples are mostly range extremes, for example -128 for Byte and 2^64-1 for
    // UnsignedLong, which puts boundary values into the document.
    case ValueFormat::Byte:
        return u"-128";
    case ValueFormat::UnsignedByte:
        return u"255";
    case ValueFormat::UnsignedShort:
        return u"65535";
    case ValueFormat::UnsignedInt:
        return u"4294967295";
    case ValueFormat::UnsignedLong:
        return u"18446744073709551615";
    case ValueFormat::Integer:
        return u"-9223372036854775808";
    case ValueFormat::Float:
        return u"-INF";
    case ValueFormat::Double:
        return u"NaN";
    default:
        return u"text & <markup> \u00E4";
    }
}

void Fill(xercesc::DOMNode* node, int type, const std::vector<bool>& finite)
{
    for (int r = kTypeTable[type].firstMember; r < kTypeTable[type].endMember; ++r) {
        const MemberInfo& row = kMemberTable[r];
        switch (row.kind) {
        case MemberKind::Attribute:
            Dom::SetAttribute(node, row, SampleText(row.memberType));
            break;
        case MemberKind::Text:
            Dom::SetText(node, SampleText(row.memberType));
            break;
        case MemberKind::Element: {
            // Optional members whose type cannot be finite are left out; a required one would
            // recurse without end, so it is refused with logic_error.
            if (!finite[static_cast<std::size_t>(row.memberType)]) {
                if (row.minOccurs > 0)
                    throw std::logic_error("a required member that cannot be finite");
                break;
            }
            // A member with maxOccurs 1 gets one element and any other limit gets two, so
            // maxOccurs 5 also yields 2.
            const int count = row.maxOccurs == 1 ? 1 : 2;
            for (int i = 0; i < count; ++i)
                Fill(Dom::AppendElement(node, row), row.memberType, finite);
            break;
        }
        }
    }
}

} // namespace

bool CanBeFinite(int typeIndex)
{
    // Computed on the first call and kept for the rest of the process.
    static const std::vector<bool> finite = ComputeFinite();
    return finite[static_cast<std::size_t>(typeIndex)];
}

IsoBusDataSet BuildIdealDataSet()
{
    std::vector<bool> finite = ComputeFinite();
    IsoBusDataSet doc = IsoBusDataSet::CreateDocument();
    // The document holds at most one root element.
    Fill(doc.DataSet.Append().GetNode(), DataSetType::kTypeIndex, finite);
    return doc;
}

} // namespace Jov::XmlBinding::TestSupport
