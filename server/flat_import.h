// Import of a flat fact table into a database: the outline is derived from the columns (each
// dimension's levels from the top down, the measures as members of a measures dimension) and the
// level-0 cells are the rows' measure values, repeated rows for one cell added up. The input is
// read twice: once to find and check the members, once to sort the cells in bounded memory;
// the store changes in one transaction at the end, so a failure leaves it as it was.
#ifndef VARSIFT_SERVER_FLAT_IMPORT_H_
#define VARSIFT_SERVER_FLAT_IMPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "flat_table.h"
#include "store.h"

namespace varsift::server {

struct FlatDimension {
  std::string name;                 // the dimension member
  std::vector<std::string> levels;  // column names, top level first
};

struct FlatImportRequest {
  // With no dimensions, every column that is not a measure and whose sampled values are not all
  // numbers is a one-level dimension; with no measures either, the numeric columns are the
  // measures.
  std::vector<FlatDimension> dimensions;
  std::vector<std::string> measures;
  std::string measures_dimension = "Measures";
  bool replace = false;  // replace the outline and data of an existing database
  std::string description;
  size_t sort_buffer_bytes = size_t{32} << 20;
};

struct FlatImportStats {
  int64_t rows = 0;
  int64_t cells = 0;
  int64_t summed = 0;   // values added into a cell that an earlier row already gave
  int64_t missing = 0;  // empty measure fields
  std::vector<FlatDimension> dimensions;  // as used, after inference
  std::vector<std::string> measures;
  std::vector<int64_t> members;  // members per dimension, measures dimension last
  bool created_app = false;
  bool replaced = false;
};

// Splits "Name=Level1,Level2" (or "Name", one level of the same name) into a dimension.
bool ParseDimensionArgument(const std::string& text, FlatDimension* dim, std::string* error);

Status ImportFlatTable(Store& store, const std::string& app, const std::string& db,
                       FlatSource& source, FlatImportRequest request, FlatImportStats* stats);

// The summary siftadmin prints after an import.
std::string DescribeImport(const std::string& app, const std::string& db, const std::string& source,
                           const FlatImportStats& stats);

}  // namespace varsift::server

#endif  // VARSIFT_SERVER_FLAT_IMPORT_H_
