// The findings file: the rows of the ranked result grouped into findings, one per root cause
// (the rule is in findings/findings.h), written beside the CSV result.
//
// Name: the result file's name with ".csv" replaced by ".findings.csv" (appended when the name
// does not end in ".csv"). Standard CSV: comma separated, one header line, "\n" line ends,
// texts UTF-8 between double quotes (inner quotes doubled), numbers with at most 10
// significant digits:
//   finding,rows,link,rank,via,"<dim 1>",...,"<measure member>","@Expected","@Magnitude"
// One line per row of the result, grouped by finding (the best ranked finding first), the
// root's line first, then the rows folded into it in rank order:
//   finding  the finding's number (1 = best)
//   rows     how many result rows the finding holds, its root included
//   link     root, coarser (a coarser cell of a deviating cell it contains) or sibling (pushed
//            the other way by a deviating cell in its group)
//   rank     the row's position among the result's deviation lines (1 = first)
//   via      the rank of the row that explains it (its own rank for a root)
// then the row's members (as in the result file, the dimension's member where the cell is
// aggregated over it), value, expected value and magnitude.
// Time findings (devIF/time_findings.h) rank among them by their score against the roots'
// magnitudes (a row's finding first on a tie), one line each: link "shift", "spike" or
// "run", rows 1, rank and via empty, the cell with its period, the level after and before
// (shift) or the peak's value and its neighbours' level, and the score.
#ifndef VARSIFT_DEVIF_FINDINGS_FILE_H_
#define VARSIFT_DEVIF_FINDINGS_FILE_H_

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "result_table.h"
#include "time_findings.h"

// The path of a named member below the top of its dimension (see findings::Row::paths).
using KAVFMemberPath = std::function<std::vector<std::string>(const KAVString& name)>;

std::string KAVFFindingsFileName(const std::string& resultFile);

// Writes the findings text; false when the stream failed.
bool KAVFWriteFindings(std::ostream& out, const KAVFResultTable& table, const KAVFMemberPath& path,
                       const std::vector<KAVFTimeFinding>& time = {});

// Writes the findings file under a temporary name beside it and renames it into place. Returns
// 0; a file that cannot be written ends the run (8337 or 8332) and leaves no file behind.
int KAVFWriteFindingsFile(const char* fileName, const KAVFResultTable& table,
                          const KAVFMemberPath& path,
                          const std::vector<KAVFTimeFinding>& time = {});

#endif  // VARSIFT_DEVIF_FINDINGS_FILE_H_
