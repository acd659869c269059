// Report scripts: parsing against an outline, and running them over the stored cells.
#ifndef VARSIFT_SERVER_REPORT_H_
#define VARSIFT_SERVER_REPORT_H_

#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cell_sorter.h"
#include "outline.h"
#include "store.h"

namespace varsift::server {

// One report (the text up to a "!") resolved against the outline.
struct ReportQuery {
  std::vector<int> row_dims;               // dimensions of <ROW, in its order
  std::vector<std::vector<int32_t>> rows;  // per row dimension: members in outline order
  std::vector<int32_t> page;               // per dimension: its fixed member, -1 for row dims
};

// Parses a script into its reports. Errors give ESS_STS_REPORT_SYNTAX with the script line.
Status ParseReport(std::string_view script, const Outline& outline,
                   std::vector<ReportQuery>* reports);

// The memory each sort of a report may hold before it spills to temporary files; the setting
// $VARSIFT_REPORT_SORT_BUFFER overrides the default.
inline constexpr const char* kSortBufferEnv = "VARSIFT_REPORT_SORT_BUFFER";
inline constexpr size_t kDefaultSortBuffer = size_t{32} << 20;

// The sort buffer size from $VARSIFT_REPORT_SORT_BUFFER: a whole number of bytes, optionally with
// the suffix K, M or G (KiB, MiB, GiB); unset or empty gives the default. Anything else gives
// ESS_STS_BAD_ARGUMENT naming the setting.
Status SortBufferSetting(size_t* bytes);

// Writes a cell value in at most 15 characters with the precision of a 32-bit float.
std::string FormatValue(double value);
// Whether a cell value can be handed to the programs that read reports, which hold values as
// 32-bit floats: finite and rounding to a float, not to infinity. The bound is the largest float
// plus half a step of its precision (0x1.ffffffp+127), so that "3.4028235e38", the largest
// float as it is written with float precision, is a float.
inline bool FitsFloat(double value) {
  return std::fabs(value) < 0x1.ffffffp+127;
}

// The output of a script: computed when started (inside one read of the store, so it sees one
// state of the data), then handed out piece by piece. Memory stays bounded: the rows are sorted
// through CellSorters of sort_buffer bytes each, which spill to temporary files.
class ReportOutput {
 public:
  static std::unique_ptr<ReportOutput> Run(Store& store, const DbRow& db,
                                           std::shared_ptr<const Outline> outline,
                                           std::vector<ReportQuery> reports, Status* status,
                                           size_t sort_buffer = kDefaultSortBuffer);
  // Next piece of at least piece_size bytes (less at the end), ending at a line end. An empty
  // piece means the output is exhausted.
  Status NextPiece(size_t piece_size, std::string* piece);

 private:
  struct Part;
  ReportOutput() = default;
  std::shared_ptr<const Outline> outline_;
  std::vector<std::unique_ptr<Part>> parts_;
  size_t current_ = 0;

 public:
  ~ReportOutput();
};

}  // namespace varsift::server

#endif  // VARSIFT_SERVER_REPORT_H_
