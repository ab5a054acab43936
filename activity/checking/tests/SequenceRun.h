// Runs a checking sequence on the bench the way an operator would: acknowledges every operator message
// that asks for it, answers questions from a list, notes when each record line arrived, and stops at a
// given line, at the sequence's end or at a limit.
#pragma once

#include "activity/checking/bench/CheckingBench.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace CheckingTest {

struct TimedLine {
    std::string line;
    std::uint32_t atMs;
};

struct SequenceRun {
    std::vector<TimedLine> lines;
    bool unansweredQuestion = false;
    bool ended = false;  // no step machine active any more

    // The first line equal to `line` from position `from` on; lines.size() when there is none.
    std::size_t Find(const std::string& line, std::size_t from = 0) const
    {
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].line == line)
                return i;
        return lines.size();
    }
    // Empty when `expected` appear in this order (others may come between), else the first missing one.
    std::string MissingInOrder(const std::vector<std::string>& expected) const
    {
        std::size_t at = 0;
        for (const std::string& e : expected) {
            bool found = false;
            for (; at < lines.size(); ++at) {
                if (lines[at].line.rfind(e, 0) == 0) {
                    found = true;
                    ++at;
                    break;
                }
            }
            if (!found)
                return e;
        }
        return {};
    }
    std::string All() const
    {
        std::string out;
        for (const auto& l : lines)
            out += l.line + "\n";
        return out;
    }
};

// Starts `sequence` and runs until `stopLine` arrives, the sequence has ended, a question finds no
// answer left, or `limitMs` passed.
inline SequenceRun RunSequence(CheckingBench::Bench& bench, int sequence, std::deque<int> answers,
                               const std::string& stopLine, std::uint64_t limitMs)
{
    SequenceRun run;
    std::size_t next = bench.Lines().size();
    bench.Engine().SubmitStart(sequence, 0);
    bool started = false;
    for (std::uint64_t ms = 0; ms < limitMs; ++ms) {
        bench.Step();
        bool stop = false;
        for (; next < bench.Lines().size(); ++next) {
            const std::string& line = bench.Lines()[next];
            run.lines.push_back({line, bench.NowMs()});
            started = started || line == "C1008";
            if (line.rfind("U1 ", 0) == 0) {
                bench.Engine().SubmitAcknowledge();
            } else if (line.rfind("U2 ", 0) == 0) {
                if (answers.empty()) {
                    run.unansweredQuestion = true;
                    stop = true;
                } else {
                    bench.Engine().SubmitAnswer(answers.front());
                    answers.pop_front();
                }
            }
            stop = stop || line == stopLine;
        }
        if (started && !bench.Engine().WorkflowDispatcher().HasActiveWorkflows()) {
            run.ended = true;
            break;
        }
        if (stop)
            break;
    }
    return run;
}

} // namespace CheckingTest
