/*
 * Groups the bus's control functions into ECU elements before the data set is saved.
 * ConsolidateBus copies the ControlFunction children into a work list in document order. Each
 * BuildEcu call takes the first remaining one as leader, builds an ECU from it, and pulls every
 * later control function that belongs with it out of the list, so the loop ends once every control
 * function sits in some ECU. Membership is judged against the ECU's current certificate, which can
 * change while candidates are added, and against the leader's identification texts.
 */
#include "activity/dataset/DataSetConsolidation.h"

#include "activity/dataset/DataSetFilling.h"
#include "activity/dataset/SectionStatus.h"
#include "activity/dataset/xmlbinding/Exceptions.h"
#include "platform/Text.h"

#include <xercesc/dom/DOMNode.hpp>

#include <list>
#include <string>

using namespace ISO11783_DataSet;

namespace {

template <class Attribute>
bool SameValue(const Attribute& a, const Attribute& b)
{
    // Get raises the binding's exception for a missing attribute: the caller counts that as unequal.
    return a.Get() == b.Get();
}

// A certificate the tool generated never equals another: it says nothing about the control function.
bool CertificatesEqual(const IsoBusComplianceCertification& ecuCertificate, const IsoBusComplianceCertification& other)
{
    // A default certificate on the ECU side makes the answer false, even against an identical
    // default.
    if (IsGeneratedCertificate(ecuCertificate))
        return false;
    const auto& a = ecuCertificate;
    const auto& b = other;
    try {
        return SameValue(a.merta3ECU, b.merta3ECU) && SameValue(a.fileServer, b.fileServer)
            && SameValue(a.gpsReceiver, b.gpsReceiver) && SameValue(a.laboratoryId, b.laboratoryId)
            && SameValue(a.laboratoryType, b.laboratoryType) && SameValue(a.minimumECU, b.minimumECU)
            && SameValue(a.referenceNumber, b.referenceNumber) && SameValue(a.revision, b.revision)
            && SameValue(a.taskController, b.taskController) && SameValue(a.tcWorkingSetMaster, b.tcWorkingSetMaster)
            && SameValue(a.tcWorkingSetMember, b.tcWorkingSetMember) && SameValue(a.tECUClass1, b.tECUClass1)
            && SameValue(a.tECUClass2, b.tECUClass2) && SameValue(a.tECUClass3, b.tECUClass3)
            && SameValue(a.virtualTerminal, b.virtualTerminal) && SameValue(a.vtWorkingSetMaster, b.vtWorkingSetMaster)
            && SameValue(a.vtWorkingSetMember, b.vtWorkingSetMember) && SameValue(a.year, b.year);
    } catch (const Jov::XmlBinding::Exception&) {
        return false;
    }
}

enum class IdentificationText { kPartNumber, kSerialNumber };

// Returns a reference into info, so info must outlive the result.
const Jov::XmlBinding::Attribute<Jov::XmlBinding::ValueFormat::String>& TextOf(const ECUIdentificatonInformation& info,
                                                                                IdentificationText which)
{
    return which == IdentificationText::kPartNumber ? info.ecuPartNumber : info.ecuSerialNumber;
}

// The identification element of a control function, when it has one.
bool FindIdentification(const ControlFunctionData& controlFunction, ECUIdentificatonInformation& info)
{
    if (!controlFunction.ISO11783Part12.Exists())
        return false;
    const ISO11783Part12Data part12 = controlFunction.ISO11783Part12.At(0);
    if (!part12.ecuIdentificationInformation.Exists())
        return false;
    info = part12.ecuIdentificationInformation.At(0);
    return true;
}

// Equal only when both carry the text, the leader's identification was received ("OK"), and the texts
// match without regard to case.
bool IdentificationEqual(const ControlFunctionData& leader, const ControlFunctionData& candidate, IdentificationText which)
{
    try {
        ECUIdentificatonInformation leaderInfo;
        ECUIdentificatonInformation candidateInfo;
        if (!FindIdentification(leader, leaderInfo) || !FindIdentification(candidate, candidateInfo))
            return false;
        const auto& leaderText = TextOf(leaderInfo, which);
        const auto& candidateText = TextOf(candidateInfo, which);
        if (!leaderText.Exists() || !candidateText.Exists())
            return false;
        // Only the leader's status is checked; the candidate's text counts whatever its status.
        if (leaderInfo.Status.Get() != DataSetStatus::kOk)
            return false;
        return Jov::Platform::AsciiLower(leaderText.Get()) == Jov::Platform::AsciiLower(candidateText.Get());
    } catch (const Jov::XmlBinding::Exception&) {
        return false;
    }
}

void AppendManufacturerCode(ECU ecu, const ControlFunctionData& leader)
{
    // The ManufacturerCode element is appended even when the leader's NAME has no code, and it is
    // then left without a value.
    auto code = ecu.ManufacturerCode.Append();
    if (!leader.ISO11783Part5.Exists())
        return;
    const ISO11783Part5Data part5 = leader.ISO11783Part5.At(0);
    if (!part5.ISO11783Name.Exists())
        return;
    const NameManagement name = part5.ISO11783Name.At(0);
    if (!name.ManufacturerCode.Exists())
        return;
    const TextAndData field = name.ManufacturerCode.At(0);
    if (field.Value.Exists())
        code.Set(field.Value.Get());
}

template <class Text>
void AppendIdentificationText(Text text, const ControlFunctionData& leader, IdentificationText which)
{
    ECUIdentificatonInformation info;
    // The element passed in stays empty when the leader has no identification or no such text;
    // BuildEcu later relies on the part and serial number elements existing.
    if (FindIdentification(leader, info) && TextOf(info, which).Exists())
        text.Set(TextOf(info, which).Get());
}

// A deep copy of the certificate, appended to the ECU.
IsoBusComplianceCertification AppendCopy(ECU ecu, const IsoBusComplianceCertification& certificate)
{
    // cloneNode(true) copies the whole subtree, so later status changes on the ECU's copy leave
    // the control function's own certificate untouched.
    xercesc::DOMNode* copy = certificate.GetNode()->cloneNode(true);
    ecu.GetNode()->appendChild(copy);
    return IsoBusComplianceCertification(copy);
}

// The candidate's certificate, with its part 7 skeleton or a default certificate made first when missing.
IsoBusComplianceCertification CertificateOf(ControlFunctionData candidate)
{
    // This changes the candidate itself: a candidate without a certificate gets a default one in
    // its part 7, and it carries that default with it when it is moved.
    ISO11783Part7Data part7 = candidate.ISO11783Part7.Exists() ? candidate.ISO11783Part7.At(0) : GetPart7Section(candidate);
    if (!part7.ComplianceCertification.Exists())
        ApplyComplianceDefaults(part7.ComplianceCertification.Append());
    return part7.ComplianceCertification.At(0);
}

void BuildEcu(ISO11783Part2 bus, std::list<ControlFunctionData>& work)
{
    // The ECU is appended to the bus first, so appending the leader's node to it later moves the
    // leader out of the bus into the ECU.
    ECU ecu = SetSectionStatus(bus.ECU.Append(), DataSetStatus::kOk);
    const ControlFunctionData leader = work.front();
    work.pop_front();

    AppendManufacturerCode(ecu, leader);
    AppendIdentificationText(ecu.ECUPartNumber.Append(), leader, IdentificationText::kPartNumber);
    AppendIdentificationText(ecu.SerialNumber.Append(), leader, IdentificationText::kSerialNumber);

    IsoBusComplianceCertification certificate;
    if (leader.ISO11783Part7.Exists() && leader.ISO11783Part7.At(0).ComplianceCertification.Exists()) {
        certificate = SetSectionStatus(AppendCopy(ecu, leader.ISO11783Part7.At(0).ComplianceCertification.At(0)),
                                       DataSetStatus::kOk);
    } else {
        certificate = ecu.ComplianceCertification.Append();
        ApplyComplianceDefaults(certificate);
    }
    // appendChild moves a node that is already in the document, so the leader leaves the bus
    // section here, and its children come after the code, the numbers and the certificate.
    ecu.GetNode()->appendChild(leader.GetNode());

    // Candidates are compared with the ECU's current certificate but always with the leader's
    // texts, so a number cleared earlier stays cleared.
    for (auto it = work.begin(); it != work.end();) {
        const ControlFunctionData candidate = *it;
        const IsoBusComplianceCertification candidateCertificate = CertificateOf(candidate);
        const bool certificatesEqual = CertificatesEqual(certificate, candidateCertificate);
        const bool partNumbersEqual = IdentificationEqual(leader, candidate, IdentificationText::kPartNumber);
        const bool serialNumbersEqual = IdentificationEqual(leader, candidate, IdentificationText::kSerialNumber);
        const bool ecuGenerated = IsGeneratedCertificate(certificate);
        const bool candidateGenerated = IsGeneratedCertificate(candidateCertificate);
        // Example: if leader and candidate both hold only default certificates and share a part
        // number, they belong together; with different received certificates and equal part
        // numbers they do not.
        const bool belongs =
            certificatesEqual || ((partNumbersEqual || serialNumbersEqual) && (ecuGenerated || candidateGenerated));
        // A candidate left in the list is tried again as the leader of a later ECU.
        if (!belongs) {
            ++it;
            continue;
        }
        if (ecuGenerated && !candidateGenerated) {
            // The received certificate replaces the default, in the default's place.
            xercesc::DOMNode* copy = candidateCertificate.GetNode()->cloneNode(true);
            xercesc::DOMNode* old = ecu.GetNode()->replaceChild(copy, certificate.GetNode());
            // release frees the detached default; the ECU holds a copy rather than the candidate's
            // node, so the candidate keeps its own certificate.
            old->release();
            certificate = IsoBusComplianceCertification(copy);
        }
        if (!certificatesEqual)
            SetSectionStatus(certificate, DataSetStatus::kNotMatching);
        // The ECU keeps a part or serial number only while each member matches the leader; an
        // unmatched one is set to an empty text.
        if (!partNumbersEqual)
            ecu.ECUPartNumber.At(0).Set(u"");
        if (!serialNumbersEqual)
            ecu.SerialNumber.At(0).Set(u"");
        ecu.GetNode()->appendChild(candidate.GetNode());
        // erase returns the next iterator, so no candidate is skipped after a removal.
        it = work.erase(it);
    }
}

} // namespace

void ConsolidateBus(ISO11783Part2 bus)
{
    std::list<ControlFunctionData> work;
    // The children are collected first because BuildEcu moves them out of the bus section while
    // the grouping runs.
    for (std::size_t i = 0, n = bus.ControlFunction.Count(); i < n; ++i)
        work.push_back(bus.ControlFunction.At(i));
    while (!work.empty())
        BuildEcu(bus, work);
}
