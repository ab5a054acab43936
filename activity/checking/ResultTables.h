// Result tables that several checking sequences post in the same layout: the trouble codes the archive
// holds and the working-set messages a step machine stored. Each builds one table and pushes it onto the
// step machine's status queue.
#pragma once

#include <cstdint>

namespace CheckingSequences {

class CSubWorkflow;

namespace ResultTableId {
inline constexpr std::int32_t kActiveDtc = 12;
inline constexpr std::int32_t kWorkingSetMaster = 24;
inline constexpr std::int32_t kWorkingSetMember = 25;
inline constexpr std::int32_t kPreviouslyActiveDtc = 26;
} // namespace ResultTableId

// Parameter numbers (J1939 SPNs) naming the columns.
namespace ResultParameter {
inline constexpr std::int32_t kDtcSpn = 1214;
inline constexpr std::int32_t kDtcFmi = 1215;
inline constexpr std::int32_t kDtcConversionMethod = 1706;
inline constexpr std::int32_t kDtcOccurrenceCount = 1216;
inline constexpr std::int32_t kWorkingSetMemberCount = 2409;
inline constexpr std::int32_t kWorkingSetMemberName = 2845;
} // namespace ResultParameter

// Keys of the stored working-set messages the tables take.
inline constexpr std::uint32_t kWorkingSetMasterKey = 0x0DFE00;  // PGN 0xFE0D
inline constexpr std::uint32_t kWorkingSetMemberKey = 0x0CFE00;  // PGN 0xFE0C

// Table 12 (active) or 26 (previously active): one row per trouble code of the archive's control
// functions, in archive order. Pushed only when some control function has a code; answers how many do.
int PostActiveDtcTable(CSubWorkflow& workflow);
int PostPreviouslyActiveDtcTable(CSubWorkflow& workflow);
// Table 24 or 25: one row per stored message of the key, which are taken. Pushed only when there is one;
// answers the number of messages.
int PostWorkingSetMasterTable(CSubWorkflow& workflow);
int PostWorkingSetMemberTable(CSubWorkflow& workflow);

} // namespace CheckingSequences
