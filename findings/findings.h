// Findings: the deviating cells of a result grouped by root cause.
//
// One real deviation shows up as many result rows: the deviating cell itself, every coarser
// cell that contains it (its month's quarter and year, its item's family, all channels, ...)
// and siblings whose residual moved the other way because the deviating cell shifted the
// effect of their group. `groupFindings` folds such rows into the finding of the cell that
// explains them and keeps one finding per root cause.
//
// The rule, over the rows of one result (each a cell, its measured and expected value and its
// magnitude, given best first):
//   - the deviation of a row is value - expected, its direction the sign of that difference;
//   - a row D explains a coarser row X when X contains D (in every dimension X's member is D's
//     member or one of its ancestors, and X is not D), both deviate in the same direction and
//     D's deviation is at least `coarserShare` of X's;
//   - a row D explains a sibling S when the two differ in exactly one dimension, where their
//     members are different children of the same parent (or both top members), S deviates in
//     the other direction, by a smaller ratio (|ln(1 + value) - ln(1 + expected)|, the
//     model's log) and by less in the measure's units (|value - expected|), S ranks below D
//     (smaller magnitude, or equal and later), and D is no such sibling itself (an echo pushes
//     nothing): a small cell's large ratio never swallows a sibling that deviates by more;
//   - a row is folded into the finding of the explaining row that is most specific (the most
//     dimension levels below the top), then of largest magnitude, then best ranked; a row that
//     no row explains is the root of a finding of its own. Following the explaining rows ends
//     at a root: a link either goes to a finer cell or, between siblings, to a higher ranked
//     one, so there is no circle.
// Findings are ranked by their root as findings/rank.h describes: by worth (level and size in
// the measure's units, small findings last), or by the root's magnitude alone on request (ties:
// the root's rank among the rows).
// The cost is quadratic in the number of rows (every pair is compared once per dimension).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "rank.h"

namespace varsift::findings {

// One result row.
struct Row {
  // Per dimension the member's path from below the dimension's top down to the member itself
  // ({"T3", "Jul"}); empty where the cell is aggregated over the dimension. Names are
  // compared within their dimension.
  std::vector<std::vector<std::string>> paths;
  double value = 0;      // measured
  double expected = 0;   // what the model expects
  double magnitude = 0;  // the ranking score
};

// Why a row belongs to its finding.
enum class Link {
  kRoot,     // the row is the finding's root cell
  kCoarser,  // a coarser cell of a deviating cell it contains
  kSibling,  // a sibling pushed the other way by a deviating cell in its group
  kRun,      // the same cell in a neighbouring period of a run (findings/time_runs.h)
};

// Where one row went.
struct Placement {
  size_t finding = 0;  // index into Grouping::findings
  Link link = Link::kRoot;
  size_t via = 0;  // the row that explains this one (the row itself for a root)
};

struct Finding {
  size_t root = 0;             // index of the root row
  double magnitude = 0;        // the root's magnitude
  double worth = 0;            // the root's worth (rank.h)
  bool small = false;          // the root is small (rank.h): it never leads
  std::vector<size_t> folded;  // the other rows of the finding, in row order
};

struct Grouping {
  std::vector<Finding> findings;  // ranked
  std::vector<Placement> rows;    // one per input row
};

struct Rules {
  // The share of a coarser cell's deviation that a contained deviating cell must carry to
  // explain it.
  double coarserShare = 0.5;
  RankBy rankBy = RankBy::kWorth;
  // The cube's total of the measure, 0 when unknown (rank.h: referenceTotal).
  double total = 0;
};

// Groups `rows` (best first) into findings. Every row must have the same number of dimensions.
Grouping groupFindings(const std::vector<Row>& rows, const Rules& rules = {});

// "root", "coarser", "sibling" or "run".
const char* linkName(Link link);

}  // namespace varsift::findings
