// The widths of the raw values in the checking sequences' own tables, taught to the record decoder of
// the bench and of jov-checkseq.
#pragma once

namespace CheckingBench {

void TeachSequenceTableWidths();

} // namespace CheckingBench
