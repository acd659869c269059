// KAVFResultTable: the best deviations of a run, ranked, and the CSV file written from them.
//
// Rows are ranked by score (highest first), then by the distance |value - expected| (largest
// first); rows equal in both keep their arrival order. The table keeps at most `capacity`
// rows.
//
// CSV format (lines end with "\n", fields are separated by a blank and a comma, texts are
// UTF-8 between double quotes with inner double quotes doubled):
//   "Varsift Version 7.1"
//   "<dim 1>" ,... ,"<measure member>" ,"@Expected" ,"@Magnitude" ,"@Bitmap"
//   "<member 1>" ,... ,<value> ,<expected> ,<score> ,<one digit per dimension>
// Numbers have at most 10 significant digits; a bitmap digit is 1 where the member came from
// the kernel's result and 0 where it was filled in.
#ifndef VARSIFT_DEVIF_RESULT_TABLE_H_
#define VARSIFT_DEVIF_RESULT_TABLE_H_

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "kav_string.h"

class KAVFDimensionParameter;

// One deviation: a member per dimension, in the table's dimension order, and its numbers.
struct KAVFDeviation {
  explicit KAVFDeviation(size_t dimensions = 0) : names(dimensions), flags(dimensions, 0) {}
  std::vector<KAVString> names;
  std::vector<int32_t> flags;  // 1: named by the kernel, 0: filled in
  double score = 0;            // the ranking key
  double value = 0;            // the cell's measured value
  double expected = 0;         // the value the model expects
};

class KAVFResultTable {
 public:
  // The dimensions (not owned) in column order: fixed dimensions, then row dimensions.
  KAVFResultTable(int32_t capacity, std::vector<KAVFDimensionParameter*> dimensions,
                  KAVFDimensionParameter* measure);

  // Ranked insertion of a copy; a row that would rank beyond the capacity is dropped.
  void insert(const KAVFDeviation& deviation);

  // Writes the CSV file. Returns 0; a file that cannot be opened or written ends the run.
  int writeCsv(const char* path);
  // The CSV text itself; false when the stream failed.
  bool writeCsv(std::ostream& out) const;

  int32_t capacity() const { return ivCapacity; }
  size_t count() const { return ivRows.size(); }
  // Rows best first.
  std::vector<const KAVFDeviation*> rows() const;
  size_t numberOfDimensions() const { return ivDimensions.size(); }
  const std::vector<KAVFDimensionParameter*>& dimensions() const { return ivDimensions; }
  const KAVFDimensionParameter* measure() const { return ivMeasure; }

 private:
  struct Row {
    KAVFDeviation deviation;
    uint64_t arrival;
  };
  // Best first; NaN scores and distances rank below every number; then arrival order.
  struct RankOrder {
    bool operator()(const Row& a, const Row& b) const;
  };

  int32_t ivCapacity;
  std::vector<KAVFDimensionParameter*> ivDimensions;
  KAVFDimensionParameter* ivMeasure;
  std::set<Row, RankOrder> ivRows;
  uint64_t ivArrivals = 0;
};

// Appends the text between double quotes, each inner double quote doubled.
void KAVFAppendCsvText(std::string& out, const char* text, size_t length);
// The same for a text in UTF-8.
void KAVFAppendCsvText(std::string& out, const KAVString& text);
// General format with at most 10 significant digits (as "%.10g" in the C locale).
void KAVFAppendCsvNumber(std::string& out, double v);

#endif  // VARSIFT_DEVIF_RESULT_TABLE_H_
