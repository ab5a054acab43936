/*
 * Builds the shared result tables. One walk over the archive's control functions fills a
 * trouble-code table, using a member pointer to pick the active or the previously active list. Two
 * other walks turn stored working-set master and member messages into rows. Each builder writes a
 * header in row 0 ("Source" and parameter columns) and one row per code or message from row 1 on.
 * It pushes the table onto the workflow only when it holds a data row, and returns a count to the
 * caller.
 */
#include "activity/checking/ResultTables.h"

#include "activity/checking/SubWorkflow.h"

#include <array>
#include <vector>

namespace CheckingSequences {

namespace {

using TroubleCodes = std::vector<DiagnosticTroubleCode> ArchivedControlFunction::*;

// Returns how many control functions had at least one code, not how many rows were written: two
// functions with three codes each give 2, with rows 1 to 6. Without an archive, nothing is pushed
// and 0 comes back.
int PostDtcTable(CSubWorkflow& workflow, std::int32_t tableId, TroubleCodes codesOf)
{
    if (workflow.archive == nullptr)
        return 0;
    // A copy: the walk must not depend on the archive's list staying as it is.
    const std::vector<ArchivedControlFunction*> controlFunctions = workflow.archive->GetControlFunctions();

    CStatusDataTable table(tableId);
    table.SetText(0, 0, u"Source");
    table.SetColumnParameter(1, ResultParameter::kDtcSpn);
    table.SetColumnParameter(2, ResultParameter::kDtcFmi);
    table.SetColumnParameter(3, ResultParameter::kDtcConversionMethod);
    table.SetColumnParameter(4, ResultParameter::kDtcOccurrenceCount);

    int withCodes = 0;
    std::size_t row = 1;
    for (const ArchivedControlFunction* controlFunction : controlFunctions) {
        if (controlFunction == nullptr)
            continue;
        // codesOf is a pointer to a member, so this one walk reads activeTroubleCodes or
        // previouslyActiveTroubleCodes, depending on which wrapper called it.
        const std::vector<DiagnosticTroubleCode>& codes = controlFunction->*codesOf;
        if (codes.empty())
            continue;
        ++withCodes;
        for (const DiagnosticTroubleCode& code : codes) {
            // The SPN is split lowest byte first, so spn 0x00012345 becomes the raw bytes 45 23 01
            // 00.
            const std::array<std::uint8_t, 4> spn{
                static_cast<std::uint8_t>(code.spn), static_cast<std::uint8_t>(code.spn >> 8),
                static_cast<std::uint8_t>(code.spn >> 16), static_cast<std::uint8_t>(code.spn >> 24)};
            // Column 0 holds the control function's address as a plain value, and every code of
            // the same function repeats it on its own row.
            table.SetValue(row, 0, controlFunction->address);
            table.SetRawValue(row, 1, ResultParameter::kDtcSpn, spn);
            table.SetRawValue(row, 2, ResultParameter::kDtcFmi, std::array<std::uint8_t, 1>{code.fmi});
            table.SetRawValue(row, 3, ResultParameter::kDtcConversionMethod,
                              std::array<std::uint8_t, 1>{code.conversionMethod});
            table.SetRawValue(row, 4, ResultParameter::kDtcOccurrenceCount,
                              std::array<std::uint8_t, 1>{code.occurrenceCount});
            ++row;
        }
    }
    // When every list is empty, only the header row exists, and that table is dropped instead of
    // pushed.
    if (withCodes != 0)
        workflow.PushTable(std::move(table));
    return withCodes;
}

} // namespace

int PostActiveDtcTable(CSubWorkflow& workflow)
{
    return PostDtcTable(workflow, ResultTableId::kActiveDtc, &ArchivedControlFunction::activeTroubleCodes);
}

int PostPreviouslyActiveDtcTable(CSubWorkflow& workflow)
{
    return PostDtcTable(workflow, ResultTableId::kPreviouslyActiveDtc,
                        &ArchivedControlFunction::previouslyActiveTroubleCodes);
}

int PostWorkingSetMasterTable(CSubWorkflow& workflow)
{
    // The stored messages of the key are taken out of the workflow, so a second call finds none
    // and posts nothing.
    const std::vector<J1939Message> messages = workflow.TakeMessages(kWorkingSetMasterKey);
    if (messages.empty())
        return 0;
    CStatusDataTable table(ResultTableId::kWorkingSetMaster);
    table.SetText(0, 0, u"Source");
    table.SetColumnParameter(1, ResultParameter::kWorkingSetMemberCount);
    std::size_t row = 1;
    for (const J1939Message& message : messages) {
        table.SetValue(row, 0, message.Source());
        // Only data byte 0 of each message is kept, as the member count.
        table.SetRawValue(row, 1, ResultParameter::kWorkingSetMemberCount,
                          std::array<std::uint8_t, 1>{CSubWorkflow::DataByte(message, 0)});
        ++row;
    }
    workflow.PushTable(std::move(table));
    return static_cast<int>(messages.size());
}

int PostWorkingSetMemberTable(CSubWorkflow& workflow)
{
    const std::vector<J1939Message> messages = workflow.TakeMessages(kWorkingSetMemberKey);
    if (messages.empty())
        return 0;
    CStatusDataTable table(ResultTableId::kWorkingSetMember);
    table.SetText(0, 0, u"Source");
    table.SetColumnParameter(1, ResultParameter::kWorkingSetMemberName);
    std::size_t row = 1;
    for (const J1939Message& message : messages) {
        // The member's NAME, most significant byte first.
        std::array<std::uint8_t, 8> name{};
        // Reverses the eight data bytes: data byte 7 lands in name[0] and data byte 0 in name[7].
        for (std::size_t i = 0; i < name.size(); ++i)
            name[i] = CSubWorkflow::DataByte(message, name.size() - 1 - i);
        table.SetValue(row, 0, message.Source());
        table.SetRawValue(row, 1, ResultParameter::kWorkingSetMemberName, name);
        ++row;
    }
    workflow.PushTable(std::move(table));
    return static_cast<int>(messages.size());
}

} // namespace CheckingSequences
