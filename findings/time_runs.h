// Runs of periods: one cell path that deviates the same way in consecutive periods is one event
// for a reader ("rising from 2005 to 2017"), not one finding per period.
//
// The rule, applied after groupFindings: the roots of two findings are in one run when their
// members are the same in every dimension but the time dimension, where both are members of
// the same level at consecutive positions in time (`period` gives the position; members it
// cannot place are never in a run), and both deviate in the same direction. A chain of such
// roots becomes one finding: its root is the chain's root of largest magnitude (ties: the best
// ranked), the other roots join it with the link kRun, and every row folded into any of them
// follows. The finding keeps its root's magnitude and the findings stay ranked by it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "findings.h"

namespace varsift::findings {

// Position of a time member in chronological order among the members of its level: two members
// of one level are consecutive when their positions differ by one. -1: unknown.
using PeriodPosition = std::function<int64_t(const std::vector<std::string>& path)>;

struct PeriodRun {
  size_t finding = 0;  // index into Grouping::findings
  size_t first = 0;    // row of the run's earliest period
  size_t last = 0;     // row of its latest period
  size_t periods = 0;
};

// Folds the runs of `grouping` (made from `rows`) along dimension `timeDim` and returns them.
std::vector<PeriodRun> foldRuns(const std::vector<Row>& rows, size_t timeDim,
                                const PeriodPosition& period, Grouping& grouping);

}  // namespace varsift::findings
