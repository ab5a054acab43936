// The sections of virtual terminal, tractor, working set, task controller, diagnostics and file server
// through the generated classes, and the C++ names of members whose schema names clash.
#include "ISO11783_DataSet/Binding.h"

#include <gtest/gtest.h>
#include <xercesc/dom/DOM.hpp>

namespace ISO11783_DataSet {
namespace {

// Wraps the given markup in DataSet, ISO11783Bus and ControlFunction elements in the binding's
// namespace and parses it; each char is widened on its own, so only ASCII markup keeps its
// meaning.
IsoBusDataSet Load(const std::string& busContent)
{
    std::string xml = "<DataSet xmlns='http://jov.invalid/schema/compatibility/ISO11783_DataSet'><ISO11783Bus>"
                      "<ControlFunction>" + busContent + "</ControlFunction></ISO11783Bus></DataSet>";
    return IsoBusDataSet::LoadFromString(std::u16string(xml.begin(), xml.end()));
}

// Returns the first control function of the first bus of the first data set, the path that Load
// builds and the round-trip tests append.
ControlFunctionData FirstControlFunction(const IsoBusDataSet& doc)
{
    return doc.DataSet.At(0).ISO11783Bus.At(0).ControlFunction.At(0);
}

// Reads the raw attribute text straight from the DOM, so tests check the exact name and spelling
// the binding wrote rather than its typed getters.
std::u16string AttributeText(const Jov::XmlBinding::Node& view, const char16_t* name)
{
    return static_cast<xercesc::DOMElement*>(view.GetNode())->getAttribute(name);
}

TEST(Sections, FailedRequestWithErrorAndSpnsInDocumentOrder)
{
    // The second Message places an error between SPN elements, showing each member collects only
    // its own kind of child, in document order, regardless of interleaving.
    IsoBusDataSet doc = Load("<ISO11783Part8><FailedMessages>"
                             "<Message pgn='65242' name='Software identification' timestamp='12'><error>Time out</error></Message>"
                             "<Message pgn='65226'><SPN>1</SPN><error>SPN error indication</error><SPN>22</SPN><SPN>333</SPN></Message>"
                             "</FailedMessages></ISO11783Part8>");
    FailedMessages failed = FirstControlFunction(doc).ISO11783Part8.At(0).FailedMessages.At(0);
    ASSERT_EQ(failed.Message.Count(), 2u);
    PGN first = failed.Message.At(0);
    EXPECT_EQ(first.pgn.Get(), 65242u);
    EXPECT_EQ(first.error.At(0).Get(), u"Time out");
    // A Message without SPN children yields an empty collection.
    EXPECT_EQ(first.SPN.Count(), 0u);
    PGN second = failed.Message.At(1);
    ASSERT_EQ(second.SPN.Count(), 3u);
    EXPECT_EQ(second.SPN.At(0).Get(), u"1");
    EXPECT_EQ(second.SPN.At(1).Get(), u"22");
    EXPECT_EQ(second.SPN.Last().Get(), u"333");
    EXPECT_EQ(second.error.At(0).Get(), u"SPN error indication");
}

TEST(Sections, WorkingSetMemberCarriesStatusAndFullNames)
{
    IsoBusDataSet doc = IsoBusDataSet::CreateDocument();
    ControlFunctionData cf = doc.DataSet.Append().ISO11783Bus.Append().ControlFunction.Append();
    WorkingSetMembers members = cf.ISO11783Part7.Append().ConnectedWorkingSetMembers.Append();
    // A signed count of -1 must survive the save and reload.
    members.numberOfMembersInWorkingSet.Set(-1);
    WorkingSetMemberType member = members.WorkingSetMember.Append();
    member.Status.Set(u"OK");
    member.TimeStamp.Set(u"1.1.2024 0:0:0:0");
    // The second NAME has only its top and lowest bits set, checking that all 64 bits survive the
    // round trip.
    for (std::uint64_t name : {0xA00E840012345678ull, 0x8000000000000001ull}) {
        NameManagement n = member.ISO11783NAME.Append();
        n.NAME.Set(name);
        // Function takes bits 40 to 47 of the NAME: 0xA00E840012345678 shifted right by 40 is
        // 0xA00E84, which masks to 0x84; for the second NAME it is 0.
        n.Function.Append().Value.Set(name >> 40 & 0xFF);
        n.IndustryGroup.Append().Set(u"2");
    }
    // Saving to a buffer and loading it back checks the values as they come out of the written
    // XML.
    IsoBusDataSet loaded = IsoBusDataSet::LoadFromBuffer(doc.SaveToBuffer(true));
    WorkingSetMembers back = FirstControlFunction(loaded).ISO11783Part7.At(0).ConnectedWorkingSetMembers.At(0);
    EXPECT_EQ(back.numberOfMembersInWorkingSet.Get(), -1);
    WorkingSetMemberType m = back.WorkingSetMember.At(0);
    EXPECT_EQ(m.Status.Get(), u"OK");
    ASSERT_EQ(m.ISO11783NAME.Count(), 2u);
    EXPECT_EQ(m.ISO11783NAME.At(1).NAME.Get(), 0x8000000000000001ull);
    EXPECT_EQ(m.ISO11783NAME.At(0).Function.At(0).Value.Get(), 0x84u);
    EXPECT_EQ(m.ISO11783NAME.At(0).IndustryGroup.At(0).Get(), u"2");
}

TEST(Sections, WheelBasedSpeedDistanceHasTheAttributesOfItsBaseAndItsOwn)
{
    // The first element sets its own attributes plus machineDirection of its base; the second sets
    // only machineSpeed.
    IsoBusDataSet doc = Load("<ISO11783Part7><WheelBasedSpeedDistance machineSpeed='4294967295' machineDistance='7'"
                             " machineDirection='1' TimeOfTractorPower='255' keySwitchState='3'/>"
                             "<WheelBasedSpeedDistance machineSpeed='1'/></ISO11783Part7>");
    ISO11783Part7Data part7 = FirstControlFunction(doc).ISO11783Part7.At(0);
    ASSERT_EQ(part7.WheelBasedSpeedDistance.Count(), 2u);
    WheelBasedSpeedDistance wheel = part7.WheelBasedSpeedDistance.At(0);
    // 4294967295 is the largest 32-bit unsigned value and must parse without overflow.
    EXPECT_EQ(wheel.machineSpeed.Get(), 4294967295u);
    EXPECT_EQ(wheel.machineDistance.Get(), 7u);
    EXPECT_EQ(wheel.TimeOfTractorPower.Get(), 255u);
    EXPECT_EQ(wheel.keySwitchState.Get(), 3u);
    // Converted to the base type SpeedDistanceDirection, the element's base attribute is read
    // through the base class's member.
    SpeedDistanceDirection asBase = wheel;
    EXPECT_EQ(asBase.machineDirection.Get(), 1u);
    EXPECT_EQ(part7.WheelBasedSpeedDistance.Last().machineSpeed.Get(), 1u);
}

TEST(Sections, FilesNestToAnyDepth)
{
    IsoBusDataSet doc = IsoBusDataSet::CreateDocument();
    ControlFunctionData cf = doc.DataSet.Append().ISO11783Bus.Append().ControlFunction.Append();
    FileSystem fs = cf.ISO11783Part13.Append().FileSystem.Append();
    // The top entry is appended through Root, and each level below through File_, whose underscore
    // follows the same clash rule as Status_ further down.
    File root = fs.Root.Append();
    root.IsVolume.Set(true);
    FileType level1 = root.File_.Append();
    level1.IsDirectory.Set(true);
    FileType level2 = level1.File_.Append();
    level2.IsReadOnly.Set(true);
    level2.FileDate.Append().Year.Set(2024);
    level2.FileTime.Append().FileTimeValue.Set(u"12:00");
    // A second child of level1, so level1 ends with two files in order.
    level1.File_.Append().ErrorCode.Set(3);

    IsoBusDataSet loaded = IsoBusDataSet::LoadFromBuffer(doc.SaveToBuffer(true));
    File r = FirstControlFunction(loaded).ISO11783Part13.At(0).FileSystem.At(0).Root.At(0);
    EXPECT_TRUE(r.IsVolume.Get());
    FileType l1 = r.File_.At(0);
    EXPECT_TRUE(l1.IsDirectory.Get());
    ASSERT_EQ(l1.File_.Count(), 2u);
    FileType l2 = l1.File_.At(0);
    EXPECT_TRUE(l2.IsReadOnly.Get());
    EXPECT_EQ(l2.FileDate.At(0).Year.Get(), 2024u);
    EXPECT_EQ(l2.FileTime.At(0).FileTimeValue.Get(), u"12:00");
    EXPECT_EQ(l1.File_.Last().ErrorCode.Get(), 3u);
    // Optional members that were never appended are absent after reload.
    EXPECT_FALSE(l1.FileDate.Exists());
    // Every nested element is called File; the root is Root.
    EXPECT_EQ(std::u16string(l2.GetNode()->getLocalName()), u"File");
    EXPECT_EQ(std::u16string(r.GetNode()->getLocalName()), u"Root");
}

TEST(Sections, DiagnosticMessagesMayBeEmptyAndOptionsAreDecimalBytes)
{
    // dm1 is an empty element carrying only attributes, and the second FunctionalitiesOption has
    // spaces around its digits.
    IsoBusDataSet doc = Load("<ISO11783Part12><dm1 Status='OK' TimeStamp='t'/><dm2><DTC spn='520192' fmi='31'"
                             " occurenceCount='-1'/></dm2><ControlFunctionFunctionalities NumberOfFunctionalities='1'>"
                             "<ControlFunctionalities Functionality='0' FunctionalityGeneration='1' NumberOfFunctionalityOptions='2'>"
                             "<FunctionalitiesOption>255</FunctionalitiesOption><FunctionalitiesOption> 7 </FunctionalitiesOption>"
                             "</ControlFunctionalities></ControlFunctionFunctionalities></ISO11783Part12>");
    ISO11783Part12Data part12 = FirstControlFunction(doc).ISO11783Part12.At(0);
    // An empty dm1 yields zero DTC children.
    EXPECT_EQ(part12.dm1.At(0).DTC.Count(), 0u);
    DiagnosticMessage dtc = part12.dm2.At(0).DTC.At(0);
    EXPECT_EQ(dtc.spn.Get(), 520192u);
    // occurenceCount is signed, so -1 reads back unchanged.
    EXPECT_EQ(dtc.occurenceCount.Get(), -1);
    ControlFunctionalitiesType functionality = part12.ControlFunctionFunctionalities.At(0).ControlFunctionalities.At(0);
    EXPECT_EQ(functionality.FunctionalitiesOption.At(0).Get(), 255u);
    // The spaces around 7 are stripped when the decimal byte is parsed, and 255 is the top of its
    // range.
    EXPECT_EQ(functionality.FunctionalitiesOption.At(1).Get(), 7u);
}

TEST(ClashRule, MembersNamedLikeTheirClassOrContainingDashes)
{
    IsoBusDataSet doc = IsoBusDataSet::CreateDocument();
    // Each case writes through the suffixed or qualified C++ member and reads the raw attribute,
    // showing the XML keeps the schema's original name.
    ControlFunctionData cf = doc.DataSet.Append().ISO11783Bus.Append().ControlFunction.Append();

    // Class Status inherits the Status attribute of UseInformation: reached as Status_.
    VTInformation vt = cf.ISO11783Part6.Append().VTInformation.Append();
    Status status = vt.Status.Append(); // the element Status of VTInformation
    status.Status_.Set(u"NotAvailable");
    // VTBusyState is signed and takes -3.
    status.VTBusyState.Set(-3);
    EXPECT_EQ(AttributeText(status, u"Status"), u"NotAvailable");
    // Viewed as UseInformation, the same attribute is reached as plain Status.
    EXPECT_EQ(UseInformation(status).Status.Get(), u"NotAvailable");
    // VTInformation's own element Status hides the inherited attribute, which stays reachable.
    vt.UseInformation::Status.Set(u"OK");
    EXPECT_EQ(AttributeText(vt, u"Status"), u"OK");
    // Setting the attribute adds no element: Status still holds the one child appended above.
    EXPECT_EQ(vt.Status.Count(), 1u);

    ISO11783Part13Data part13 = cf.ISO11783Part13.Append();
    FSStatus fsStatus = part13.FileServerInformation.Append().FSStatus.Append();
    // FSStatus_ follows the same rule, since class FSStatus carries an attribute FSStatus.
    fsStatus.FSStatus_.Set(1);
    EXPECT_EQ(AttributeText(fsStatus, u"FSStatus"), u"1");

    ISO11783Part12Data part12 = cf.ISO11783Part12.Append();
    VehicleIdentificationNumber vin = part12.VehicleIdentificationNumber.Append();
    // VehicleIdentificationNumber_ is suffixed for the same reason, and the attribute keeps its
    // unsuffixed name.
    vin.VehicleIdentificationNumber_.Set(u"WJOV0000000000001");
    EXPECT_EQ(AttributeText(vin, u"VehicleIdentificationNumber"), u"WJOV0000000000001");
    ECUDiagnosticProtocol protocol = part12.ecuDiagnosticProtocol.Append();
    // Dashes cannot appear in C++ names, so supportOfJ1939-73 is reached as supportOfJ1939_73,
    // while the written attribute keeps the dash.
    protocol.supportOfJ1939_73.Set(true);
    protocol.supportOfISO15765_3.Set(false);
    EXPECT_EQ(AttributeText(protocol, u"supportOfJ1939-73"), u"true");
    EXPECT_EQ(AttributeText(protocol, u"supportOfISO15765-3"), u"false");

    // Members named like a type keep that name (the member TimeDate of type TimeDate, TimeDate the
    // attribute of TractorFacilities).
    ISO11783Part7Data part7 = cf.ISO11783Part7.Append();
    TimeDate timeDate = part7.TimeDate.Append();
    timeDate.localMinuteOffset.Set(125);
    // The RequiredTractorFacility element writes TimeDate as a boolean attribute, apart from the
    // TimeDate element appended just above.
    part7.RequiredTractorFacility.Append().TimeDate.Set(true);
    EXPECT_EQ(AttributeText(part7.RequiredTractorFacility.At(0), u"TimeDate"), u"true");
    Memory memory = vt.Memory.Append();
    // Memory's lowercase status attribute keeps its name with no suffix and takes a signed value.
    memory.status.Set(-1);
    EXPECT_EQ(AttributeText(memory, u"status"), u"-1");
}

} // namespace
} // namespace ISO11783_DataSet
