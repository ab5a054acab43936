// Which control functions are working-set masters and members of a virtual terminal or a task
// controller. The master message (PGN 0xFE0D) and the member messages (PGN 0xFE0C) are broadcast and
// name no terminal or task controller, so what a master serves shows in its own traffic: messages to a
// terminal (ECU to VT) make it a terminal's working-set master, process data to a task controller a
// task controller's. The flags follow once the master message and such traffic have both been seen,
// in either order, and reach every member it announced, before or after. A master or member message
// that does carry the address of a terminal or a task controller counts as traffic to it.
#include "activity/dataset/MessageHandler.h"

#include "activity/dataset/AddressText.h"
#include "activity/dataset/DataSetDecoding.h"

#include <algorithm>

using namespace ISO11783_DataSet;

namespace {

// The master message counts the working set's members in one byte.
constexpr std::size_t kMaxWorkingSetMembers = 255;

struct WorkingSetRole {
    bool ControlFunctionRecord::*sent;
    std::int32_t peerType;
    BooleanAttribute IsoBusComplianceCertification::*masterFlag;
    BooleanAttribute IsoBusComplianceCertification::*memberFlag;
};

constexpr WorkingSetRole kRoles[] = {
    {&ControlFunctionRecord::sentToTerminal, ControlFunctionType::kVirtualTerminal,
     &IsoBusComplianceCertification::vtWorkingSetMaster, &IsoBusComplianceCertification::vtWorkingSetMember},
    {&ControlFunctionRecord::sentToTaskController, ControlFunctionType::kTaskController,
     &IsoBusComplianceCertification::tcWorkingSetMaster, &IsoBusComplianceCertification::tcWorkingSetMember},
};

const WorkingSetRole* RoleServing(std::int32_t peerType)
{
    const auto it = std::find_if(std::begin(kRoles), std::end(kRoles),
                                 [peerType](const WorkingSetRole& r) { return r.peerType == peerType; });
    return it == std::end(kRoles) ? nullptr : &*it;
}

} // namespace

void MessageHandler::NoteWorkingSetTraffic(const J1939Message& message, std::int32_t peerType)
{
    const WorkingSetRole* role = RoleServing(peerType);
    ControlFunctionRecord* sender = FindRecord(message.Source());
    if (!role || !sender || sender->*role->sent)
        return;
    const ControlFunctionRecord* peer = FindRecord(message.Destination());
    if (!peer || peer->type != peerType)
        return;
    sender->*role->sent = true;
    SetWorkingSetFlags(*sender);
}

void MessageHandler::SetWorkingSetFlags(const ControlFunctionRecord& master)
{
    if (!master.workingSetMasterMessage)
        return;
    for (const WorkingSetRole& role : kRoles) {
        if (!(master.*role.sent))
            continue;
        SetComplianceFlag(EntryOf(master), role.masterFlag);
        for (std::uint64_t member : master.workingSetMembers)
            SetComplianceFlag(m_entries.FindOrCreate(member), role.memberFlag);
    }
}

void MessageHandler::OnWorkingSetMaster(const J1939Message& message)
{
    ControlFunctionRecord* record = FindRecord(message.Source());
    if (!record)
        return;
    EntryOf(*record);
    if (!record->workingSetMasterMessage) {
        record->workingSetMasterMessage = true;
        SetWorkingSetFlags(*record);
    }
    if (const ControlFunctionRecord* destination = FindRecord(message.Destination()))
        NoteWorkingSetTraffic(message, destination->type);
    if (!record->bootUpActivity) {
        record->bootUpActivity = true;
        Log(ObserverEvent::kBootUpActivity, FormatAddressSuffix(message.Source()));
    }
}

void MessageHandler::OnWorkingSetMember(const J1939Message& message)
{
    ControlFunctionRecord* record = FindRecord(message.Source());
    if (!record)
        return;
    EntryOf(*record);
    const std::uint64_t memberName = NameInData(message);
    // A member that never claimed an address gets an entry too.
    const ControlFunctionData member = m_entries.FindOrCreate(memberName);
    const ControlFunctionRecord* destination = FindRecord(message.Destination());
    if (destination) {
        if (const WorkingSetRole* role = RoleServing(destination->type))
            SetComplianceFlag(member, role->memberFlag);
    }
    std::vector<std::uint64_t>& members = record->workingSetMembers;
    if (members.size() < kMaxWorkingSetMembers && std::find(members.begin(), members.end(), memberName) == members.end()) {
        members.push_back(memberName);
        SetWorkingSetFlags(*record);
    }
    if (destination)
        NoteWorkingSetTraffic(message, destination->type);
}
