// The administration commands behind siftadmin: applications, databases, outline and data loads,
// users and access rights, listings and exports. Each change is one transaction.
#ifndef VARSIFT_SERVER_ADMIN_H_
#define VARSIFT_SERVER_ADMIN_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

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

// Access levels of grant and the bits they give.
int AccessLevelBits(const std::string& level);  // -1 for an unknown level

// Runs one siftadmin command line (args without the program name). Returns the exit status:
// 0 success, 1 failure, 2 usage error.
int RunAdmin(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err);

}  // namespace varsift::server

#endif  // VARSIFT_SERVER_ADMIN_H_
