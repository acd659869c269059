// The findings file: the rows of the ranked result grouped into findings, one per root cause
// (the rule is in findings/findings.h), written beside the CSV result.
//
// Name: the result file's name with ".csv" replaced by ".findings.csv" (appended when the name
// does not end in ".csv"). Standard CSV: comma separated, one header line, "\n" line ends,
// texts UTF-8 between double quotes (inner quotes doubled), numbers with at most 10
// significant digits:
//   finding,rows,link,rank,via,"<dim 1>",...,"<measure member>","@Expected","@Magnitude",
//   "@Sentence"
// One line per row of the result, grouped by finding (the best ranked finding first: by worth,
// or by the root's magnitude when the job asks for findings-order="level"; findings/rank.h),
// the root's line first, then the rows folded into it in rank order:
//   finding  the finding's number (1 = best)
//   rows     how many result rows the finding holds, its root included
//   link     root, coarser (a coarser cell of a deviating cell it contains) or sibling (pushed
//            the other way by a deviating cell in its group)
//   rank     the row's position among the result's deviation lines (1 = first)
//   via      the rank of the row that explains it (its own rank for a root)
// then the row's members (as in the result file, the dimension's member where the cell is
// aggregated over it), value, expected value, magnitude and, on the root's line only, the
// finding in one sentence (findings/sentence.h; empty on folded lines).
// Time findings (devIF/time_findings.h) are ranked together with the cell findings by the same
// rule (findings/rank.h), one line each: link "shift", "spike" or "run", rows 1, rank and
// via empty, the cell with its period, the level after and before (shift) or the peak's value
// and its neighbours' level, the score and the sentence.
#ifndef VARSIFT_DEVIF_FINDINGS_FILE_H_
#define VARSIFT_DEVIF_FINDINGS_FILE_H_

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "findings.h"
#include "result_table.h"
#include "time_findings.h"

// The path of a named member below the top of its dimension (see findings::Row::paths).
using KAVFMemberPath = std::function<std::vector<std::string>(const KAVString& name)>;

std::string KAVFFindingsFileName(const std::string& resultFile);

// Writes the findings text; false when the stream failed.
// With a time dimension (its result column and the position of its members, see
// KAVFPeriodPosition), the findings of one cell in consecutive periods fold into one
// (findings/time_runs.h); the other roots of such a run get the link "run".
struct KAVFTimeColumn {
  size_t column = 0;
  std::function<int64_t(const std::string&)> position;
};

bool KAVFWriteFindings(std::ostream& out, const KAVFResultTable& table, const KAVFMemberPath& path,
                       const std::vector<KAVFTimeFinding>& time = {},
                       const varsift::findings::Rules& rules = {},
                       const KAVFTimeColumn* timeColumn = nullptr);

// Replaces the findings file whole (varsift::replaceFile). The file is an addition to the CSV
// result: one that cannot be written does not fail the run. Returns false with errno set, the
// file then unchanged and nothing left beside it; the caller warns.
bool KAVFWriteFindingsFile(const char* fileName, const KAVFResultTable& table,
                           const KAVFMemberPath& path,
                           const std::vector<KAVFTimeFinding>& time = {},
                           const varsift::findings::Rules& rules = {},
                           const KAVFTimeColumn* timeColumn = nullptr);

#endif  // VARSIFT_DEVIF_FINDINGS_FILE_H_
