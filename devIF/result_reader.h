// KAVFKernelResultReader: reads the kernel's result file, maps item numbers back to member
// names and feeds the deviations that can be shown into the ranked result table.
//
// Result file: a heading line, then one line per deviation: one TAB-ended column per row
// dimension (the member's item number, blank-padded; empty when the deviation is aggregated
// over the dimension), then score, value and expected value separated by TABs.
#ifndef VARSIFT_DEVIF_RESULT_READER_H_
#define VARSIFT_DEVIF_RESULT_READER_H_

#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "kav_string.h"
#include "result_table.h"

class KAVFOlapWriteReport;
class KAVFParameter;

class KAVFKernelResultReader {
 public:
  KAVFKernelResultReader() = default;

  // Reads the whole file into the result table. A file that cannot be opened ends the run
  // (message 8350); faulty lines are traced and dropped.
  void read(const char* resultFile, KAVFOlapWriteReport* reportWriter, KAVFParameter* parameters);
  // The same over a stream; the table is set up first.
  void read(std::istream& in, KAVFOlapWriteReport* reportWriter, KAVFParameter* parameters);

  // Writes the CSV file from the table that read made. Returns 0 (-2 before any read).
  int writeCsv(const char* path);

  KAVFResultTable* getResultTable() const { return ivTable.get(); }

 private:
  void setUpTable(KAVFOlapWriteReport* reportWriter, KAVFParameter* parameters);
  // Turns one result line into a deviation; false when it is dropped.
  bool parseLine(std::string_view line, KAVFOlapWriteReport* reportWriter,
                 KAVFParameter* parameters, KAVFDeviation& deviation);

  std::unique_ptr<KAVFResultTable> ivTable;
  KAVString ivResultFile;
};

#endif  // VARSIFT_DEVIF_RESULT_READER_H_
