// A flat fact table of our own for the "mine your own data" example and the import benchmark:
// sales of a chain of bicycle shops, one row per sale batch, columns
//   Year, Quarter, Month, Region, Town, Category, Item, Revenue, Units
// (three dimensions of three, two and two levels, two measures). A cell is often split over
// several rows, and a few cells carry planted deviations.
#ifndef VARSIFT_SERVER_FLAT_EXAMPLE_H_
#define VARSIFT_SERVER_FLAT_EXAMPLE_H_

#include <cstdint>
#include <ostream>
#include <string>

namespace varsift::server {

struct FlatExampleOptions {
  int months = 24;         // from January 2024
  int towns = 12;          // past the 12 named towns, numbered ones
  int rows_per_cell = 3;   // a cell is given in 1 to this many rows
  int64_t row_limit = -1;  // stop after this many rows (-1: one pass over the cells)
};

// One planted deviation: the cell's Revenue and Units are multiplied by the factor.
struct FlatPlanted {
  const char* month;
  const char* town;
  const char* item;
  double factor;
};
inline constexpr FlatPlanted kFlatPlanted[] = {
    {"2025-06", "Wexham", "Tandem", 8.0},         // a club's group order
    {"2024-10", "Holbrook", "Rain jacket", 0.1},  // a delivery that never came
    {"2025-03", "Ashby", "Cargo bike", 6.0},      // a courier firm's fleet
};

// A town of the example tables; its size scales its sales.
struct FlatTown {
  const char* name;
  const char* region;
  double size;
};
inline constexpr const char* kFlatRegions[] = {"North", "East", "South", "West"};

// Deterministic noise in [-1, 1) from a cell's coordinates.
double FlatNoise(uint64_t a, uint64_t b, uint64_t c, uint64_t salt);
// Appends v rounded to cents, shortest form.
void AppendFlatNumber(std::string* line, double v);

// Writes the table (header first, "\n" line ends); returns the number of data rows.
int64_t WriteFlatExample(std::ostream& out, const FlatExampleOptions& options);

}  // namespace varsift::server

#endif  // VARSIFT_SERVER_FLAT_EXAMPLE_H_
