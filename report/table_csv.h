// The deviations as a plain table: standard CSV (RFC 4180: fields separated by commas without
// padding, a field quoted only when it holds a comma, a double quote or a line break, inner
// double quotes doubled, lines ended by CRLF), one header line, UTF-8 without a byte order mark.
//
// Columns: per dimension "<dim>", "<dim> level", "<dim> path" (the member, its level name and its
// ancestors from the dimension member down, separated by " > "; "All", "All" and an empty path
// where the cell is aggregated over the dimension), then "Actual", "Expected", "Magnitude" and
// "Direction" ("above", "below" or "equal"), "Finding" (the number of the row's finding, 1 for
// the best: the rows grouped by root cause, see findings/findings.h) and "Finding link" ("root",
// "coarser" or "sibling": why the row belongs to it). Numbers are written exactly (shortest text
// that reads back the same); a missing number is an empty field. A text field that a spreadsheet
// would take for a formula (beginning with "=", "@", a tab, a carriage return, or "+" or "-"
// without being a number) is written with a single quote before it, so it shows as text.
#ifndef VARSIFT_REPORT_TABLE_CSV_H_
#define VARSIFT_REPORT_TABLE_CSV_H_

#include <string>
#include <string_view>

#include "page_model.h"

namespace varsift::report {

std::string RenderCsvTable(const PageModel& model);

// The text with a single quote before it when a spreadsheet would run it as a formula; other
// texts, numbers among them ("-3", "+2.5"), unchanged.
std::string FormulaGuarded(std::string_view text);

// One text field as RFC 4180 writes it, guarded against formulas.
std::string CsvField(std::string_view text);

}  // namespace varsift::report

#endif  // VARSIFT_REPORT_TABLE_CSV_H_
