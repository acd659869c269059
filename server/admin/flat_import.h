// Import of a flat fact table into a database: the outline is derived from the columns (each
// dimension's levels from the top down, the measures as members of a measures dimension) and the
// level-0 cells are the rows' measure values, repeated rows for one cell added up. The input is
// read twice: once to find and check the members, once to sort the cells in bounded memory; a
// second reading that differs from the first ends the import. Every problem of the first reading
// is reported at once, and the store changes in one transaction at the end, so a failure leaves
// it as it was.
#ifndef VARSIFT_SERVER_FLAT_IMPORT_H_
#define VARSIFT_SERVER_FLAT_IMPORT_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "flat_dates.h"
#include "flat_table.h"
#include "store.h"

namespace varsift::server {

struct FlatDimension {
  FlatDimension() = default;
  FlatDimension(std::string n, std::vector<std::string> l)
      : name(std::move(n)), levels(std::move(l)) {}

  std::string name;                 // the dimension member
  std::vector<std::string> levels;  // column names, top level first; a date dimension's one column
  bool dates = false;               // made from the dates of its column
  std::vector<DateLevel> date_levels;
  // The names of the levels, top first: the columns, or the date levels.
  std::vector<std::string> LevelNames() const;
};

// What to do with a name that occurs under two parents, in two dimensions, or equal to a
// dimension name or a measure.
enum class Qualify {
  kAuto,   // add the parent: "Decatur (Alabama)"; a date by its dimension: "2016 (Ship date)"
  kNever,  // refuse the table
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
  std::string date_format;  // strptime(3) format of the date columns; empty: ISO 8601
  Qualify qualify = Qualify::kAuto;
  // Where the list of qualified and mapped names goes (a CSV file, replaced atomically); empty:
  // nowhere.
  std::string names_file;
  size_t problems_shown = 10;  // problems listed of each kind; the rest are counted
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
  int64_t qualified = 0;  // member names made unique by their parent or dimension
  int64_t mapped = 0;     // names changed so that the store can hold them
  // The first stored name of each kind of change, shown in the summary: qualified by its
  // parent, qualified by its dimension (dates and top members), mapped.
  std::string by_parent_example, by_dimension_example, mapped_example;
  std::string names_file;            // where their list was written (empty: none were changed)
  std::vector<std::string> columns;  // without --dimension: what each column became and why
};

// Splits "Name=Level1,Level2" (or "Name", one level of the same name) into a dimension.
bool ParseDimensionArgument(const std::string& text, FlatDimension* dim, std::string* error);
// Splits "Column=Year,Quarter,Month" (or "Column", the default levels) into a date dimension
// named after the column.
bool ParseDateArgument(const std::string& text, FlatDimension* dim, std::string* error);

Status ImportFlatTable(Store& store, const std::string& app, const std::string& db,
                       FlatSource& source, FlatImportRequest request, FlatImportStats* stats);

// The summary siftadmin prints after an import.
std::string DescribeImport(const std::string& app, const std::string& db, const std::string& source,
                           const FlatImportStats& stats);

}  // namespace varsift::server

#endif  // VARSIFT_SERVER_FLAT_IMPORT_H_
