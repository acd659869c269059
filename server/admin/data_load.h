// Loading level-0 cells of a database from a CSV data file.
#ifndef VARSIFT_SERVER_DATA_LOAD_H_
#define VARSIFT_SERVER_DATA_LOAD_H_

#include <cstdint>
#include <istream>

#include "outline.h"
#include "store.h"

namespace varsift::server {

struct LoadStats {
  int64_t lines = 0;    // data lines read
  int64_t cells = 0;    // cells stored
  int64_t missing = 0;  // "#Missing" values (cells removed or skipped)
  int64_t summed = 0;   // lines that repeated a cell of an earlier line, added to it
};

// Loads level-0 cells from CSV (header: one column per cell dimension, then the value column).
// Without merge the database's cells are replaced. A cell that an earlier line of the file gave
// is refused, or with sum_repeated added to it. The caller holds a write transaction; on failure
// *error tells the line and column and the caller rolls back.
Status LoadData(Store& store, const DbRow& db, const Outline& outline, std::istream& in, bool merge,
                LoadStats* stats, ParseError* error, bool sum_repeated = false);

}  // namespace varsift::server

#endif  // VARSIFT_SERVER_DATA_LOAD_H_
