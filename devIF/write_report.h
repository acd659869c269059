// KAVFOlapWriteReport: runs the level-0 report on the server and writes the data file for the
// kernel; owns the item numbering that the hierarchy files, the parameter file and the result
// reader share.
//
// Data file record: for each row dimension the member's item number right-aligned in 6
// columns and a blank, then the cell value right-aligned in 15 columns (cut to its first 15
// characters), then "\r\n". The record length counts the two line-end bytes.
#ifndef VARSIFT_DEVIF_WRITE_REPORT_H_
#define VARSIFT_DEVIF_WRITE_REPORT_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "item_hash.h"
#include "kav_string.h"
#include "level0_report.h"

class KAVFParameter;
class KAVFOlapConnection;
class KAVFOFStream;

// Item numbers are written in six columns; a run that needs more names stops.
constexpr int32_t KAV_MAX_ITEM_NUMBER = 999999;

class KAVFOlapWriteReport {
 public:
  // Neither object is owned; both must outlive the writer.
  KAVFOlapWriteReport(KAVFParameter* parameters, KAVFOlapConnection* connection);
  ~KAVFOlapWriteReport();

  // Places the job's dimensions in report order: 0, or -2 at the first failure.
  int setReport(KAVFParameter* parameters);

  // Runs the report on the active database and writes its cells to the data file: 0 or -2,
  // every failure traced and reported.
  int writeReport(const char* dataFilePath);

  // Converts one piece of report output (lines of TAB-ended member names and a value ended by
  // a line feed) into data records. 0, or -2 when a name would get an item number beyond
  // KAV_MAX_ITEM_NUMBER (reported).
  int writeStringToFile(std::ostream& out, std::string_view piece);

  // The item number of the name, which is added when new. -1 (reported) for a new name when
  // every number that fits six columns is taken.
  int32_t getItemNumber(std::string_view name);
  int32_t getItemNumber(const KAVString& name) {
    return getItemNumber(std::string_view(name.c_str(), name.size()));
  }
  int32_t getItemNumber(const char* name) { return getItemNumber(std::string_view(name)); }
  // The name of the item number, or nullptr.
  const std::string* getMemberName(int32_t number) const { return ivItems.keyOf(number); }

  KAVFOlapLevel0Report* getLevel0Report() const { return ivLevel0Report.get(); }
  const KAVString& getDataFileName() const { return ivDataFileName; }
  int32_t getRecordLength() const { return ivRecordLength; }
  const KAVFItemHash& items() const { return ivItems; }

 private:
  int fetchReport(const char* path);
  int32_t itemNumberChecked(std::string_view name);

  KAVFParameter* ivParameters;
  KAVFOlapConnection* ivConnection;
  std::unique_ptr<KAVFOlapLevel0Report> ivLevel0Report;
  KAVFItemHash ivItems{16384, 0.6f};
  KAVString ivDataFileName;
  int32_t ivRecordLength = 0;
  std::string ivBuffer;  // formatted records of one piece
};

// The kernel files share these steps: opening for writing (8331 when that fails), and flushing
// and closing at the end (8333 when a write failed, 8332 when the close failed). 0 or -2.
int KAVFOpenKernelFile(KAVFOFStream& out, const char* path);
int KAVFCloseKernelFile(KAVFOFStream& out, const char* path);

#endif  // VARSIFT_DEVIF_WRITE_REPORT_H_
