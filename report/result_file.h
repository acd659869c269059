// The ranked CSV result that cubesift writes, read back for the report.
//
// Layout (lines end with "\n"; fields are separated by " ,"; texts stand between double quotes
// with inner double quotes doubled; numbers are bare):
//   "Varsift Version <version>"
//   "<dim 1>" ,... ,"<dim n>" ,"<measure member>" ,"@Expected" ,"@Magnitude" ,"@Bitmap"
//   "<member 1>" ,... ,"<member n>" ,<actual> ,<expected> ,<magnitude> ,<n digits 0/1>
// A row is best first. A member that is its dimension's own name stands for the whole
// dimension ("All").
#ifndef VARSIFT_REPORT_RESULT_FILE_H_
#define VARSIFT_REPORT_RESULT_FILE_H_

#include <string>
#include <string_view>
#include <vector>

namespace varsift::report {

struct ResultRow {
  std::vector<std::string> members;  // one per dimension, in the file's column order
  double actual = 0;
  double expected = 0;
  double magnitude = 0;
  size_t line = 0;  // line number in the file, for messages
};

struct ResultFile {
  std::string version;
  std::vector<std::string> dimensions;
  std::string measure;
  std::vector<ResultRow> rows;  // in the file's (ranked) order
};

// Parses the text of a result file; `name` names it in messages. Anything that is not such a
// file throws ReportError naming the line and what was expected there.
ResultFile ParseResultFile(std::string_view text, const std::string& name);

// Reads and parses the file (ReportError when it cannot be read).
ResultFile ReadResultFile(const std::string& path);

}  // namespace varsift::report

#endif  // VARSIFT_REPORT_RESULT_FILE_H_
