// Attribute and element members of the generated classes on real DOM trees: lookup by namespace and
// local name, indices in document order, creation, and the copy semantics of views.
#include "ISO11783_DataSet/Binding.h"
#include "activity/dataset/xmlbinding/Exceptions.h"

#include <gtest/gtest.h>
#include <xercesc/dom/DOM.hpp>

namespace ISO11783_DataSet {
namespace {

using Jov::XmlBinding::InvalidOperationException;

// Widens each char to one UTF-16 unit, which leaves the text unchanged only for ASCII, as all XML
// in this file is.
std::u16string LoadedText(const char* xml) { return std::u16string(xml, xml + std::char_traits<char>::length(xml)); }

const std::u16string kNs = kNamespaceUri;

// <DataSet> in the data-set namespace as the default namespace, with the given content.
IsoBusDataSet Load(const std::string& content, const std::string& rootAttributes = "")
{
    // The default namespace declaration puts every unprefixed element in content into the data-set
    // namespace. rootAttributes is inserted as is, so it has to start with a blank.
    std::string xml = "<DataSet xmlns=\"" + std::string(kNs.begin(), kNs.end()) + "\"" + rootAttributes + ">" +
                      content + "</DataSet>";
    return IsoBusDataSet::LoadFromString(LoadedText(xml.c_str()));
}

TEST(ElementMember, EmptyParentCountsNothingAndGetOrAppendCreatesOnce)
{
    // A new document has no root element, so the root member counts zero.
    IsoBusDataSet doc = IsoBusDataSet::CreateDocument();
    EXPECT_EQ(doc.DataSet.Count(), 0u);
    EXPECT_FALSE(doc.DataSet.Exists());
    DataSetType ds = doc.DataSet.GetOrAppend();
    EXPECT_EQ(ds.ISO11783Bus.Count(), 0u);
    EXPECT_FALSE(ds.ISO11783Bus.Exists());

    ISO11783Part2 first = ds.ISO11783Bus.GetOrAppend();
    // The second GetOrAppend finds the element made by the first, so the count stays 1 and both
    // views hold the same node pointer.
    ISO11783Part2 second = ds.ISO11783Bus.GetOrAppend();
    EXPECT_EQ(ds.ISO11783Bus.Count(), 1u);
    EXPECT_EQ(first.GetNode(), second.GetNode());
    EXPECT_EQ(doc.DataSet.GetOrAppend().GetNode(), ds.GetNode());
}

TEST(ElementMember, AppendKeepsCallOrderAndIndicesFollowDocumentOrder)
{
    IsoBusDataSet doc = IsoBusDataSet::CreateDocument();
    ISO11783Part2 bus = doc.DataSet.Append().ISO11783Bus.Append();
    // Each Append adds after the existing children, so At indices follow call order.
    ECU a = bus.ECU.Append();
    ECU b = bus.ECU.Append();
    EXPECT_EQ(bus.ECU.Count(), 2u);
    EXPECT_EQ(bus.ECU.At(0).GetNode(), a.GetNode());
    EXPECT_EQ(bus.ECU.At(1).GetNode(), b.GetNode());
    EXPECT_EQ(bus.ECU.Last().GetNode(), b.GetNode());
    // The last DOM child of the bus is the ECU appended last.
    EXPECT_EQ(bus.GetNode()->getLastChild(), b.GetNode());
    // At past the end, and Last on a member with no elements, throw InvalidOperationException
    // rather than returning an empty view.
    EXPECT_THROW(bus.ECU.At(2), InvalidOperationException);
    EXPECT_THROW(bus.CANTraces.Last(), InvalidOperationException);
}

TEST(ElementMember, ForeignNamespacesAndNamesNeitherCountNorShiftIndices)
{
    // Only elements named exactly ECU in the data-set namespace count. The other namespace, the
    // empty namespace and lowercase "ecu" are skipped, while the prefixed one counts, because only
    // namespace and local name are compared. Comments and text between them are skipped too.
    IsoBusDataSet doc = Load("<ISO11783Bus Status='OK' TimeStamp='1'>"
                             "<ECU UserComment='first'/>"
                             "<ECU xmlns='urn:other' UserComment='other namespace'/>"
                             "<ECU xmlns='' UserComment='no namespace'/>"
                             "<CANTraces/><!-- comment --> text "
                             "<x:ECU xmlns:x='" + std::string(kNs.begin(), kNs.end()) + "' UserComment='prefixed'/>"
                             "<ecu UserComment='other case'/>"
                             "<ECU UserComment='last'/>"
                             "</ISO11783Bus>");
    ISO11783Part2 bus = doc.DataSet.At(0).ISO11783Bus.At(0);
    // So the three matches are first, prefixed and last, at indices 0 to 2 in document order.
    ASSERT_EQ(bus.ECU.Count(), 3u);
    EXPECT_EQ(bus.ECU.At(0).UserComment.Get(), u"first");
    EXPECT_EQ(bus.ECU.At(1).UserComment.Get(), u"prefixed");
    EXPECT_EQ(bus.ECU.At(2).UserComment.Get(), u"last");
    EXPECT_EQ(bus.ECU.Last().UserComment.Get(), u"last");
    EXPECT_EQ(bus.CANTraces.Count(), 1u);
}

TEST(ElementMember, AppendUsesThePrefixInScopeOrNone)
{
    std::string uri(kNs.begin(), kNs.end());
    IsoBusDataSet prefixed =
        IsoBusDataSet::LoadFromString(LoadedText(("<aef:DataSet xmlns:aef='" + uri + "'/>").c_str()));
    // The new child takes the prefix aef bound on its parent, which gives the qualified name
    // aef:DataSetInformation.
    auto* info = prefixed.DataSet.At(0).DataSetInformation.Append().GetNode();
    EXPECT_EQ(std::u16string(info->getNodeName()), u"aef:DataSetInformation");
    EXPECT_EQ(std::u16string(info->getNamespaceURI()), kNs);

    // Without any declaration the root declares the namespace as its default; nothing else does.
    IsoBusDataSet fresh = IsoBusDataSet::CreateDocument();
    auto* root = static_cast<xercesc::DOMElement*>(fresh.DataSet.Append().GetNode());
    EXPECT_EQ(std::u16string(root->getNodeName()), u"DataSet");
    EXPECT_EQ(std::u16string(root->getAttribute(u"xmlns")), kNs);
    // Archive inherits the root's default namespace, so it gets no declaration of its own and no
    // attributes at all.
    auto* archive = static_cast<xercesc::DOMElement*>(DataSetType(root).Archive.Append().GetNode());
    EXPECT_EQ(std::u16string(archive->getNodeName()), u"Archive");
    EXPECT_FALSE(archive->hasAttributes());
}

TEST(AttributeMember, SetGetExistsRemove)
{
    IsoBusDataSet doc = IsoBusDataSet::CreateDocument();
    IsoBusComplianceCertification cert =
        doc.DataSet.Append().ISO11783Bus.Append().ECU.Append().ComplianceCertification.Append();
    auto* element = static_cast<xercesc::DOMElement*>(cert.GetNode());

    EXPECT_FALSE(cert.minimumECU.Exists());
    // Setting an attribute again replaces its value; the count of one attribute below shows that
    // no duplicate was added.
    cert.minimumECU.Set(true);
    EXPECT_EQ(std::u16string(element->getAttribute(u"minimumECU")), u"true");
    cert.minimumECU.Set(false);
    EXPECT_EQ(std::u16string(element->getAttribute(u"minimumECU")), u"false");
    EXPECT_EQ(element->getAttributes()->getLength(), 1u);
    cert.minimumECU.Remove();
    EXPECT_FALSE(cert.minimumECU.Exists());
    cert.minimumECU.Remove(); // absent: nothing happens

    // Signed and unsigned members write their full range: -5 as "-5", and 2^64-1 in all its
    // digits, which reads back unchanged.
    cert.revision.Set(-5);
    EXPECT_EQ(std::u16string(element->getAttribute(u"revision")), u"-5");
    cert.referenceNumber.Set(18446744073709551615ull);
    EXPECT_EQ(std::u16string(element->getAttribute(u"referenceNumber")), u"18446744073709551615");
    EXPECT_EQ(cert.referenceNumber.Get(), 18446744073709551615ull);
}

TEST(AttributeMember, ReadsBooleansAndTextAsWritten)
{
    IsoBusDataSet doc = Load("<ISO11783Bus Status='NotMatching' TimeStamp='1.2.2024 3:4:5:6'><ECU>"
                             "<ComplianceCertification Status='OK' TimeStamp='' minimumECU='0' tECUClass1=''"
                             " tECUClass2='yes' tECUClass3='1' merta3ECU='FALSE' fileServer='false'/></ECU></ISO11783Bus>");
    ISO11783Part2 bus = doc.DataSet.At(0).ISO11783Bus.At(0);
    EXPECT_EQ(bus.Status.Get(), u"NotMatching"); // outside the enumeration, read as it stands
    EXPECT_EQ(bus.TimeStamp.Get(), u"1.2.2024 3:4:5:6");
    IsoBusComplianceCertification cert = bus.ECU.At(0).ComplianceCertification.At(0);
    // Booleans follow the lexical rule: "0", "" and "false" read false, while "yes", "1" and
    // "FALSE" read true.
    EXPECT_FALSE(cert.minimumECU.Get());
    EXPECT_FALSE(cert.tECUClass1.Get());
    EXPECT_TRUE(cert.tECUClass2.Get());
    EXPECT_TRUE(cert.tECUClass3.Get());
    EXPECT_TRUE(cert.merta3ECU.Get());
    EXPECT_FALSE(cert.fileServer.Get());
    // An empty attribute exists and reads as the empty string.
    EXPECT_EQ(cert.TimeStamp.Get(), u"");
}

TEST(AttributeMember, MissingAttributeAndInvalidNumberRaise)
{
    // No bus at all and sections without their required attributes still load.
    IsoBusDataSet doc = Load("<DataSetInformation><DiagnosticTool name='tool'/></DataSetInformation>"
                             "<Archive><aefCheckSumFile fileName='Checksum.crc'/></Archive>");
    DataSetType ds = doc.DataSet.At(0);
    EXPECT_FALSE(ds.ISO11783Bus.Exists());
    DiagnosticToolData tool = ds.DataSetInformation.At(0).DiagnosticTool.At(0);
    EXPECT_EQ(tool.name.Get(), u"tool");
    try {
        // Reading an absent attribute throws InvalidOperationException with this fixed message
        // instead of returning a default.
        tool.version.Get();
        FAIL() << "no exception";
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "Cannot read value of non-existent attribute.");
    }

