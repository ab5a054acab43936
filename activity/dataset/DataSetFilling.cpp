/*
 * Finds or builds the ISO11783Part7 section of a control function and fills a certificate with the
 * tool's defaults. GetPart7Section reuses the first existing section; otherwise it appends a
 * skeleton in which each subsection appears once with a status. Its certificate is filled by
 * ApplyComplianceDefaults. IsGeneratedCertificate recognises such a certificate by the ToolComment
 * that ApplyComplianceDefaults writes.
 */
#include "activity/dataset/DataSetFilling.h"

#include "activity/dataset/SectionStatus.h"

using namespace ISO11783_DataSet;

ISO11783Part7Data GetPart7Section(ControlFunctionData controlFunction)
{
    // An existing section only gets its status set to OK; its subsections, whatever they hold, are
    // left untouched.
    if (controlFunction.ISO11783Part7.Exists())
        return SetSectionStatus(controlFunction.ISO11783Part7.At(0), DataSetStatus::kOk);

    // Each subsection is appended once with a status, so the skeleton is complete before any
    // received data is written into it.
    ISO11783Part7Data part7 = controlFunction.ISO11783Part7.Append();
    SetSectionStatus(part7.RequiredTractorFacility.Append(), DataSetStatus::kNotAvailable);
    SetSectionStatus(part7.TractorFacilityResponse.Append(), DataSetStatus::kNotAvailable);
    SetSectionStatus(part7.TimeDate.Append(), DataSetStatus::kNotAvailable);
    SetSectionStatus(part7.WheelBasedSpeedDistance.Append(), DataSetStatus::kNotCollected);
    // The certificate gets the generated defaults, including the ToolComment that later marks it
    // as generated rather than received.
    ApplyComplianceDefaults(part7.ComplianceCertification.Append());
    SetSectionStatus(part7.FailedMessages.Append(), DataSetStatus::kNotCollected);

    // The member chain is built down to one empty ISO11783NAME, each level marked not collected.
    WorkingSetMembers members = SetSectionStatus(part7.ConnectedWorkingSetMembers.Append(), DataSetStatus::kNotCollected);
    WorkingSetMemberType member = SetSectionStatus(members.WorkingSetMember.Append(), DataSetStatus::kNotCollected);
    SetSectionStatus(member.ISO11783NAME.Append(), DataSetStatus::kNotCollected);

    LanguageCommand language = SetSectionStatus(part7.LanguageCommand.Append(), DataSetStatus::kNotAvailable);
    // The four language children are appended empty; only the LanguageCommand itself carries a
    // status.
    language.languageCode.Append();
    language.NumberFormat.Append();
    language.DateFormat.Append();
    language.UnitsOfMeasure.Append();

    return SetSectionStatus(part7, DataSetStatus::kOk);
}

void ApplyComplianceDefaults(IsoBusComplianceCertification certificate)
{
    SetSectionStatus(certificate, DataSetStatus::kOk);
    // This comment is the marker IsGeneratedCertificate tests, so every certificate filled here
    // counts as generated.
    certificate.ToolComment.Set(kGeneratedCertificateComment);
    certificate.minimumECU.Set(true);
    certificate.referenceNumber.Set(0);
    certificate.revision.Set(0);
    certificate.laboratoryId.Set(0);
    certificate.laboratoryType.Set(0);
    certificate.merta3ECU.Set(false);
    certificate.fileServer.Set(false);
    certificate.gpsReceiver.Set(false);
    certificate.taskController.Set(false);
    certificate.tcWorkingSetMaster.Set(false);
    certificate.tcWorkingSetMember.Set(false);
    certificate.tECUClass1.Set(false);
    certificate.tECUClass2.Set(false);
    certificate.tECUClass3.Set(false);
    certificate.virtualTerminal.Set(false);
    certificate.vtWorkingSetMaster.Set(false);
    certificate.vtWorkingSetMember.Set(false);
    certificate.year.Set(0);
}

bool IsGeneratedCertificate(const IsoBusComplianceCertification& certificate)
{
    // Only the presence of the comment counts, not its text; a certificate without ToolComment is
    // treated as received.
    return certificate.ToolComment.Exists();
}
