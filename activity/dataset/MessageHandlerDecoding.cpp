// The handlers that turn answers and broadcasts into the data set.
#include "activity/dataset/MessageHandler.h"

#include "activity/dataset/AddressText.h"
#include "activity/dataset/ControlFunctionIdentity.h"

void MessageHandler::OnTractorFacilitiesResponse(const J1939Message& message)
{
    AnsweredBySource(message, RequestedItem::kTractorFacilitiesResponse);
}

void MessageHandler::OnRequiredTractorFacilities(const J1939Message& message)
{
    AnsweredBySource(message, RequestedItem::kRequiredTractorFacilities);
}

void MessageHandler::OnComplianceCertification(const J1939Message& message)
{
    AnsweredBySource(message, RequestedItem::kComplianceCertification);
}

void MessageHandler::OnTaskControllerStatus(const J1939Message& message)
{
    ControlFunctionRecord* record = FindRecord(message.Source());
    if (!record)
        return;
    record->type = ControlFunctionType::kTaskController;
}

void MessageHandler::OnProcessDataLanguageAnswer(const J1939Message& message)
{
    AnsweredBySource(message, RequestedItem::kLanguage);
}

void MessageHandler::OnWorkingSetMaster(const J1939Message& message)
{
    ControlFunctionRecord* record = FindRecord(message.Source());
    if (!record)
        return;
    if (!record->bootUpActivity) {
        record->bootUpActivity = true;
        Log(ObserverEvent::kBootUpActivity, FormatAddressSuffix(message.Source()));
    }
}

void MessageHandler::OnWorkingSetMember(const J1939Message&) {}

void MessageHandler::OnEcuIdentification(const J1939Message& message)
{
    AnsweredBySource(message, RequestedItem::kEcuIdentification);
}

void MessageHandler::OnSoftwareIdentification(const J1939Message& message)
{
    AnsweredBySource(message, RequestedItem::kSoftwareIdentification);
}

void MessageHandler::OnDiagnosticProtocol(const J1939Message& message)
{
    AnsweredBySource(message, RequestedItem::kDiagnosticProtocol);
}

void MessageHandler::OnVehicleIdentification(const J1939Message& message)
{
    AnsweredBySource(message, RequestedItem::kVehicleIdentification);
}

void MessageHandler::OnTimeDate(const J1939Message& message)
{
    AnsweredBySource(message, RequestedItem::kTimeDate);
}

void MessageHandler::OnFileServerStatus(const J1939Message& message)
{
    ControlFunctionRecord* record = FindRecord(message.Source());
    if (!record)
        return;
    if (!record->fileServerSeen) {
        record->fileServerSeen = true;
        QueueFileServerRequests(*record);
    }
}

void MessageHandler::OnFileServerPropertiesResponse(const J1939Message& message)
{
    AnsweredBySource(message, RequestedItem::kFsGetProperties);
}

void MessageHandler::OnFileServerCurrentDirectoryResponse(const J1939Message& message)
{
    AnsweredBySource(message, RequestedItem::kFsGetCurrentDirectory);
}

void MessageHandler::OnDiagnosticTroubleCodes(const J1939Message&) {}

void MessageHandler::OnControlFunctionFunctionalities(const J1939Message& message)
{
    AnsweredBySource(message, RequestedItem::kFunctionalities);
}

void MessageHandler::OnProductIdentification(const J1939Message& message)
{
    AnsweredBySource(message, RequestedItem::kProductIdentification);
}
