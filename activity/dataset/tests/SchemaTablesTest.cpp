// The generated schema tables: their sizes, their order, the invariants the binding relies on, and a
// few rows of each group of sections checked against the schema's own tables.
#include "ISO11783_DataSet/Binding.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace ISO11783_DataSet {
namespace {

using Jov::XmlBinding::kNone;
using Jov::XmlBinding::kUnbounded;
using Jov::XmlBinding::MemberInfo;
using Jov::XmlBinding::MemberKind;
using Jov::XmlBinding::TypeInfo;
using Jov::XmlBinding::ValueFormat;
using Jov::XmlBinding::Whitespace;

// Local name of a type by index; it is empty for anonymous types.
std::u16string_view Name(int type) { return kTypeTable[type].localName; }

// Linear search for a named type in one namespace: 0 for the schema's own types, 1 for the xs
// built-ins. The first match wins, and kNone means there is no such name in that namespace. An
// empty name would match the first anonymous type, which is why anonymous types are reached by
// kTypeIndex instead.
int TypeIndex(std::u16string_view name, int namespaceIndex = 0)
{
    for (int i = 0; i < kTypeCount; ++i)
        if (kTypeTable[i].namespaceIndex == namespaceIndex && Name(i) == name)
            return i;
    return kNone;
}

// The row of a member of the given kind in the range of its owner type (VTInformation has both an
// attribute and an element Status).
const MemberInfo* Row(std::u16string_view owner, std::u16string_view member, MemberKind kind, int ownerIndex = kNone)
{
    // An explicit index takes precedence over the name, so anonymous owners can be searched with
    // an empty owner name.
    int type = ownerIndex != kNone ? ownerIndex : TypeIndex(owner);
    if (type == kNone)
        return nullptr;
    // Only the owner's own range is scanned, and that range already starts with its base's rows,
    // so inherited members are found too. Matching on kind as well keeps an attribute and an
    // element with the same name apart.
    for (int r = kTypeTable[type].firstMember; r < kTypeTable[type].endMember; ++r)
        if (std::u16string_view(kMemberTable[r].localName) == member && kMemberTable[r].kind == kind)
            return &kMemberTable[r];
    return nullptr;
}

// Pins the table sizes and the index boundaries that the kTypeIndex constants depend on; a schema
// change that adds a type changes these counts.
TEST(SchemaTables, CountsAndLayout)
{
    EXPECT_EQ(kNamespaceCount, 2);
    EXPECT_EQ(kTypeCount, 159);
    EXPECT_EQ(kMemberCount, 750);
    EXPECT_EQ(kFacetCount, 46);
    EXPECT_EQ(std::u16string_view(kNamespaceTable[0].uri), u"http://jov.invalid/schema/compatibility/ISO11783_DataSet");
    EXPECT_EQ(std::u16string_view(kNamespaceTable[0].prefix), u"aef");
    EXPECT_EQ(kNamespaceTable[0].firstType, 0);
    // The schema's 110 types take indices 0 to 109 and the 49 xs types take 110 to 158, which
    // together make kTypeCount.
    EXPECT_EQ(kNamespaceTable[0].endType, 110);
    EXPECT_EQ(std::u16string_view(kNamespaceTable[1].uri), u"http://www.w3.org/2001/XMLSchema");
    EXPECT_EQ(std::u16string_view(kNamespaceTable[1].prefix), u"xs");
    EXPECT_EQ(kNamespaceTable[1].firstType, 110);
    EXPECT_EQ(kNamespaceTable[1].endType, 159);
    EXPECT_EQ(std::u16string_view(kNamespaceUri), std::u16string_view(kNamespaceTable[0].uri));

    // Fixed positions.
    EXPECT_EQ(Name(0), u"AUXInformation");
    // Ordinal order puts uppercase before lowercase. So pgnError (p is 0x70) comes after
    // WorkingSetMembers (W is 0x57) at the end of the named schema types, and IsoBusDataSet at 95
    // sits outside the sorted run.
    EXPECT_EQ(Name(93), u"WorkingSetMembers");
    EXPECT_EQ(Name(94), u"pgnError");
    EXPECT_EQ(Name(95), u"IsoBusDataSet");
    EXPECT_EQ(IsoBusDataSet::kTypeIndex, 95);
    EXPECT_EQ(DataSetType::kTypeIndex, 96);
    EXPECT_EQ(WorkingSetMemberType::kTypeIndex, 109);
    EXPECT_EQ(Name(110), u"ENTITIES");
    EXPECT_EQ(Name(155), u"unsignedShort");
    EXPECT_EQ(UnsignedByteValueType::kTypeIndex, 156);
    EXPECT_EQ(UnsignedLongValueType::kTypeIndex, 157);
    EXPECT_EQ(StringValueType::kTypeIndex, 158);

    // Named types sorted by ordinal comparison within each group; anonymous types have no name.
    for (int i = 1; i <= 94; ++i)
        EXPECT_LT(Name(i - 1), Name(i)) << i;
    // Starting at 111 compares index 110 with 111 first; 156 to 158 are left out because they have
    // no names.
    for (int i = 111; i <= 155; ++i)
        EXPECT_LT(Name(i - 1), Name(i)) << i;
    // Indices 96 to 109 are the schema's anonymous types, and 156 to 158 are the anonymous
    // simple-content value types.
    for (int i = 96; i <= 109; ++i)
        EXPECT_TRUE(Name(i).empty()) << i;
    for (int i = 156; i <= 158; ++i)
        EXPECT_TRUE(Name(i).empty()) << i;
    // Rechecks the namespace split index by index: below 110 is namespace 0, the rest namespace 1.
    for (int i = 0; i < kTypeCount; ++i)
        EXPECT_EQ(kTypeTable[i].namespaceIndex, i < 110 ? 0 : 1) << i;
}

// Checks that member ranges are contiguous and in type order, and that each derived type's range
// begins with a copy of its base's rows.
TEST(SchemaTables, EveryRangeListsItsBaseFirstAndTheRangesTileTheTable)
{
    // next is where the following type's range must start. With the final comparison to
    // kMemberCount, this rules out gaps, overlaps and trailing rows.
    int next = 0;
    for (int t = 0; t < kTypeCount; ++t) {
        const TypeInfo& type = kTypeTable[t];
        EXPECT_EQ(type.firstMember, next) << t;
        EXPECT_LE(type.firstMember, type.endMember) << t;
        next = type.endMember;
        for (int r = type.firstMember; r < type.endMember; ++r) {
            EXPECT_EQ(kMemberTable[r].ownerType, t) << r;
            // Only element rows carry a namespace URI; attribute and text rows have an empty one.
            EXPECT_EQ(std::u16string_view(kMemberTable[r].namespaceUri).empty(),
                      kMemberTable[r].kind != MemberKind::Element) << r;
            // Text rows, and only they, have no local name.
            EXPECT_EQ(std::u16string_view(kMemberTable[r].localName).empty(), kMemberTable[r].kind == MemberKind::Text) << r;
        }
        if (type.baseType == kNone)
            continue;
        const TypeInfo& base = kTypeTable[type.baseType];
        // ASSERT stops the test here, because otherwise the prefix loop below would compare rows
        // past the derived type's range.
        ASSERT_LE(base.endMember - base.firstMember, type.endMember - type.firstMember) << t;
        // Inherited rows are compared by name, type, kind and occurrence but not by owner, since
        // each copy belongs to the derived type. Because a base's range starts with its own base's
        // rows, a chain of bases is checked level by level.
        for (int k = 0; k < base.endMember - base.firstMember; ++k) {
            const MemberInfo& inherited = kMemberTable[type.firstMember + k];
            const MemberInfo& original = kMemberTable[base.firstMember + k];
            EXPECT_EQ(std::u16string_view(inherited.localName), std::u16string_view(original.localName)) << t;
            EXPECT_EQ(inherited.memberType, original.memberType) << t;
            EXPECT_EQ(inherited.kind, original.kind) << t;
            EXPECT_EQ(inherited.minOccurs, original.minOccurs) << t;
            EXPECT_EQ(inherited.maxOccurs, original.maxOccurs) << t;
        }
    }
    EXPECT_EQ(next, kMemberCount);
}

TEST(SchemaTables, RowsOfTheDocumentSkeletonAndTheNetworkSections)
{
    // One expected row: the owner and member names, the member's type by name or (for anonymous
    // types) by index, its kind, and its minOccurs and maxOccurs.
    struct Case {
        std::u16string_view owner, member;
        std::u16string_view memberType; // empty: an anonymous type, given by index
        int memberTypeIndex;
        MemberKind kind;
        int min, max;
    };
    // The xs unsignedLong index, used for the text row of UnsignedLongValueType further down.
    const int xsUnsignedLong = TypeIndex(u"unsignedLong", 1);
    // Names are written exactly as the tables hold them, because Row finds a member only on an
    // exact match.
    const Case cases[] = {
        {u"UseInformation", u"Status", u"InformationStatus", kNone, MemberKind::Attribute, 1, 1},
        {u"UseInformation", u"ToolComment", u"string", kNone, MemberKind::Attribute, 0, 1},
        {u"IsoBusDataSet", u"DataSet", u"", DataSetType::kTypeIndex, MemberKind::Element, 0, 1},
        {u"Archive", u"ArchiveFileName", u"anySimpleType", kNone, MemberKind::Attribute, 0, 1},
        {u"Archive", u"Documents", u"AdditionalDocuments", kNone, MemberKind::Element, 1, kUnbounded},
        {u"DiagnosticInterfaceData", u"manufacture", u"string", kNone, MemberKind::Attribute, 1, 1},
        {u"ECU", u"ManufacturerCode", u"", UnsignedLongValueType::kTypeIndex, MemberKind::Element, 1, 1},
        {u"ECU", u"ControlFunction", u"ControlFunctionData", kNone, MemberKind::Element, 1, kUnbounded},
        {u"IsoBusComplianceCertification", u"merta3ECU", u"boolean", kNone, MemberKind::Attribute, 0, 1},
        {u"NameManagement", u"IndustryGroup", u"anyType", kNone, MemberKind::Element, 0, 1},
        {u"TextAndData", u"Value", u"unsignedLong", kNone, MemberKind::Attribute, 1, 1},
        {u"ControlFunctionData", u"ISO11783Part13", u"ISO11783Part13Data", kNone, MemberKind::Element, 0, 1},
        // Virtual terminal, tractor and working set.
        {u"VTInformation", u"NumberOfSofkeys", u"NumberOfSoftkeys", kNone, MemberKind::Element, 1, 1},
        {u"VTInformation", u"Status", u"Status", kNone, MemberKind::Element, 1, 1},
        {u"ConnectedWorkingSetMaster", u"WorkingsetMasterSourceAddress", u"unsignedByte", kNone, MemberKind::Attribute, 0, 1},
        {u"NumberOfSoftkeys", u"virtualSofKeys", u"unsignedByte", kNone, MemberKind::Attribute, 0, 1},
        {u"ISO11783Part7Data", u"WheelBasedSpeedDistance", u"WheelBasedSpeedDistance", kNone, MemberKind::Element, 1, kUnbounded},
        {u"TimeDate", u"localHourOffset", u"unsignedByte", kNone, MemberKind::Attribute, 0, 1},
        {u"PGN", u"error", u"", errorType::kTypeIndex, MemberKind::Element, 1, 1},
        {u"PGN", u"SPN", u"", StringValueType::kTypeIndex, MemberKind::Element, 0, kUnbounded},
        {u"WorkingSetMembers", u"WorkingSetMember", u"", WorkingSetMemberType::kTypeIndex, MemberKind::Element, 1, kUnbounded},
        {u"LanguageCommand", u"languageCode", u"", languageCodeType::kTypeIndex, MemberKind::Element, 1, 1},
        // Task controller, diagnostics and file server.
        {u"ISO11783Part12Data", u"ecuSoftwareIdentificaton", u"ECUSoftwareIdentificaton", kNone, MemberKind::Element, 1, 1},
        {u"ISO11783Part12Data", u"ecuIdentificationInformation", u"ECUIdentificatonInformation", kNone, MemberKind::Element, 1, 1},
        {u"ISO11783Part12Data", u"dm3", u"DM3", kNone, MemberKind::Element, 0, kUnbounded},
        {u"ECUDiagnosticProtocol", u"supportOfISO15765-3", u"boolean", kNone, MemberKind::Attribute, 0, 1},
        {u"ControlFunctionFunctionalities", u"NumberOfFunctionalities", u"unsignedByte", kNone, MemberKind::Attribute, 1, 1},
        {u"DiagnosticMessage", u"occurenceCount", u"byte", kNone, MemberKind::Attribute, 0, 1},
        {u"CurrentDirectory", u"PathNameLenght", u"unsignedInt", kNone, MemberKind::Attribute, 0, 1},
        {u"File", u"File", u"", FileType::kTypeIndex, MemberKind::Element, 1, kUnbounded},
        {u"TCStatus", u"ActiveWorkingSetMasterSourceAdress", u"unsignedByte", kNone, MemberKind::Attribute, 0, 1},
        {u"HitchPTOInformation", u"speed", u"", UnsignedLongValueType::kTypeIndex, MemberKind::Element, 1, 1},
        {u"AuxiliaryValve", u"state", u"integer", kNone, MemberKind::Attribute, 0, 1},
    };
    for (const Case& c : cases) {
        // Narrows each UTF-16 unit to char for the failure message; these names are ASCII, so the
        // label reads as written.
        std::string label(c.owner.begin(), c.owner.end());
        label.append(".").append(c.member.begin(), c.member.end());
        const MemberInfo* row = Row(c.owner, c.member, c.kind);
        ASSERT_NE(row, nullptr) << label;
        // A named member type is looked up in the schema namespace first and in xs only when it is
        // absent there. So "Status" resolves to the schema type and "string" to xs string.
        int expectedType = c.memberType.empty() ? c.memberTypeIndex
                                                : (TypeIndex(c.memberType) != kNone ? TypeIndex(c.memberType)
                                                                                    : TypeIndex(c.memberType, 1));
        EXPECT_EQ(row->memberType, expectedType) << label;
        EXPECT_EQ(row->kind, c.kind) << label;
        EXPECT_EQ(row->minOccurs, c.min) << label;
        EXPECT_EQ(row->maxOccurs, c.max) << label;
    }
    // Rows of anonymous types, found through their class.
    const MemberInfo* fileDate = Row(u"", u"FileDate", MemberKind::Element, FileType::kTypeIndex);
    ASSERT_NE(fileDate, nullptr);
    EXPECT_EQ(fileDate->memberType, FileDateType::kTypeIndex);
    EXPECT_EQ(fileDate->maxOccurs, 1);
    // FunctionalitiesOption is unbounded and uses the anonymous unsigned-byte value type at index
    // 156.
    const MemberInfo* option = Row(u"", u"FunctionalitiesOption", MemberKind::Element, ControlFunctionalitiesType::kTypeIndex);
    ASSERT_NE(option, nullptr);
    EXPECT_EQ(option->memberType, UnsignedByteValueType::kTypeIndex);
    EXPECT_EQ(option->maxOccurs, kUnbounded);
    // The simple-content types and xs:anyType have one text row each.
    EXPECT_EQ(kMemberTable[kTypeTable[157].firstMember].kind, MemberKind::Text);
    // Type 157 is UnsignedLongValueType, and its single text row uses xs unsignedLong.
    EXPECT_EQ(kMemberTable[kTypeTable[157].firstMember].memberType, xsUnsignedLong);
    // errorType's text row takes the pgnError enumeration as its type.
    EXPECT_EQ(kMemberTable[kTypeTable[errorType::kTypeIndex].firstMember].memberType, TypeIndex(u"pgnError"));
    // xs anyType has exactly one row, which is its text row.
    const TypeInfo& anyType = kTypeTable[TypeIndex(u"anyType", 1)];
    EXPECT_EQ(anyType.endMember - anyType.firstMember, 1);
}

TEST(SchemaTables, DerivedTypesListTheirBaseMembersFirst)
{
    // WheelBasedSpeedDistance: UseInformation's four, SpeedDistanceDirection's three, then its own four.
    const std::u16string_view wheelBased[] = {u"Status",          u"TimeStamp",        u"UserComment",
                                              u"ToolComment",     u"machineSpeed",     u"machineDistance",
                                              u"machineDirection", u"TimeOfTractorPower", u"operatorDirectionReversed",
                                              u"startStopState",  u"keySwitchState"};
    // The base's range starts with its own base's rows, so the four UseInformation members arrive
    // through SpeedDistanceDirection.
    const TypeInfo& type = kTypeTable[WheelBasedSpeedDistance::kTypeIndex];
    ASSERT_EQ(type.endMember - type.firstMember, 11);
    for (int k = 0; k < 11; ++k)
        EXPECT_EQ(std::u16string_view(kMemberTable[type.firstMember + k].localName), wheelBased[k]);
    EXPECT_EQ(Name(type.baseType), u"SpeedDistanceDirection");
    EXPECT_EQ(Name(kTypeTable[PortEx::kTypeIndex].baseType), u"Port");
    // File has no base although FileType derives from File, so a Type suffix does not tell which
    // side of a derivation a class is on.
    EXPECT_EQ(kTypeTable[File::kTypeIndex].baseType, kNone);
    EXPECT_EQ(kTypeTable[FileType::kTypeIndex].baseType, File::kTypeIndex);
    EXPECT_EQ(kTypeTable[WorkingSetMemberType::kTypeIndex].baseType, WorkingSetMember::kTypeIndex);
    EXPECT_EQ(kTypeTable[ControlFunctionalitiesType::kTypeIndex].baseType, UseInformation::kTypeIndex);
    // A name ending in Type can still have no base.
    EXPECT_EQ(kTypeTable[AuxiliaryInputType1MessagesType::kTypeIndex].baseType, kNone);
    // Types with no schema base; the static_asserts below show that two of them derive from Node
    // directly.
    for (std::u16string_view noBase : {u"Archive", u"File", u"TextAndData", u"ErrorFrames",
                                       u"AuxiliaryInputType2StatusMessage", u"IsoBusDataSet", u"UseInformation"})
        EXPECT_EQ(kTypeTable[TypeIndex(noBase)].baseType, kNone) << std::string(noBase.begin(), noBase.end());
}

TEST(SchemaTables, FacetRunsOfEnumerationsAndBuiltInTypes)
{
    // Collects a type's facets as name=value; pairs. It starts at firstFacet and stops at the
    // first row whose name begins with a zero unit, and a type whose firstFacet is kNone gives an
    // empty string.
    auto run = [](int type) {
        std::u16string out;
        for (int f = kTypeTable[type].firstFacet; f != kNone && *kFacetTable[f].name; ++f)
            out.append(kFacetTable[f].name).append(u"=").append(kFacetTable[f].value).append(u";");
        return out;
    };
    // Enumeration values appear in table order, with their inner spaces kept as written.
    EXPECT_EQ(run(TypeIndex(u"InformationStatus")), u"enumeration=OK;enumeration=NotCollected;enumeration=NotAvailable;");
    EXPECT_EQ(run(TypeIndex(u"pgnError")),
              u"enumeration=Time out;enumeration=Not available;enumeration=Negative response;enumeration=SPN error indication;");
    EXPECT_EQ(run(TypeIndex(u"CommandAddressStatus")),
              u"enumeration=not used;enumeration=successful;enumeration=not successfully;enumeration=not accomplished;");
    EXPECT_EQ(run(TypeIndex(u"byte", 1)), u"minInclusive=-128;maxInclusive=127;");
    // The 64-bit maximum is checked as text here; integerValue is checked below only for byte.
    EXPECT_EQ(run(TypeIndex(u"unsignedLong", 1)), u"minInclusive=0;maxInclusive=18446744073709551615;");
    EXPECT_EQ(kTypeTable[TypeIndex(u"string", 1)].firstFacet, kNone);
    EXPECT_EQ(kTypeTable[TypeIndex(u"ECU")].firstFacet, kNone);
    // Each bound row also carries its parsed number: -128 and 127 for the two facets of byte.
    const int byteFacet = kTypeTable[TypeIndex(u"byte", 1)].firstFacet;
    EXPECT_EQ(kFacetTable[byteFacet].integerValue, -128);
    EXPECT_EQ(kFacetTable[byteFacet + 1].integerValue, 127);

    // The whitespace rules follow XML Schema: boolean collapses, string preserves, and
    // normalizedString replaces tabs and line breaks with spaces.
    EXPECT_EQ(kTypeTable[TypeIndex(u"boolean", 1)].format, ValueFormat::Boolean);
    EXPECT_EQ(kTypeTable[TypeIndex(u"boolean", 1)].whitespace, Whitespace::Collapse);
    EXPECT_EQ(kTypeTable[TypeIndex(u"string", 1)].whitespace, Whitespace::Preserve);
    EXPECT_EQ(kTypeTable[TypeIndex(u"normalizedString", 1)].whitespace, Whitespace::Replace);
    EXPECT_EQ(kTypeTable[UnsignedLongValueType::kTypeIndex].format, ValueFormat::UnsignedLong);
    // errorType's value format is String even though its text row uses the pgnError enumeration.
    EXPECT_EQ(kTypeTable[errorType::kTypeIndex].format, ValueFormat::String);
}

// The classes carry the names exactly as the schema spells them; these only have to compile.
static_assert(std::is_base_of_v<UseInformation, ECUIdentificatonInformation>);
// Checked at compile time, so a renamed class, base or member stops the build instead of failing a
// test.
static_assert(std::is_base_of_v<UseInformation, ECUSoftwareIdentificaton>);
static_assert(std::is_base_of_v<SpeedDistanceDirection, WheelBasedSpeedDistance>);
static_assert(std::is_base_of_v<Port, PortEx>);
static_assert(std::is_base_of_v<File, FileType>);
static_assert(std::is_base_of_v<WorkingSetMember, WorkingSetMemberType>);
// These derive from Node itself, which matches their kNone base in the tables.
static_assert(std::is_base_of_v<Jov::XmlBinding::Node, AuxiliaryInputType2StatusMessage>);
static_assert(std::is_base_of_v<Jov::XmlBinding::Node, ErrorFrames>);
// TextAndData is not a UseInformation, so MarkOk cannot take it and the NAME fields are set
// without a status.
static_assert(!std::is_base_of_v<UseInformation, TextAndData>);
// decltype pins the exact wrapper: Element of a class for a child element, and Attribute with its
// ValueFormat for an attribute.
static_assert(std::is_same_v<decltype(VTInformation::NumberOfSofkeys), Jov::XmlBinding::Element<NumberOfSoftkeys>>);
static_assert(std::is_same_v<decltype(ISO11783Part12Data::ecuSoftwareIdentificaton), Jov::XmlBinding::Element<ECUSoftwareIdentificaton>>);
static_assert(std::is_same_v<decltype(CurrentDirectory::PathNameLenght), Jov::XmlBinding::Attribute<ValueFormat::UnsignedInt>>);
static_assert(std::is_same_v<decltype(DiagnosticMessage::occurenceCount), Jov::XmlBinding::Attribute<ValueFormat::Byte>>);
static_assert(std::is_same_v<decltype(ConnectedWorkingSetMaster::WorkingsetMasterSourceAddress), Jov::XmlBinding::Attribute<ValueFormat::UnsignedByte>>);
// Status's WorkingSetMasterSourceAddress is a Byte, while ConnectedWorkingSetMaster's similarly
// named member is UnsignedByte.
static_assert(std::is_same_v<decltype(Status::WorkingSetMasterSourceAddress), Jov::XmlBinding::Attribute<ValueFormat::Byte>>);
static_assert(std::is_same_v<decltype(FSProperties::FilesServerCapabilities), Jov::XmlBinding::Attribute<ValueFormat::Byte>>);
// IsHiddenAttributeSuported holds a String, not a boolean.
static_assert(std::is_same_v<decltype(File::IsHiddenAttributeSuported), Jov::XmlBinding::Attribute<ValueFormat::String>>);
static_assert(std::is_same_v<decltype(ConnectedClientsType::ConnectedClientSourceAdress), Jov::XmlBinding::Attribute<ValueFormat::UnsignedByte>>);
static_assert(std::is_same_v<decltype(WorkingSetMaster::WorkingSetMasterSourceAdress), Jov::XmlBinding::Attribute<ValueFormat::UnsignedByte>>);
static_assert(std::is_same_v<decltype(DateFormatType::dataFormat), Jov::XmlBinding::Attribute<ValueFormat::String>>);
static_assert(std::is_same_v<decltype(WorkingSetMembers::numberOfMembersInWorkingSet), Jov::XmlBinding::Attribute<ValueFormat::Integer>>);
static_assert(std::is_same_v<decltype(TimeDate::localHourOffset), Jov::XmlBinding::Attribute<ValueFormat::UnsignedByte>>);
// maxBusLoad is Float, the format the sample's 37.5 is set through.
static_assert(std::is_same_v<decltype(CANNetwork::maxBusLoad), Jov::XmlBinding::Attribute<ValueFormat::Float>>);

} // namespace
} // namespace ISO11783_DataSet