    // Loading does not check number formats, so "12x" and the decimal comma in "1,5" load. Only
    // Get throws, and Exists still sees the attribute.
    IsoBusDataSet bad = Load("<ISO11783Bus><CANTraces><canNetwork msgCount='12x' maxBusLoad='1,5'/></CANTraces>"
                             "</ISO11783Bus>");
    CANNetwork net = bad.DataSet.At(0).ISO11783Bus.At(0).CANTraces.At(0).canNetwork.At(0);
    EXPECT_THROW(net.msgCount.Get(), Jov::XmlBinding::Exception);
    EXPECT_THROW(net.maxBusLoad.Get(), Jov::XmlBinding::Exception);
    EXPECT_TRUE(net.msgCount.Exists());
}

TEST(SimpleContent, SetReplacesAllChildrenWithOneText)
{
    IsoBusDataSet doc = Load("<ISO11783Bus><ECU><ManufacturerCode> 123 <!-- c --><x/></ManufacturerCode>"
                             "<ECUPartNumber>  keep  blanks </ECUPartNumber></ECU></ISO11783Bus>");
    ECU ecu = doc.DataSet.At(0).ISO11783Bus.At(0).ECU.At(0);
    // The number reads as 123 although the element also holds blanks, a comment and an empty child
    // element; the string content keeps all its blanks.
    EXPECT_EQ(ecu.ManufacturerCode.At(0).Get(), 123u);
    EXPECT_EQ(ecu.ECUPartNumber.At(0).Get(), u"  keep  blanks ");
    // Set removes the comment, the child element and the old text, leaving one text node with the
    // new digits.
    ecu.ManufacturerCode.At(0).Set(18446744073709551615ull);
    xercesc::DOMNode* code = ecu.ManufacturerCode.At(0).GetNode();
    ASSERT_NE(code->getFirstChild(), nullptr);
    EXPECT_EQ(code->getFirstChild(), code->getLastChild());
    EXPECT_EQ(code->getFirstChild()->getNodeType(), xercesc::DOMNode::TEXT_NODE);
    EXPECT_EQ(std::u16string(code->getTextContent()), u"18446744073709551615");
    EXPECT_EQ(ecu.ManufacturerCode.At(0).Get(), 18446744073709551615ull);

    NameManagement name = ecu.ControlFunction.Append().ISO11783Part5.Append().ISO11783Name.Append();
    // IndustryGroup holds its value as text, so a string is set and read back as "2".
    name.IndustryGroup.Append().Set(u"2");
    EXPECT_EQ(name.IndustryGroup.At(0).Get(), u"2");
}

TEST(Views, CopiesShareTheNodeAndMembersFollowTheirOwnObject)
{
    IsoBusDataSet doc = IsoBusDataSet::CreateDocument();
    ISO11783Part2 bus = doc.DataSet.Append().ISO11783Bus.Append();
    ECU first = bus.ECU.Append();
    ECU second = bus.ECU.Append();

    // A copied view refers to the same DOM node, so a Set through the copy shows through the
    // original.
    ECU copy(first);
    copy.UserComment.Set(u"via copy");
    EXPECT_EQ(first.UserComment.Get(), u"via copy");

    copy = second; // the copy's members now act on the second node
    copy.UserComment.Set(u"second");
    EXPECT_EQ(second.UserComment.Get(), u"second");
    EXPECT_EQ(first.UserComment.Get(), u"via copy");

    // A view built from a temporary keeps working after the temporary is gone.
    auto make = [&] { return bus.ECU.At(0); };
    ECU fromTemporary = make();
    EXPECT_EQ(fromTemporary.UserComment.Get(), u"via copy");

    // A base view of a derived object sees the same node.
    UseInformation base(second);
    EXPECT_EQ(base.UserComment.Get(), u"second");
    base.Status.Set(u"OK");
    EXPECT_EQ(second.Status.Get(), u"OK");
}

TEST(Views, AViewWithoutNodeRaises)
{
    // A default-constructed view holds no node, so attribute and element member calls throw
    // InvalidOperationException instead of touching the DOM.
    ECU nothing;
    EXPECT_THROW(nothing.Status.Get(), InvalidOperationException);
    EXPECT_THROW(nothing.Status.Set(u"OK"), InvalidOperationException);
    EXPECT_THROW(nothing.ECUPartNumber.Count(), InvalidOperationException);
    EXPECT_THROW(nothing.ECUPartNumber.Append(), InvalidOperationException);
}

TEST(Views, SetXsiTypeDeclaresAPrefixWhenNoneIsInScope)
{
    IsoBusDataSet doc = IsoBusDataSet::CreateDocument();
    DataSetType ds = doc.DataSet.Append();
    DataSetInformation info = ds.DataSetInformation.Append();
    // The default namespace declared on the root is not reused. SetXsiType declares xmlns:n0 on
    // this element itself and writes n0:DataSetInformation.
    info.SetXsiType();
    auto* element = static_cast<xercesc::DOMElement*>(info.GetNode());
    EXPECT_EQ(std::u16string(element->getAttributeNS(u"http://www.w3.org/2001/XMLSchema-instance", u"type")),
              u"n0:DataSetInformation");
    EXPECT_EQ(std::u16string(element->getAttributeNS(u"http://www.w3.org/2000/xmlns/", u"n0")), kNs);

    // n0 is taken on an ancestor for another namespace: the next free number is used.
    auto* root = static_cast<xercesc::DOMElement*>(ds.GetNode());
    root->setAttributeNS(u"http://www.w3.org/2000/xmlns/", u"xmlns:n0", u"urn:other");
    Archive archive = ds.Archive.Append();
    // With n0 bound to urn:other on the root, SetXsiType moves on to n1 and writes n1:Archive.
    archive.SetXsiType();
    EXPECT_EQ(std::u16string(static_cast<xercesc::DOMElement*>(archive.GetNode())
                                 ->getAttributeNS(u"http://www.w3.org/2001/XMLSchema-instance", u"type")),
              u"n1:Archive");

    // A prefix already bound to the namespace is reused.
    std::string uri(kNs.begin(), kNs.end());
    IsoBusDataSet prefixed = IsoBusDataSet::LoadFromString(
        LoadedText(("<aef:DataSet xmlns:aef='" + uri + "'><aef:Archive/></aef:DataSet>").c_str()));
    Archive loaded = prefixed.DataSet.At(0).Archive.At(0);
    // Here aef is already bound to the namespace on an ancestor, so the type is written with aef.
    loaded.SetXsiType();
    EXPECT_EQ(std::u16string(static_cast<xercesc::DOMElement*>(loaded.GetNode())
                                 ->getAttributeNS(u"http://www.w3.org/2001/XMLSchema-instance", u"type")),
              u"aef:Archive");
}

} // namespace
} // namespace ISO11783_DataSet
